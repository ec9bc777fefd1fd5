#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "awkward_library.hpp"
#include "platform/creation_time.hpp"
#include "takes_local.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
using namespace tessolvane_core::takes_local;
using tarsk_test::TempTree;

namespace {

const std::string ID = "tk0123456789abcdefABCDEF";
const std::string ID2 = "tk0123456789abcdefABCDEG";
const std::string ID3 = "tkzzzzzzzzzzzzzzzzzzzzzz";

std::vector<std::string> kinds_of(const LocalTake& take) {
    std::vector<std::string> out;
    for (const auto& [k, p] : take.files) out.push_back(k);
    return out;
}

// Every path below `root` (not following links) with its type and modification time.
std::set<std::string> snapshot(const fs::path& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
#ifdef _WIN32
        std::error_code ignored;
        const auto type = static_cast<int>(it->symlink_status(ignored).type());
        const auto size = it->is_regular_file(ignored) ? it->file_size(ignored) : 0;
        const auto mtime = it->last_write_time(ignored).time_since_epoch().count();
        out.insert(it->path().string() + "|" + std::to_string(type) + "|" + std::to_string(size) + "|" +
                   std::to_string(mtime));
#else
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        out.insert(it->path().string() + "|" + std::to_string(st.st_mode) + "|" + std::to_string(st.st_size) + "|" +
                   std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
#endif
    }
    return out;
}

// The timed scan's takes in the plain scan's form.
std::vector<LocalTake> as_local(const std::vector<ScannedTake>& scanned) {
    std::vector<LocalTake> out;
    for (const auto& s : scanned) {
        LocalTake& take = out.emplace_back(LocalTake{s.take_id, {}});
        for (std::size_t row = 0; row < RAW_ARTIFACT_FILES.size(); ++row)
            if (!s.files[row].path.empty()) take.files.emplace(RAW_ARTIFACT_FILES[row].kind, s.files[row].path);
    }
    return out;
}

#ifndef _WIN32

// Runs in a child process: drops root rights (root reads every folder whatever its permissions),
// lists and scans the library whose "locked" folders are unreadable, and exits 0 when the results
// are the expected ones.
[[noreturn]] void check_locked_library_as_nobody(const fs::path& lib) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
    const std::vector<DirEntry> expected{
        {"Raw", 0, true},    {ID, 1, true},       {"cam.mp4", 2, false},  {ID3, 1, true},
        {"Takes", 0, true},  {"locked", 1, true}, {"y_" + ID2 + "_thumb.jpg", 1, false},
        {"locked", 0, true}, {"open", 0, true},   {"seen.txt", 1, false},
    };
    if (list_tree(lib) != expected) std::_Exit(3);
    const auto takes = scan_local_takes(lib);
    if (takes.size() != 3 || takes[1].files.size() != 1 || !takes[1].files.count("thumb")) std::_Exit(4);
    // A take folder that may be searched but not listed still gives its files by their names.
    if (takes[2].take_id != ID3 || takes[2].files.size() != 1 || !takes[2].files.count("comp")) std::_Exit(5);
    if (as_local(scan_local_takes_timed(lib, MAX_SCAN_THREADS)) != takes) std::_Exit(6);
    std::_Exit(0);
}
#endif

// mingw's std::filesystem cannot make symbolic links.
#ifdef _WIN32
#define SKIP_WITHOUT_SYMLINKS() GTEST_SKIP() << "needs symbolic links, which mingw's std::filesystem cannot make"
#else
#define SKIP_WITHOUT_SYMLINKS() (void)0
#endif

}  // namespace

TEST(TakeId, Rule) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {ID, true},
        {"tkABCDEFGHIJKLMNOPQRSTUV", true},
        {"tk0000000000000000000000", true},
        {"TK0123456789012345678901", false},  // upper-case TK
        {"Tk0123456789012345678901", false},
        {"tk012345678901234567890", false},    // 23 bytes
        {"tk01234567890123456789012", false},  // 25 bytes
        {"tk0123456789_12345678901", false},
        {"tk0123456789-12345678901", false},
        {"tk012345678901234567890\xc3\xa9", false},  // 25 bytes with a non-ASCII letter
        {"tk01234567890123456789\xc3\xa9", false},   // 24 bytes, non-ASCII
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_take_id(c.text), c.ok) << c.text;
}

