// The take library folder: its layout, the take scan and the folder-tree listing.
//
// Layout of a library folder:
//   Raw/<take id>/<fixed file name>   a copy of the phone's recordings, one file per artifact kind
//   Takes/**/<prefix>_<kind>.<ext>    organized files; the prefix holds the take id as a whole
//                                     underscore-delimited part
// Everything here is plain blocking file-system reading on the caller's thread. Nothing fails:
// folders and entries that cannot be read are skipped, a missing Raw or Takes adds nothing.
// Walks follow symbolic links into folders but never descend into a folder that is already on
// the path from the walk's start to the current folder, so a link cycle ends the walk there.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessolvane_core::takes_local {

// One row of the artifact table: the kind text and its fixed file name inside Raw/<take id>.
struct RawArtifactFile {
    std::string_view kind;
    std::string_view file_name;
};

// The ten artifact kinds in table order (the order matters wherever the table is walked).
inline constexpr std::array<RawArtifactFile, 10> RAW_ARTIFACT_FILES{{
    {"cam", "cam.mp4"},
    {"comp", "comp.mp4"},
    {"depth", "depth.mp4"},
    {"tracking", "tracking.json"},
    {"meta", "meta.json"},
    {"matte", "matte.mp4"},
    {"background", "background.mp4"},
    {"depthraw", "depthraw.l16"},
    {"thumb", "thumb.jpg"},
    {"scene_usd", "scene.usda"},
}};

// One artifact file found in the library.
struct LocalArtifact {
    std::string take_id;
    std::string kind;
    std::filesystem::path path;

    bool operator==(const LocalArtifact&) const = default;
};

// Kind text -> file path, ordered by the kind text's bytes.
using KindFiles = std::map<std::string, std::filesystem::path>;

// One take found in the library; `files` is never empty.
struct LocalTake {
    std::string take_id;
    KindFiles files;

    bool operator==(const LocalTake&) const = default;
};

// The rows of RAW_ARTIFACT_FILES in ascending order of their kind texts (the order of KindFiles).
inline constexpr std::array<std::size_t, RAW_ARTIFACT_FILES.size()> KIND_ROWS_BY_TEXT = [] {
    std::array<std::size_t, RAW_ARTIFACT_FILES.size()> rows{};
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
    for (std::size_t i = 1; i < rows.size(); ++i)
        for (std::size_t j = i; j > 0 && RAW_ARTIFACT_FILES[rows[j]].kind < RAW_ARTIFACT_FILES[rows[j - 1]].kind; --j)
            std::swap(rows[j], rows[j - 1]);
    return rows;
}();

// A file's creation time (following links), or nothing when its metadata cannot be read.
using FileTime = std::optional<std::chrono::system_clock::time_point>;

// One file of a ScannedTake.
struct ScannedFile {
    std::filesystem::path::string_type path;  // the path as a LocalTake holds it; empty: no file
    std::size_t name_at = 0;                  // where the file's own name starts in `path`
    bool in_raw = false;                      // found in Raw/<take id>, else below Takes
    FileTime created;                         // read while the walk had the file's folder open
};

// A take as scan_local_takes_timed finds it: its files by row of RAW_ARTIFACT_FILES.
struct ScannedTake {
    std::string take_id;
    std::array<ScannedFile, RAW_ARTIFACT_FILES.size()> files;
};

// One row of a folder-tree listing.
struct DirEntry {
    std::string name;        // the entry's own name, invalid sequences replaced by U+FFFD
    std::uint64_t depth = 0; // 0 for the listed folder's own entries
    bool is_dir = false;     // a folder, following symbolic links

    bool operator==(const DirEntry&) const = default;
};

// One entry of a listed folder as the tree listing sorts it.
struct TreeEntry {
    std::filesystem::path path;
    bool is_regular_file = false;  // following symbolic links
    bool is_dir = false;           // following symbolic links
};

// "tk" followed by 22 ASCII letters or digits, 24 bytes in all.
bool is_take_id(std::string_view text);

// A take's pull workspace beside its take folder: ".<take id>.tarsk-pulling" while its files are
// copied, ".<take id>.tarsk-complete" once they all are and only their moves into the take folder
// remain. While a complete workspace for a take is in Raw, the scans leave that take out: its
// take folder may hold part of it. A workspace still copying hides nothing: the take counts by
// the files in its take folder and below Takes, as if the workspace were not there.
inline constexpr std::string_view WORKSPACE_SUFFIX = ".tarsk-pulling";
inline constexpr std::string_view COMPLETE_WORKSPACE_SUFFIX = ".tarsk-complete";
struct WorkspaceName {
    std::string_view take_id;
    bool complete = false;
};
std::optional<WorkspaceName> workspace_name(std::string_view name);

// The artifacts of the library: first those under Raw, then those under Takes.
std::vector<LocalArtifact> collect_local_artifacts(const std::filesystem::path& library);

// Appends the organized artifacts found in `folder` and below it, depth first.
void scan_organized_tree(const std::filesystem::path& folder, std::vector<LocalArtifact>& out);

// The takes of the library, sorted by take id; an organized file beats the Raw file of the same
// take and kind.
std::vector<LocalTake> scan_local_takes(const std::filesystem::path& library);

// scan_local_takes with each file's creation time, read from the folder the walk has open (a
// lookup of one name instead of the whole path, and no second pass over the folders). The same
// takes, files and order as scan_local_takes. The folders are listed by up to `threads` threads,
// the caller's among them (0: default_scan_threads()); the answer does not depend on their number.
std::vector<ScannedTake> scan_local_takes_timed(const std::filesystem::path& library, std::size_t threads = 0);

// One thread per processor, at most MAX_SCAN_THREADS.
inline constexpr std::size_t MAX_SCAN_THREADS = 4;
std::size_t default_scan_threads();

// One LocalTake per key in key order, leaving out takes without files.
std::vector<LocalTake> non_empty_takes(const std::map<std::string, KindFiles>& takes);
std::vector<LocalTake> non_empty_takes(std::map<std::string, KindFiles>&& takes);  // moves the paths

// The take's display name: the organized name prefix of its first organized file, else its id.
std::string take_name_prefix(const LocalTake& take);
std::string take_name_prefix(const ScannedTake& take);

// The folder tree below `folder` in depth-first pre-order; folders before files at each level.
std::vector<DirEntry> list_tree(const std::filesystem::path& folder);
void list_tree_into(const std::filesystem::path& folder, std::uint64_t depth, std::vector<DirEntry>& out);

// True when `a` sorts before `b`: entries that are not regular files first, then by raw name.
bool compare_tree_entries(const TreeEntry& a, const TreeEntry& b);

// A path as text: the platform's encoding decoded, each invalid part replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

// lossy_path_text of a path held in the platform's own string.
std::string lossy_native_path_text(const std::filesystem::path::string_type& native);

// The path's text when it is valid Unicode throughout, else nothing.
std::optional<std::string> path_utf8(const std::filesystem::path& path);

}  // namespace tessolvane_core::takes_local
