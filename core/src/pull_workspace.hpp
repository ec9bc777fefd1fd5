// The pull's local side of a take: where each device folder's entries go, the workspace a new
// take is assembled in, how it becomes (or completes) the take folder, and the paths messages name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common.hpp"

namespace tessolvane_core::pull {

bool exists_no_follow(const std::filesystem::path& p);
bool is_folder(const std::filesystem::path& p);

// A path as the user will find it once its take is complete: a take's workspace stands for the
// take folder it becomes. Messages name these paths, never a workspace's hidden name.
std::filesystem::path user_path(const std::filesystem::path& p);
std::string shown_text(const std::filesystem::path& p);

// A failed rename, named by where things were going: when both ends show as one path (a
// workspace and its take folder), it is a move of the finish, named by both real paths.
std::string rename_failure(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& error);

// Where the entries of one device folder go. Outside take folders `write` is the local folder
// itself. Inside a take folder `write` is the take's workspace (or a folder in it), and `keep` is
// the matching folder of the existing take folder when there is one: its files already count, and
// the new files move into it once the take is complete.
struct LocalDir {
    std::filesystem::path write;
    std::optional<std::filesystem::path> keep;
    bool in_workspace = false;

    LocalDir sub(const std::filesystem::path& name) const {
        return {write / name, keep ? std::optional<std::filesystem::path>(*keep / name) : std::nullopt, in_workspace};
    }
    // Where a file of this folder ends up.
    std::filesystem::path final_path(const std::filesystem::path& name) const {
        return keep ? *keep / name : write / name;
    }
};

// The local copy of a device file that already counts: the kept folder's first, then the written
// one's; none when neither has the device size.
std::optional<std::filesystem::path> present_copy(const LocalDir& dir, const std::filesystem::path& name,
                                                  std::uint64_t size);

// How a take folder met on the phone is assembled locally.
struct TakeTarget {
    LocalDir dir;                     // where its entries go
    std::optional<std::string> fail;  // a thing that is no folder holds the take's name
};
TakeTarget take_target(const LocalDir& parent, const std::string& name);

// The final step of a take, once every file of it is in its workspace and on the disk: the
// workspace (cleaned first of temporary files an interrupted pull left) becomes the take folder,
// or, marked complete, has its files moved into the take folder that was there.
Status<std::string> finish_take(const LocalDir& take, const std::filesystem::path& final_dir);

// Finishes every take whose workspace below `raw` was marked complete by a pull that stopped
// before all its files were moved in, and logs one line for each. A workspace whose take folder is
// gone goes back to copying (the take is then pulled again, or kept as it is when the phone no
// longer has it). A take that cannot be finished gets an "ERROR: " line naming the step, its id
// goes into `unfinished`, and the others go on. Returns how many could not be finished.
std::uint64_t finish_interrupted_takes(const std::filesystem::path& raw, const LogFn& log,
                                       std::set<std::string>& unfinished);

// A workspace below Raw still copying: left by a pull that ended, or by a take that could not be
// finished. It is never removed: it may hold the only copy of some files.
struct CopyingWorkspace {
    std::filesystem::path path;
    std::uint64_t whole_files = 0;  // files in it and below it, not counting temporary copies
};
std::vector<CopyingWorkspace> copying_workspaces(const std::filesystem::path& raw);

}  // namespace tessolvane_core::pull