TEST(RawTakes, TakeFoldersAndFixedNames) {
    SKIP_WITHOUT_SYMLINKS();
    TempTree t;
    t.file("Raw/tk0000000000000000000001/notes.txt");                // no artifact: no take
    t.file("Raw/tk0000000000000000000002/cam.mp4");
    t.file("Raw/tk0000000000000000000002/thumb.jpg");
    t.file("Raw/tk0000000000000000000002/notes.txt");
    t.file("Raw/tk0000000000000000000002/sub/comp.mp4");             // sub-folders are not searched
    t.dir("Raw/tk0000000000000000000002/depth.mp4");                 // a folder is no artifact
    t.file("Raw/TK0123456789012345678901/cam.mp4");                  // upper-case TK
    t.file("Raw/tk012345678901234567890/cam.mp4");                   // 23 characters
    t.file("Raw/cam.mp4");                                           // file directly in Raw
    t.file("Raw/tk0000000000000000000003");                          // a file named like a take
    t.file("elsewhere/tk0000000000000000000004/meta.json");
    t.link("Raw/tk0000000000000000000004", "../elsewhere/tk0000000000000000000004");  // linked take folder
    t.file("Raw/tk0000000000000000000005/real.jpg");
    t.link("Raw/tk0000000000000000000005/thumb.jpg", "real.jpg");    // linked artifact file
    t.link("Raw/tk0000000000000000000005/cam.mp4", "missing.mp4");   // broken link
    t.file(fs::path("Raw") / "tk000000000000000000000\xff" / "cam.mp4");  // name not UTF-8
    t.file("Raw/tk0000000000000000000006/CAM.MP4");                  // the names are case-sensitive here
    t.file("Raw/tk0000000000000000000006/depth.mp4");
    t.file("Raw/tk0000000000000000000007/caf\xC3\xA9.txt");         // a name beyond ASCII beside
    t.file("Raw/tk0000000000000000000007/scene.usda");               // a fixed one

    const auto takes = scan_local_takes(t.root());
    ASSERT_EQ(takes.size(), 5u);
    EXPECT_EQ(takes[0].take_id, "tk0000000000000000000002");
    EXPECT_EQ(kinds_of(takes[0]), (std::vector<std::string>{"cam", "thumb"}));
    EXPECT_EQ(takes[0].files.at("cam"), t / "Raw/tk0000000000000000000002/cam.mp4");
    EXPECT_EQ(takes[1].take_id, "tk0000000000000000000004");
    EXPECT_EQ(kinds_of(takes[1]), std::vector<std::string>{"meta"});
    EXPECT_EQ(takes[2].take_id, "tk0000000000000000000005");
    EXPECT_EQ(kinds_of(takes[2]), std::vector<std::string>{"thumb"});
    EXPECT_EQ(takes[3].take_id, "tk0000000000000000000006");
    EXPECT_EQ(kinds_of(takes[3]), std::vector<std::string>{"depth"});
    EXPECT_EQ(takes[4].take_id, "tk0000000000000000000007");
    EXPECT_EQ(kinds_of(takes[4]), std::vector<std::string>{"scene_usd"});
}

// A take whose files are being moved from its complete workspace into its take folder is not
// complete: no scan counts it, neither its Raw files nor its organized ones, until the workspace is
// gone. A workspace still copying (left by a pull that ended) hides nothing: the take counts by
// its take folder and its organized files. Look-alike names and deeper workspaces change nothing.
TEST(RawTakes, OnlyACompleteWorkspaceHoldsItsTakeBack) {
    TempTree t;
    const std::string a = "tk000000000000000000000A", b = "tk000000000000000000000B", c = "tk000000000000000000000C",
                      d = "tk000000000000000000000D";
    t.file("Raw/" + a + "/cam.mp4");
    t.file("Raw/" + a + "/notes.txt");
    t.file("Raw/." + a + ".tarsk-complete/depth.mp4");
    t.file("Takes/Sunset_" + a + "_thumb.jpg");
    t.file("Raw/" + b + "/meta.json");
    t.file("Raw/." + b + ".tarsk-pulling/cam.mp4");
    t.file("Raw/" + c + "/cam.mp4");
    t.file("Raw/." + c + ".tarsk-pullin/cam.mp4");       // not a workspace name
    t.file("Raw/." + c + "x.tarsk-complete/cam.mp4");    // nor this
    t.file("Raw/.tk000000000000000000000C.tarsk-complete");  // a file, not a folder
    t.dir("Raw/2024/." + c + ".tarsk-complete");         // deeper: the take folder beside it does not count anyway
    t.file("Takes/Shoot/Dusk_" + d + "_cam.mp4");        // organized, with an interrupted copy in Raw
    t.file("Raw/." + d + ".tarsk-pulling/cam.mp4");

    const std::vector<std::string> counted{b, c, d};
    auto ids = [](const auto& takes) {
        std::vector<std::string> out;
        for (const auto& take : takes) out.push_back(take.take_id);
        return out;
    };
    EXPECT_EQ(ids(scan_local_takes(t.root())), counted);
    EXPECT_EQ(ids(scan_local_takes_timed(t.root())), counted);
    for (const auto& artifact : collect_local_artifacts(t.root())) EXPECT_NE(artifact.take_id, a);
    EXPECT_EQ(scan_local_takes(t.root())[0].files.at("meta"), t / ("Raw/" + b + "/meta.json"));
    EXPECT_EQ(scan_local_takes(t.root())[2].files.at("cam"), t / ("Takes/Shoot/Dusk_" + d + "_cam.mp4"));

    fs::remove_all(t / ("Raw/." + a + ".tarsk-complete"));
    EXPECT_EQ(scan_local_takes(t.root()).size(), 4u);
}

TEST(RawTakes, ArtifactsFollowTheTableOrder) {
    TempTree t;
    for (auto it = RAW_ARTIFACT_FILES.rbegin(); it != RAW_ARTIFACT_FILES.rend(); ++it)
        t.file(fs::path("Raw") / ID / it->file_name);
    const auto artifacts = collect_local_artifacts(t.root());
    ASSERT_EQ(artifacts.size(), RAW_ARTIFACT_FILES.size());
    for (std::size_t i = 0; i < artifacts.size(); ++i) {
        EXPECT_EQ(artifacts[i].kind, RAW_ARTIFACT_FILES[i].kind);
        EXPECT_EQ(artifacts[i].take_id, ID);
        EXPECT_EQ(artifacts[i].path, t / "Raw" / ID / RAW_ARTIFACT_FILES[i].file_name);
    }
}

TEST(OrganizedTakes, FileNameRules) {
    struct Case {
        std::string rel;  // below Takes
        std::optional<std::pair<std::string, std::string>> found;  // take id, kind
    };
    const Case cases[] = {
        {"A/B/Sunset_" + ID + "_cam.mov", std::pair{ID, "cam"}},     // depth and extension do not matter
        {ID + "_cam.mp4", std::pair{ID, "cam"}},                       // directly in Takes
        {ID + "_thumb.", std::pair{ID, "thumb"}},                       // empty extension
        {"x_" + ID + "_y_scene_usd.usda", std::pair{ID, "scene_usd"}}, // token followed by _
        {"a_" + ID + "_" + ID2 + "_comp.mp4", std::pair{ID, "comp"}},  // leftmost token wins
        {"a_" + ID + "x_" + ID2 + "_depthraw.l16", std::pair{ID2, "depthraw"}},
        {"x_" + ID + "y_cam.mp4", std::nullopt},                        // token followed by y
        {"x" + ID + "_cam.mp4", std::nullopt},                          // token preceded by x
        {"Sunset_" + ID + "_cam", std::nullopt},                        // no dot
        {"Sunset_" + ID + "_camera.mp4", std::nullopt},                 // stem does not end with a kind
        {"Sunset_" + ID + "cam.mp4", std::nullopt},                     // kind without _
        {"Sunset_tk0123456789abcdefABCDE_cam.mp4", std::nullopt},       // 23-character token
        {"Sunset_\xff_" + ID + "_cam.mp4", std::nullopt},               // name not UTF-8
    };
    for (const auto& c : cases) {
#ifdef _WIN32
        // Windows drops a trailing dot from a name, and its names are UTF-16 (never invalid UTF-8).
        if (c.rel.ends_with(".") || c.rel.find('\xff') != std::string::npos) continue;
#endif
        TempTree t;
        t.file(fs::path("Takes") / c.rel);
        const auto artifacts = collect_local_artifacts(t.root());
        if (!c.found) {
            EXPECT_TRUE(artifacts.empty()) << c.rel;
            continue;
        }
        ASSERT_EQ(artifacts.size(), 1u) << c.rel;
        EXPECT_EQ(artifacts[0], (LocalArtifact{c.found->first, c.found->second, t / "Takes" / c.rel})) << c.rel;
    }
}

TEST(OrganizedTakes, OrganizedFileBeatsRawAndGivesTheName) {
    TempTree t;
    t.file("Raw/" + ID + "/cam.mp4");
    t.file("Raw/" + ID + "/thumb.jpg");
    const auto organized = t.file("Takes/Beach/Sunset_" + ID + "_cam.mp4");
    t.file("Raw/" + ID2 + "/cam.mp4");

    const auto artifacts = collect_local_artifacts(t.root());
    ASSERT_EQ(artifacts.size(), 4u);
    EXPECT_EQ(artifacts.back().path, organized) << "Raw artifacts come first";

    const auto takes = scan_local_takes(t.root());
    ASSERT_EQ(takes.size(), 2u);
    EXPECT_EQ(takes[0].take_id, ID);
    EXPECT_EQ(takes[0].files.at("cam"), organized);
    EXPECT_EQ(takes[0].files.at("thumb"), t / "Raw" / ID / "thumb.jpg");
    EXPECT_EQ(take_name_prefix(takes[0]), "Sunset_" + ID);
    EXPECT_EQ(take_name_prefix(takes[1]), ID2) << "a take with only Raw files is named by its id";
}

TEST(OrganizedTakes, NamePrefixRules) {
    struct Case {
        KindFiles files;
        std::string name;
    };
    const Case cases[] = {
        {{{"cam", "/l/Raw/" + ID + "/cam.mp4"}}, ID},
        {{{"cam", "/l/Takes/Sunset_" + ID + "_cam.mp4"}}, "Sunset_" + ID},
        // ascending kind order: background before cam
        {{{"background", "/l/Takes/Bg_" + ID + "_background.mp4"}, {"cam", "/l/Takes/Cam_" + ID + "_cam.mp4"}},
         "Bg_" + ID},
        // a file whose stem is only the suffix does not qualify; the next one does
        {{{"background", "/l/Takes/_background.mp4"}, {"cam", "/l/Takes/X_cam"}}, "X"},
#ifndef _WIN32  // Windows names are UTF-16: never invalid UTF-8
        {{{"cam", fs::path("/l/Takes/\xff_" + ID + "_cam.mp4")}, {"thumb", "/l/Takes/T_thumb.jpg"}}, "T"},
#endif
        {{{"cam", "/l/Takes/a.b_cam.mp4"}}, "a.b"},
    };
    for (const auto& c : cases) EXPECT_EQ(take_name_prefix(LocalTake{ID, c.files}), c.name);
}

TEST(OrganizedTakes, WalkIsDepthFirstInPlace) {
    TempTree t;
    t.file("Takes/A/B/C/x_" + ID + "_cam.mp4");
    t.file("Takes/A/B/x_" + ID + "_comp.mp4");
    std::vector<LocalArtifact> out{LocalArtifact{"keep", "me", "/"}};
    scan_organized_tree(t / "Takes", out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].take_id, "keep") << "appends to the given list";
    std::set<std::string> kinds{out[1].kind, out[2].kind};
    EXPECT_EQ(kinds, (std::set<std::string>{"cam", "comp"}));
}

TEST(OrganizedTakes, LinkCyclesEndAndLinkedFoldersAreFollowed) {
    SKIP_WITHOUT_SYMLINKS();
    TempTree t;
    t.file("Takes/A/a_" + ID + "_cam.mp4");
    t.link("Takes/A/up", "..");           // back to Takes, the walk's start
    t.link("Takes/A/self", ".");          // to A itself
    t.link("Takes/A/deep/loop", "../..");  // to A from below it
    t.file("Shelf/s_" + ID2 + "_thumb.jpg");
    t.link("Takes/B/shelf", "../../Shelf");  // a linked folder outside Takes is followed
    t.link("Takes/B/ring1", "../C");
    t.link("Takes/C/ring2", "../B");       // B -> C -> B through two links

    const auto takes = scan_local_takes(t.root());
    ASSERT_EQ(takes.size(), 2u);
    EXPECT_EQ(takes[0].take_id, ID);
    EXPECT_EQ(takes[1].take_id, ID2);
    EXPECT_EQ(takes[1].files.at("thumb").filename(), "s_" + ID2 + "_thumb.jpg");

    // A: a_cam once (up, self and deep/loop close cycles); B/shelf and, through C/ring2, B/shelf
    // again; B/ring1/ring2 and C/ring2/ring1 stop where they come back to a folder on their path.
    std::vector<LocalArtifact> out;
    scan_organized_tree(t / "Takes", out);
    EXPECT_EQ(out.size(), 3u);
}

TEST(OrganizedTakes, ALinkedStartFolderEndsItsCycle) {
    SKIP_WITHOUT_SYMLINKS();
    TempTree t;
    t.file("Real/a_" + ID + "_cam.mp4");
    t.link("Real/again", "../Takes");
    t.link("Takes", "Real");  // Takes itself is a link; Real/again leads back to it
    const auto takes = scan_local_takes(t.root());
    ASSERT_EQ(takes.size(), 1u);
    EXPECT_EQ(takes[0].files.at("cam"), t / ("Takes/a_" + ID + "_cam.mp4"));
}

TEST(Library, MissingOrOddFoldersGiveNothingAndNothingIsWritten) {
    TempTree t;
    EXPECT_TRUE(scan_local_takes(t.root()).empty()) << "neither Raw nor Takes";
    EXPECT_TRUE(scan_local_takes(t / "missing").empty());
    EXPECT_TRUE(list_tree(t / "missing").empty());
    t.file("Raw/" + ID + "/cam.mp4");
    t.file("plainfile");
    EXPECT_TRUE(scan_local_takes(t / "plainfile").empty());
    EXPECT_TRUE(list_tree(t / "plainfile").empty());
#ifndef _WIN32
    t.link("Takes", "nowhere");  // broken link as the Takes folder
#endif
    const auto before = snapshot(t.root());
    EXPECT_EQ(scan_local_takes(t.root()).size(), 1u);
#ifdef _WIN32
    EXPECT_EQ(list_tree(t.root()).size(), 4u);  // without the broken link
#else
    EXPECT_EQ(list_tree(t.root()).size(), 5u);
#endif
    EXPECT_TRUE(scan_local_takes(" ").empty()) << "a blank library is a relative path that does not exist";
    EXPECT_TRUE(list_tree(" ").empty());
    EXPECT_EQ(snapshot(t.root()), before);
}

TEST(Library, NonEmptyTakesDropsTakesWithoutFiles) {
    std::map<std::string, KindFiles> m{{ID2, {{"cam", "/x"}}}, {ID, {}}, {"tkZ", {{"a", "/y"}}}};
    const auto takes = non_empty_takes(m);
    ASSERT_EQ(takes.size(), 2u);
    EXPECT_EQ(takes[0].take_id, ID2);
    EXPECT_EQ(takes[1].take_id, "tkZ");
}

TEST(TreeListing, FoldersFirstPreOrderAndHiddenNames) {
    SKIP_WITHOUT_SYMLINKS();
    TempTree t;
    t.file("lib/b.txt");
    t.file("lib/a.txt");
    t.file("lib/.DS_Store");
    t.file("lib/A/inner.txt");
    t.file("lib/A/Z/deep.txt");
    t.file("lib/Thumbs.db/hidden.txt");  // a folder with the skipped name: no row, no descent
    t.file("lib/B.txt");
    t.file("lib/ab.txt");
    t.file("lib/\xC3\xA9.txt");  // é sorts after every ASCII name
    t.file("lib/\xff.txt");      // not UTF-8: shown with a replacement character
    t.link("lib/broken", "nowhere");

    const std::string R = "\xEF\xBF\xBD";
    const std::vector<DirEntry> expected{
        {"A", 0, true},         {"Z", 1, true},       {"deep.txt", 2, false}, {"inner.txt", 1, false},
        {"broken", 0, false},   // not a regular file: sorted among the folders, shown as no folder
        {"B.txt", 0, false},    {"a.txt", 0, false},  {"ab.txt", 0, false},   {"b.txt", 0, false},
        {"\xC3\xA9.txt", 0, false}, {R + ".txt", 0, false},
    };
    EXPECT_EQ(list_tree(t / "lib"), expected);

    std::vector<DirEntry> into{{"first", 9, false}};
    list_tree_into(t / "lib/A", 3, into);
    EXPECT_EQ(into, (std::vector<DirEntry>{{"first", 9, false}, {"Z", 3, true}, {"deep.txt", 4, false},
                                           {"inner.txt", 3, false}}));
}

TEST(TreeListing, CompareEntries) {
    const TreeEntry dir{"/x/b", false, true};
    const TreeEntry file_a{"/y/a", true, false};
    const TreeEntry file_ab{"/x/ab", true, false};
    EXPECT_TRUE(compare_tree_entries(dir, file_a));
    EXPECT_FALSE(compare_tree_entries(file_a, dir));
    EXPECT_TRUE(compare_tree_entries(file_a, file_ab)) << "a prefix comes first; only the name counts";
    EXPECT_FALSE(compare_tree_entries(file_a, file_a));
}

TEST(TreeListing, LinkedFoldersAreListedAndCyclesEnd) {
    SKIP_WITHOUT_SYMLINKS();
    TempTree t;
    t.file("lib/A/f.txt");
    t.link("lib/A/back", "..");    // to the listed folder
    t.link("lib/A/me", ".");       // to A
    t.file("other/o.txt");
    t.link("lib/other", "../other");

    const std::vector<DirEntry> expected{
        {"A", 0, true}, {"back", 1, true}, {"me", 1, true}, {"f.txt", 1, false},
        {"other", 0, true}, {"o.txt", 1, false},
    };
    EXPECT_EQ(list_tree(t / "lib"), expected);
}

// Windows access rights are ACLs, which wine on Linux does not apply.
#ifndef _WIN32
TEST(TreeListing, UnreadableFoldersKeepTheirRow) {
    TempTree t;
    t.file("lib/locked/secret.txt");
    t.file("lib/open/seen.txt");
    t.file("lib/Raw/" + ID + "/cam.mp4");
    t.file("lib/Takes/locked/x_" + ID2 + "_cam.mp4");
    t.file("lib/Takes/y_" + ID2 + "_thumb.jpg");
    t.file("lib/Raw/" + ID3 + "/comp.mp4");
    fs::permissions(t.root(), fs::perms::all);  // others may enter the fixture
    for (const char* p : {"lib", "lib/open", "lib/Raw", "lib/Raw/" "tk0123456789abcdefABCDEF", "lib/Takes"})
        fs::permissions(t / p, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
    fs::permissions(t / "lib/locked", fs::perms::none);
    fs::permissions(t / "lib/Takes/locked", fs::perms::none);
    fs::permissions(t / ("lib/Raw/" + ID3), fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(t / ("lib/Raw/" + ID3 + "/comp.mp4"), fs::perms::owner_read | fs::perms::others_read);
    const fs::path lib = t / "lib";

    // Root reads every folder whatever its permissions: check as an unprivileged user.
    EXPECT_EXIT(check_locked_library_as_nobody(lib), ::testing::ExitedWithCode(0), "");
}

TEST(TimedScan, SameTakesNamesAndTimesWithAnyNumberOfThreads) {
    TempTree t;
    const std::string many = tarsk_test::write_awkward_library(t, "lib");
    const fs::path lib = t / "lib";
    const auto expected = scan_local_takes(lib);
    ASSERT_EQ(expected.size(), 14u);

    // Of the take's cam files, one in each of the folders S0 to S23 of Takes and one in Takes
    // itself, the one listed last wins.
    fs::path last;
    for (const auto& e : fs::directory_iterator(lib / "Takes")) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("S") || name.starts_with("Top_")) last = e.path();
    }
    ASSERT_EQ(expected[0].take_id, many);
    const fs::path cam = expected[0].files.at("cam");
    EXPECT_EQ(cam.filename().string().starts_with("Top_") ? cam : cam.parent_path(), last);
    EXPECT_EQ(expected[0].files.at("comp"), lib / "Raw" / many / "comp.mp4");

    const std::string raw_prefix = (lib / "Raw").native() + "/";
    for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, MAX_SCAN_THREADS, std::size_t{0}}) {
        // Repeated: the folders are listed in a different order each time the threads race.
        for (int round = 0; round < 10; ++round) {
            const auto timed = scan_local_takes_timed(lib, threads);
            ASSERT_EQ(as_local(timed), expected) << threads << " threads";
            for (std::size_t i = 0; i < timed.size(); ++i) {
                EXPECT_EQ(take_name_prefix(timed[i]), take_name_prefix(expected[i]));
                for (const auto& file : timed[i].files) {
                    if (file.path.empty()) continue;
                    EXPECT_EQ(file.created, tessolvane_core::platform::file_creation_time(file.path)) << file.path;
                    EXPECT_EQ(file.in_raw, file.path.starts_with(raw_prefix)) << file.path;
                    EXPECT_EQ(fs::path(file.path).filename().native(), file.path.substr(file.name_at));
                }
            }
        }
    }
    // The broken link is an artifact without a time.
    const auto broken = std::find_if(expected.begin(), expected.end(),
                                     [](const LocalTake& take) { return take.take_id == tarsk_test::numbered_take_id(14); });
    ASSERT_NE(broken, expected.end());
    EXPECT_EQ(tessolvane_core::platform::file_creation_time(broken->files.at("cam")), std::nullopt);
}
#endif

// A library larger than what the scan's threads list ahead of its order: Raw take folders, then a
// tree below Takes, wide and deep, whose organized files of a few takes are scattered over its
// folders, so that which file of a take and kind wins shows the order of the walk.
TEST(TimedScan, LargeTreesKeepTheWalksOrderWithAnyNumberOfThreads) {
    TempTree t;
    const fs::path lib = t / "lib";
    std::mt19937 rng(7);
    for (int n = 0; n < 300; ++n)
        for (std::size_t row = 0; row < RAW_ARTIFACT_FILES.size(); row += 1 + rng() % 4)
            t.file(fs::path("lib/Raw") / tarsk_test::numbered_take_id(n % 60) / RAW_ARTIFACT_FILES[row].file_name);
#ifdef _WIN32
    // Under wine every file-system call is a round trip to the wine server (the full tree took
    // about two minutes there): a smaller tree of the same shape.
    constexpr int tree_folders = 150, organized_files = 200;
#else
    constexpr int tree_folders = 900, organized_files = 1200;
#endif
    std::vector<fs::path> folders{"lib/Takes"};
    for (int n = 0; n < tree_folders; ++n) folders.push_back(folders[rng() % folders.size()] / ("f" + std::to_string(n)));
    // A chain of 40 folders, with short names: Windows paths stay below 260 characters.
    for (int n = 0; n < 40; ++n) folders.push_back((n == 0 ? folders.front() : folders.back()) / "d");
    for (const auto& folder : folders) t.dir(folder);
    // Organized name -> take id and kind.
    std::map<std::string, std::pair<std::string, std::string>> organized;
    for (int n = 0; n < organized_files; ++n) {
        const std::string id = tarsk_test::numbered_take_id(static_cast<int>(rng() % 80));
        const auto& row = RAW_ARTIFACT_FILES[rng() % 3];
        const std::string name = std::to_string(n) + "_" + id + "_" + std::string(row.kind) + ".x";
        organized[name] = {id, std::string(row.kind)};
        t.file(folders[rng() % folders.size()] / name);
    }

    // The expected walk: Raw's take folders and their fixed names in table order, then Takes
    // depth first, each folder's entries in the order the system lists them.
    std::vector<LocalArtifact> expected;
    for (const auto& take : fs::directory_iterator(lib / "Raw"))
        for (const auto& row : RAW_ARTIFACT_FILES)
            if (fs::exists(take.path() / row.file_name))
                expected.push_back(
                    {take.path().filename().string(), std::string(row.kind), take.path() / row.file_name});
    const auto walk = [&](const auto& self, const fs::path& folder) -> void {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.is_directory()) {
                self(self, entry.path());
                continue;
            }
            const auto& [id, kind] = organized.at(entry.path().filename().string());
            expected.push_back({id, kind, entry.path()});
        }
    };
    walk(walk, lib / "Takes");
    ASSERT_EQ(collect_local_artifacts(lib), expected);

    std::map<std::string, KindFiles> by_take;
    for (const auto& a : expected) by_take[a.take_id][a.kind] = a.path;  // the later file wins
    const auto takes = non_empty_takes(by_take);
    ASSERT_EQ(scan_local_takes(lib), takes);
    for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, MAX_SCAN_THREADS})
        for (int round = 0; round < 3; ++round)
            ASSERT_EQ(as_local(scan_local_takes_timed(lib, threads)), takes) << threads << " threads";
}
