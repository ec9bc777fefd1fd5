// Organize over a real library folder in a temporary directory; the backend's part through a
// scripted server on 127.0.0.1.
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "temp_tree.hpp"
#include "local_http_server.hpp"
#include "organize.hpp"
#include "pinned_file.hpp"
#include "takes_local.hpp"
#include "captured_log.hpp"

namespace fs = std::filesystem;
using namespace tessolvane_core;
using organize::OrganizeSummary;
using LogCapture = testsupport::CapturedLog;

namespace {

// The three ids sort in byte order, the digit after "tk" in kA coming before the capitals in kB
// and kC. AsksTheBackendOnceWithSortedUniqueIds depends on kA sorting before kB.
const std::string kA = "tk0123456789abcdefABCDEF";
const std::string kB = "tkBBBBBBBBBBBBBBBBBBBBBB";
const std::string kC = "tkCCCCCCCCCCCCCCCCCCCCCC";
// The log target under which the tests ask CapturedLog for warnings. These records are separate
// from the progress lines the callback collects, and several tests check both.
const std::string kWarn = "tessolvane_core::organize";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so comparing with non-empty content also proves that the file exists.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test its own library folder and keeps the progress lines of the latest run. Tests lay
// out files with put, organize them with run, then compare the returned counts, the lines and what
// is left on disk.
class OrganizeTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(lib_);
    }
    // Some tests point the active configuration at a scripted server that is gone once the test
    // body ends. Without this reset, a later test in the same process would inherit that dead
    // address.
    void TearDown() override {
        config::reset_active_config();
    }
    // Takes a path relative to the library; an absolute one would replace lib_ in the join and
    // write outside the temporary tree. Missing folders are made, and a file already there is
    // overwritten. The stream is a temporary, so it is flushed and closed before the path is
    // returned.
    fs::path put(const fs::path& rel, const std::string& content) {
        auto p = lib_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // Scans the disk anew on each call, so a second run sees what the first one left behind.
    // Clearing lines_ first means the lines checked afterwards belong to this run alone. The name
    // rules are left at their default; a test that needs others calls organize_artifacts itself.
    OrganizeSummary run(const std::vector<cloud::TakeName>& rows) {
        lines_.clear();
        return organize::organize_artifacts(lib_, takes_local::collect_local_artifacts(lib_), rows,
                                            [this](std::string l) { lines_.push_back(std::move(l)); });
    }
    // Builds the expected line from library-relative paths. The text must match to the character,
    // arrow included, because the tests compare whole lines.
    std::string moved(const fs::path& from, const fs::path& to) {
        return "Moved " + tarsk_test::u8text(lib_ / from) + " → " + tarsk_test::u8text(lib_ / to);
    }
    std::string failed(const fs::path& from, const fs::path& to) {
        return "FAILED to move " + tarsk_test::u8text(lib_ / from) + " → " + tarsk_test::u8text(lib_ / to);
    }

    // Must stay declared before lib_, whose initialiser reads it: members are initialised in order
    // of declaration.
    tarsk_test::TempTree tree_;
    fs::path lib_ = tree_ / "lib";
    std::vector<std::string> lines_;
};

}  // namespace

TEST_F(OrganizeTest, MovesKnownTakesPrunesEmptiedFoldersAndIsIdempotent) {
    put("Raw/" + kA + "/cam.mp4", "cam-bytes");
    put("Raw/" + kA + "/thumb.jpg", "thumb-bytes");
    put("Raw/" + kB + "/meta.json", "{}");  // orphan
    put("Raw/" + kB + "/depth.mp4", "d");
    put("Raw/" + kB + "/tracking.json", "t");
    const std::vector<cloud::TakeName> rows = {{kA, "Shoot", "Sunset_" + kA}};

    // The counts are files, not takes, in the order moved, left as orphans, failed. Take kA has
    // two files that move, and kB has three that no row names, which gives 2, 3, 0. The three
    // orphans still produce a single line, as the check of the lines below shows.
    EXPECT_EQ(run(rows), (OrganizeSummary{2, 3, 0}));
    const fs::path cam = "Takes/Shoot/Sunset_" + kA + "_cam.mp4";
    const fs::path thumb = "Takes/Shoot/Sunset_" + kA + "_thumb.jpg";
    EXPECT_EQ(read_all(lib_ / cam), "cam-bytes");
    EXPECT_EQ(read_all(lib_ / thumb), "thumb-bytes");
    EXPECT_FALSE(fs::exists(lib_ / "Raw" / kA));
    EXPECT_TRUE(fs::is_directory(lib_ / "Raw"));
    EXPECT_TRUE(fs::exists(lib_ / "Raw" / kB / "meta.json"));
    // Take folders come in the order the system lists them; the removal line comes last.
    ASSERT_EQ(lines_.size(), 4u);
    EXPECT_EQ(lines_.back(), "Removed 1 empty source directory(ies).");
    // A multiset ignores the listing order but still notices a line that appears twice. The size
    // assertion above makes end() - 1 valid and the removal line is left out, having been checked
    // on its own.
    EXPECT_EQ(std::multiset<std::string>(lines_.begin(), lines_.end() - 1),
              (std::multiset<std::string>{moved("Raw/" + kA + "/cam.mp4", cam),
                                          kB + " — no DB row in cloud (orphan), leaving files in place.",
                                          moved("Raw/" + kA + "/thumb.jpg", thumb)}));

    // Again: the organized files are at their targets and count nowhere; orphans are skipped again.
    EXPECT_EQ(run(rows), (OrganizeSummary{0, 3, 0}));
    EXPECT_EQ(lines_, (std::vector<std::string>{kB + " — no DB row in cloud (orphan), leaving files in place."}));
    EXPECT_TRUE(fs::exists(lib_ / cam));
}

// Covers a take whose files are already organized under an earlier name: the new row moves them
// on, together with a file still in Raw. The folder "A/New" also shows that a row can name nested
// folders.
TEST_F(OrganizeTest, RenamedTakeMovesAndOldFoldersGoUpToTheRoot) {
    put("Takes/Old/Deep/Sunset_" + kA + "_cam.mov", "v");
    put("Takes/Old/Deep/Sunset_" + kA + "_tracking.json", "t");
    put("Raw/" + kA + "/cam.mp4", "raw cam");  // same kind as the organized file
    EXPECT_EQ(run({{kA, "A/New", "Dusk_" + kA}}), (OrganizeSummary{3, 0, 0}));
    // The Raw cam.mp4 and the organized cam.mov keep their own extensions, so both have a place.
    EXPECT_EQ(read_all(lib_ / "Takes/A/New" / ("Dusk_" + kA + "_cam.mp4")), "raw cam");
    EXPECT_EQ(read_all(lib_ / "Takes/A/New" / ("Dusk_" + kA + "_cam.mov")), "v");
    EXPECT_EQ(read_all(lib_ / "Takes/A/New" / ("Dusk_" + kA + "_tracking.json")), "t");
    EXPECT_FALSE(fs::exists(lib_ / "Takes/Old"));
    EXPECT_TRUE(fs::is_directory(lib_ / "Takes"));
    EXPECT_FALSE(fs::exists(lib_ / "Raw" / kA));
    // The three are Raw/<kA>, Takes/Old/Deep and Takes/Old. Raw is empty by now as well, but it is
    // a root and is neither removed nor counted; otherwise this would say 4.
    EXPECT_EQ(lines_.back(), "Removed 3 empty source directory(ies).");
}

TEST_F(OrganizeTest, NeverReplacesAFileAtTheTarget) {
    // The organized cam and the Raw cam of one take both want the same target name.
    put("Raw/" + kA + "/cam.mp4", "raw copy");
    put("Takes/Shoot/Other_" + kA + "_cam.mp4", "organized copy");
    put("Takes/Shoot/P_" + kA + "_cam.mp4", "someone else's file");
    LogCapture cap;
    const auto summary = run({{kA, "Shoot", "P_" + kA}});
    // Raw cam -> existing target: refused. The scan found two organized cam files of the take;
    // the one already at the target counts nowhere, the other is refused too.
    EXPECT_EQ(summary.moved, 0u);
    // A refused file counts as failed, not as skipped. Both sources differ in content from the
    // file at the target, unlike in ACopyThatKeptItsSourceIsNotAMoveAndALaterRunFinishesIt, where
    // equal bytes let the source be removed.
    EXPECT_EQ(summary.failed, 2u);
    EXPECT_EQ(read_all(lib_ / "Raw" / kA / "cam.mp4"), "raw copy");
    EXPECT_EQ(read_all(lib_ / "Takes/Shoot" / ("Other_" + kA + "_cam.mp4")), "organized copy");
    EXPECT_EQ(read_all(lib_ / "Takes/Shoot" / ("P_" + kA + "_cam.mp4")), "someone else's file");
    const fs::path target = "Takes/Shoot/P_" + kA + "_cam.mp4";
    // Pins the order of work too: the file in Raw is tried before the organized one, so its
    // failure is the first line and, below, the first warning.
    EXPECT_EQ(lines_.front(), failed("Raw/" + kA + "/cam.mp4", target));
    auto warnings = cap.warnings(kWarn);
    ASSERT_EQ(warnings.size(), 2u);
#ifdef _WIN32
    const std::string exists = tessolvane_core::os_error_text(183);  // ERROR_ALREADY_EXISTS
#else
    // The text carries the system's own error number, so the expected value has to be chosen per
    // platform.
    const std::string exists = "File exists (os error 17)";
#endif
    EXPECT_EQ(warnings[0], "rename " + tarsk_test::u8text(lib_ / "Raw" / kA / "cam.mp4") + " → " +
                               tarsk_test::u8text(lib_ / target) + " failed: " + exists);
    EXPECT_TRUE(fs::exists(lib_ / "Raw" / kA)) << "a folder that still holds a file stays";
}

// A copy whose source could not be removed (Windows' MoveFileEx across volumes with the clip open
// in a player) is no move: both files stay, and a later run removes the source once it can.
TEST_F(OrganizeTest, ACopyThatKeptItsSourceIsNotAMoveAndALaterRunFinishesIt) {
    const fs::path source = "Raw/" + kA + "/cam.mp4";
    const fs::path target = "Takes/Shoot/Sunset_" + kA + "_cam.mp4";
    put(source, "cam-bytes");
    put(target, "cam-bytes");  // the copy that move left
    const std::vector<cloud::TakeName> rows = {{kA, "Shoot", "Sunset_" + kA}};
    {
        // While pin lives, the source can be read but not removed, which recreates the
        // half-finished move. The inner block ends its life before the last run, which needs the
        // source to be removable again.
        tarsk_test::PinnedFile pin(lib_ / source);
        if (pin.pinned()) {
            LogCapture cap;
            // The target already holds the full content, yet the file counts as failed and not as
            // moved, because the original is still in Raw. No folder is reported as removed
            // either, since Raw/<kA> is not empty.
            EXPECT_EQ(run(rows), (OrganizeSummary{0, 0, 1}));
            EXPECT_EQ(lines_, (std::vector<std::string>{
                                  "Could not remove " + tarsk_test::u8text(lib_ / source) + " after copying it to " +
                                  tarsk_test::u8text(lib_ / target) +
                                  "; both are kept, and organize removes the original once it can."}));
            const auto w = cap.warnings(kWarn);
            ASSERT_EQ(w.size(), 1u);
            // rfind with position 0 tests for a prefix. The rest of the record, the target and the
            // system's reason, is left open because the reason depends on the platform.
            EXPECT_EQ(w[0].rfind("remove " + tarsk_test::u8text(lib_ / source) + " after copying it to ", 0), 0u) << w[0];
            EXPECT_EQ(read_all(lib_ / source), "cam-bytes");
            EXPECT_EQ(read_all(lib_ / target), "cam-bytes");
        } else {
            // A printed note instead of GTEST_SKIP, which would return from the test and lose the
            // final run below. That run is valid whether or not the pin worked.
            std::cout << "the pinned source is left out: no way to keep a file from being removed here\n";
        }
    }
    // Source and target now hold the same bytes and nothing blocks the removal, so this run only
    // has to take the source away. It is reported as an ordinary move, with the same line and
    // count, and the emptied take folder goes with it.
    EXPECT_EQ(run(rows), (OrganizeSummary{1, 0, 0}));
    EXPECT_EQ(lines_, (std::vector<std::string>{moved(source, target), "Removed 1 empty source directory(ies)."}));
    EXPECT_FALSE(fs::exists(lib_ / "Raw" / kA));
    EXPECT_EQ(read_all(lib_ / target), "cam-bytes");
}

// Folder and prefix come from the backend and end up in a path, so a row must not be able to steer
// a file out of Takes. A refused row leaves the source where it was and counts as one failure.
TEST_F(OrganizeTest, BackendNamesThatLeaveTakesAreRefused) {
    struct Case {
        std::string folder;
        std::string prefix;
    };
    // An absolute folder matters because joining it to a path with operator/ drops the left side
    // altogether. Refusal does not hinge on where the path would end: Shoot with "x/../../y"
    // resolves to Takes/y_cam.mp4, still inside Takes, and is refused all the same. The strings
    // with a zero byte are given their lengths, 6 and 10, because the plain constructor would stop
    // at the zero and leave the harmless names "Sho" and "P".
    const std::vector<Case> cases = {
        {"/tmp/elsewhere", "P"}, {"../outside", "P"},      {"a/../../b", "P"},
        {".", "P"},              {"Shoot", "x/../../y"},   {"Shoot", "/abs"},
        {std::string("Sho\0ot", 6), "P"}, {"Shoot", std::string("P\0/../../x", 10)},
    };
    for (const auto& c : cases) {
        put("Raw/" + kA + "/cam.mp4", "x");
        EXPECT_EQ(run({{kA, c.folder, c.prefix}}), (OrganizeSummary{0, 0, 1})) << c.folder << " " << c.prefix;
        // One line means that no folder was removed, and it makes the index below valid.
        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_EQ(lines_[0].rfind("FAILED to move " + (lib_ / "Raw" / kA / "cam.mp4").string() + " → ", 0), 0u);
        EXPECT_TRUE(fs::exists(lib_ / "Raw" / kA / "cam.mp4")) << c.folder;
    }
    EXPECT_FALSE(fs::exists(lib_.parent_path() / "outside"));
    EXPECT_FALSE(fs::exists("/tmp/elsewhere"));
    // The message shows the target as built.
    put("Raw/" + kA + "/cam.mp4", "x");
    run({{kA, "../outside", "P"}});
    EXPECT_EQ(lines_[0], "FAILED to move " + tarsk_test::u8text(lib_ / "Raw" / kA / "cam.mp4") + " → " +
                             (lib_ / "Takes" / "../outside" / "P_cam.mp4").string());
}

// An empty folder adds no level, so the file of kC lands in Takes itself. This is accepted
// although "." is refused in BackendNamesThatLeaveTakesAreRefused.
TEST_F(OrganizeTest, EmptyFolderPutsFilesDirectlyInTakesAndLaterRowWins) {
    put("Raw/" + kA + "/meta.json", "m");
    put("Raw/" + kC + "/meta.json", "c");
    // Two rows name kA with another take between them; the last one decides, so nothing is ever
    // put in Takes/First. Each of the two takes has one file, hence 2 moved.
    EXPECT_EQ(run({{kA, "First", "F_" + kA}, {kC, "", "C_" + kC}, {kA, "Second", "S_" + kA}}),
              (OrganizeSummary{2, 0, 0}));
    EXPECT_TRUE(fs::exists(lib_ / "Takes/Second" / ("S_" + kA + "_meta.json")));
    EXPECT_FALSE(fs::exists(lib_ / "Takes/First"));
    EXPECT_TRUE(fs::exists(lib_ / "Takes" / ("C_" + kC + "_meta.json")));
    EXPECT_EQ(lines_.back(), "Removed 2 empty source directory(ies).");
}

// Removal climbs from the emptied folder towards the root and stops at the first one that still
// holds something. Inner goes, while Keep stays because of notes.txt, so the count is 1. The stray
// file itself appears in none of the three counts.
TEST_F(OrganizeTest, StrayFileKeepsItsFolderAndFoldersAbove) {
    put("Takes/Keep/Inner/P_" + kA + "_cam.mp4", "v");
    put("Takes/Keep/notes.txt", "mine");
    EXPECT_EQ(run({{kA, "Dest", "P_" + kA}}), (OrganizeSummary{1, 0, 0}));
    EXPECT_FALSE(fs::exists(lib_ / "Takes/Keep/Inner"));
    EXPECT_TRUE(fs::exists(lib_ / "Takes/Keep/notes.txt"));
    EXPECT_EQ(lines_.back(), "Removed 1 empty source directory(ies).");
}

// Takes/Shoot exists as a plain file, so the folder Shoot/Sub cannot be made beneath it. The
// failure has to be reported and the source left in Raw.
TEST_F(OrganizeTest, TargetFolderThatCannotBeCreated) {
    put("Raw/" + kA + "/cam.mp4", "v");
    put("Takes/Shoot", "a file where the folder would go");
    LogCapture cap;
    EXPECT_EQ(run({{kA, "Shoot/Sub", "P_" + kA}}), (OrganizeSummary{0, 0, 1}));
    auto w = cap.warnings(kWarn);
    // Exactly one record: after the folder could not be created, no rename is attempted that would
    // add a second warning.
    ASSERT_EQ(w.size(), 1u);
    // The backend's folder text is joined as it came.
    EXPECT_EQ(w[0].rfind("create_dir_all(" + (lib_ / "Takes" / "Shoot/Sub").string() + ") failed: ", 0), 0u) << w[0];
    // Only the presence of an error number is checked here, since the number itself differs
    // between systems.
    EXPECT_NE(w[0].find("(os error "), std::string::npos);
#ifdef _WIN32
    // The system's text and Win32 code (a file holds the name: ERROR_ALREADY_EXISTS), not the C runtime's.
    EXPECT_TRUE(w[0].ends_with(" failed: " + tessolvane_core::os_error_text(183))) << w[0];
#endif
    EXPECT_EQ(lines_, (std::vector<std::string>{"FAILED to move " + tarsk_test::u8text(lib_ / "Raw" / kA / "cam.mp4") +
                                                " → " + (lib_ / "Takes" / "Shoot/Sub" / ("P_" + kA + "_cam.mp4")).string()}));
    EXPECT_TRUE(fs::exists(lib_ / "Raw" / kA / "cam.mp4"));
}

// The extension is what follows the last dot, without the dot and in its original case: "a.b.c"
// gives "c" and "x.JSON" gives "JSON". A leading dot starts a name, not an extension, so ".hidden"
// has none. Bytes that are not UTF-8 matter only within the extension: before the dot they are
// ignored, after it the extension becomes empty.
TEST(OrganizeExtension, SourceExtensionRules) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.mp4", "mp4"}, {"a.b.c", "c"}, {".hidden", ""}, {"noext", ""}, {"a.", ""},
#ifndef _WIN32  // Windows names are UTF-16: never invalid UTF-8
        {"\xff\xfe.mp4", "mp4"}, {"a.\xff", ""},
#endif
        {"..", ""}, {"x.JSON", "JSON"},
    };
    for (const auto& [name, ext] : cases) {
        EXPECT_EQ(organize::source_extension(fs::path("/lib/Takes") / name), ext) << name;
    }
    // An empty extension leaves the name ending in the dot (a name Windows cannot hold).
    auto t = organize::organized_target("/lib/Takes", {kA, "F", "P"}, "cam", "/lib/Takes/x/P_cam.", NameRules::Linux);
    EXPECT_TRUE(t.safe);
    // The same row and source under Windows rules: the name would end in a dot, so the target is
    // refused. The rules are an argument, which lets both answers be checked on one system.
    EXPECT_FALSE(organize::organized_target("/lib/Takes", {kA, "F", "P"}, "cam", "/lib/Takes/x/P_cam.",
                                            NameRules::Windows)
                     .safe);
    // The name is the prefix, an underscore, the kind, a dot and the extension: "P" + "_" + "cam"
    // + "." + "" gives "P_cam.".
    EXPECT_EQ(t.path, fs::path("/lib/Takes/F/P_cam."));
}

// apply_take_naming's backend side, through a scripted server.
// The backend's names against each system's name rules: on Windows every component of the folder
// and the file name must be one Windows can hold, or the take stays where it is. The Linux column
// is what Linux's rules allow; a name refused only on Windows never reaches a file call there.
TEST_F(OrganizeTest, BackendNamesMeetTheSystemsNameRules) {
    struct Case {
        std::string folder;
        std::string prefix;
        bool linux_ok;
        bool windows_ok;
    };
    // In the refused rows, a reserved device name counts in each component and also with an
    // extension or a trailing space ("aux.d", "lpt9 "), and superscript digits count as digits
    // ("COM¹"). A backslash is accepted in the folder, where Windows reads it as a separator, but
    // refused in the prefix, which has to stay within a single file name.
    const std::vector<Case> cases = {
        {"Shoot", "Sunset_" + kA, true, true},
        {"A/B/C", "P", true, true},           // nested folders
        {"A//B/", "P", true, true},           // repeated and trailing separators name nothing
        {"", "P", true, true},
        {"A\\B", "P", true, true},            // Windows: two folders; Linux: one name
        {"Caf\u00e9 \u00b9", "\u00c9t\u00e9 \u2014 1", true, true},
        {"Take 10:30", "P", true, false},     // a colon names a stream of "Take 10"
        {"Shoot", "Take 10:30", true, false},
        {"C:/x", "P", true, false},
        {"Shoot/CON", "P", true, false},
        {"aux.d/x", "P", true, false},
        {"COM\u00b9", "P", true, false},
        {"Shoot/lpt9 ", "P", true, false},
        {"Trailing.", "P", true, false},
        {"Shoot", "a\\b", true, false},
        {"q?", "P", true, false},
        {"Shoot", "a*b", true, false},
        {"Shoot", "say \"hi\"", true, false},
        {"A/<b>", "P", true, false},
        {"pipe|", "P", true, false},
        {"tab\there", "P", true, false},
    };
    // Paths as the lines show them: the backend's separators as they came.
    const auto shown = [](const fs::path& p) { return takes_local::lossy_path_text(p); };
    // A Windows host does not run the Linux rules: they accept names such as "q?" that its file
    // system cannot create, so the move would fail for a reason this test is not about.
    std::vector<NameRules> runs = {HOST_NAME_RULES};
    if (HOST_NAME_RULES == NameRules::Linux) runs.push_back(NameRules::Windows);  // Linux can hold both
    for (const auto& c : cases) {
        const cloud::TakeName row{kA, c.folder, c.prefix};
        const std::string what = c.folder + " | " + c.prefix;
        // Asks for the decision alone, before files are involved. No x/cam.mp4 is created; the
        // path is there to supply the extension.
        EXPECT_EQ(organize::organized_target(lib_ / "Takes", row, "cam", "x/cam.mp4", NameRules::Windows).safe,
                  c.windows_ok)
            << what;
#ifndef _WIN32
        EXPECT_EQ(organize::organized_target(lib_ / "Takes", row, "cam", "x/cam.mp4", NameRules::Linux).safe,
                  c.linux_ok)
            << what;
#endif
        for (const NameRules rules : runs) {
            const bool ok = rules == NameRules::Windows ? c.windows_ok : c.linux_ok;
            // Each case and each set of rules starts from an empty library. Left-over folders from
            // an accepted case would break the check below that a refused one creates no Takes
            // folder. put makes the library folder again.
            fs::remove_all(lib_);
            const fs::path source = put(fs::path("Raw") / kA / "cam.mp4", "cam-bytes");
            LogCapture cap;
            lines_.clear();
            // Called directly because run() cannot pass name rules. That is also why lines_ is
            // cleared by hand above.
            const auto summary = organize::organize_artifacts(
                lib_, takes_local::collect_local_artifacts(lib_), {row},
                [this](std::string l) { lines_.push_back(std::move(l)); }, rules);
            // Computed with the same rules as the run, so it names the place where the file must
            // have landed, or the target that the failure line must show.
            const auto target = organize::organized_target(lib_ / "Takes", row, "cam", source, rules);
            if (ok) {
                EXPECT_EQ(summary, (OrganizeSummary{1, 0, 0})) << what;
                EXPECT_EQ(read_all(target.path), "cam-bytes") << what;
                continue;
            }
            EXPECT_EQ(summary, (OrganizeSummary{0, 0, 1})) << what;
            ASSERT_FALSE(lines_.empty()) << what;
            EXPECT_EQ(lines_[0], "FAILED to move " + shown(source) + " → " + shown(target.path))
                << what;
            EXPECT_EQ(read_all(source), "cam-bytes") << what;
            // The refusal has to come before the target folder is created, or a rejected name
            // would leave empty folders behind.
            EXPECT_FALSE(fs::exists(lib_ / "Takes")) << what << ": nothing was created";
            // The reason goes to the Warn record (a path that leaves Takes has none: it is no name).
            const auto w = cap.warnings(kWarn);
            if (!target.problem.empty()) {
                ASSERT_EQ(w.size(), 1u) << what;
                EXPECT_EQ(w[0], shown(target.path) + " cannot be a file name on Windows: " + target.problem);
            } else {
                EXPECT_TRUE(w.empty()) << what;
            }
        }
    }
    // The reason names the component Windows refuses.
    const auto colon = organize::organized_target(lib_ / "Takes", {kA, "Shoot/Take 10:30/x", "P"}, "cam", "x/cam.mp4",
                                                  NameRules::Windows);
    // Of the three components only the middle one is quoted: "Shoot" and "x" are valid, and the
    // path as a whole is not repeated.
    EXPECT_EQ(colon.problem, "\"Take 10:30\" holds a character Windows does not allow in names (< > : \" / \\ | ? * or "
                             "a control character)");
}

// "Already at its target" is the file system's answer: a target that is the source under another
// name (a hard link; on Windows also a name that differs only in case) counts nowhere, run after run.
TEST_F(OrganizeTest, TheSourceUnderAnotherNameIsAlreadyAtItsTarget) {
    const std::vector<cloud::TakeName> rows = {{kA, "Shoot", "Sunset_" + kA}};
    const fs::path target = lib_ / "Takes" / "Shoot" / ("Sunset_" + kA + "_cam.mp4");
#ifdef _WIN32
    // The backend says Shoot/Sunset_…; the disk holds shoot/sunset_….
    const fs::path on_disk = put("Takes/shoot/sunset_" + kA + "_cam.mp4", "cam-bytes");
    // Repeated because a run that renamed the file or reported a failure could change what the
    // next one finds; each must see the same state and do nothing.
    for (int run_no = 1; run_no <= 3; ++run_no) {
        LogCapture cap;
        EXPECT_EQ(run(rows), (OrganizeSummary{0, 0, 0})) << "run " << run_no;
        // lines_.front() is safe on an empty vector here, as the streamed message is evaluated
        // only when the expectation fails.
        EXPECT_TRUE(lines_.empty()) << "run " << run_no << ": " << lines_.front();
        EXPECT_TRUE(cap.warnings(kWarn).empty()) << "run " << run_no;
        EXPECT_EQ(read_all(on_disk), "cam-bytes");
    }
    std::vector<std::string> names;
    // Reads the names from the directory itself, since looking the file up by path would succeed
    // in either case. A folder is visited before its contents and each level holds one entry, so
    // the order is fixed.
    for (const auto& e : fs::recursive_directory_iterator(lib_ / "Takes")) names.push_back(tarsk_test::u8text(e.path().filename()));
    EXPECT_EQ(names, (std::vector<std::string>{"shoot", "sunset_" + kA + "_cam.mp4"})) << "the file kept, under its name";
    // Clears the case-only file so that the hard-link part starts from an empty library.
    fs::remove_all(lib_);
#endif
    const fs::path source = put("Raw/" + kA + "/cam.mp4", "cam-bytes");
    fs::create_directories(target.parent_path());
    std::error_code ec;
    fs::create_hard_link(source, target, ec);
    // The file system may not support hard links. On Windows the part about case has already been
    // checked by then.
    if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
    // Equal bytes alone would look like the copy in
    // ACopyThatKeptItsSourceIsNotAMoveAndALaterRunFinishesIt, whose source is removed and counted
    // as moved. Here both names are one file, so neither may be removed and no count goes up.
    for (int run_no = 1; run_no <= 2; ++run_no) {
        LogCapture cap;
        // The scan finds both names; each is the file at the target.
        EXPECT_EQ(run(rows), (OrganizeSummary{0, 0, 0})) << "run " << run_no;
        EXPECT_TRUE(lines_.empty()) << "run " << run_no;
        EXPECT_TRUE(cap.warnings(kWarn).empty()) << "run " << run_no;
    }
    EXPECT_EQ(read_all(source), "cam-bytes");
    EXPECT_EQ(read_all(target), "cam-bytes");
}

TEST_F(OrganizeTest, AsksTheBackendOnceWithSortedUniqueIds) {
    std::vector<std::string> bodies;  // outlive the server's threads
    std::mutex m;
    testsupport::LocalHttpServer server;
    // The handler runs on a server thread, so the recorded bodies are guarded by the mutex. It
    // answers with a row for kB only, whatever ids were asked for, which leaves kA an orphan.
    server.server().Post("/rest/v1/rpc/take_naming", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(m);
        bodies.push_back(req.body);
        res.set_content(nlohmann::json::array({{{"take_id", kB}, {"folder", "F"}, {"name_prefix", "N_" + kB}}}).dump(),
                        "application/json");
    });
    auto cfg = config::compiled_config();
    // Only the address changes; the other settings stay as compiled in. TearDown puts the active
    // configuration back.
    cfg.base_url = server.base();
    config::set_active_config(cfg);

    auto client = cloud::HttpClient::create();
    ASSERT_TRUE(client.ok());
    Session s;
    s.access_token = "tok";
    std::vector<std::string> lines;
    const LogFn log = [&](std::string l) { lines.push_back(std::move(l)); };

    // Empty library: one line, no request.
    auto r = organize::apply_take_naming(client.value(), s, lib_, log);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), OrganizeSummary{});
    EXPECT_EQ(lines, (std::vector<std::string>{"Nothing to organize — no local takes."}));
    EXPECT_TRUE(bodies.empty());
    // Missing library folder: the same.
    lines.clear();
    // A folder that does not exist is treated as a library without takes, not as an error.
    r = organize::apply_take_naming(client.value(), s, lib_ / "nope", log);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(lines, (std::vector<std::string>{"Nothing to organize — no local takes."}));

    put("Raw/" + kB + "/cam.mp4", "b");
    put("Raw/" + kB + "/meta.json", "b");
    put("Raw/" + kA + "/meta.json", "a");
    lines.clear();
    r = organize::apply_take_naming(client.value(), s, lib_, log);
    ASSERT_TRUE(r.ok());
    // The two files of kB move, and the single file of kA counts as an orphan because the reply
    // has no row for it.
    EXPECT_EQ(r.value(), (OrganizeSummary{2, 1, 0}));
    ASSERT_EQ(bodies.size(), 1u);
    // kB was written first and has two files, yet its id is sent once and after kA. Comparing
    // parsed JSON leaves spacing out of it; the inner pair of strings becomes an array, not an
    // object.
    EXPECT_EQ(nlohmann::json::parse(bodies[0]), nlohmann::json({{"p_take_ids", {kA, kB}}}));
}

// Names are fetched before the first file is touched, so a failed request must leave the library
// as it was and produce no progress line. The status and the body of the reply both reach the
// error text.
TEST_F(OrganizeTest, BackendFailureMovesNothing) {
    testsupport::LocalHttpServer server;
    server.server().Post("/rest/v1/rpc/take_naming", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("boom", "text/plain");
    });
    auto cfg = config::compiled_config();
    cfg.base_url = server.base();
    config::set_active_config(cfg);
    put("Raw/" + kA + "/cam.mp4", "a");

    auto client = cloud::HttpClient::create();
    ASSERT_TRUE(client.ok());
    std::vector<std::string> lines;
    auto r = organize::apply_take_naming(client.value(), Session{}, lib_, [&](std::string l) { lines.push_back(l); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(cloud::fmt_cloud_error(r.error()), "HTTP 500: boom");
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(fs::exists(lib_ / "Raw" / kA / "cam.mp4"));
}

TEST_F(OrganizeTest, WrapperMapsFailuresAndRetriesAfterAStaleToken) {
    std::vector<std::string> auths;  // outlives the server's threads
    testsupport::LocalHttpServer server;
    // The token decides the reply: "old" gets a 401 as an expired one would, "broken" a 500, and
    // others a row for kA. Recording the header before branching keeps the refused attempts in the
    // list too.
    server.server().Post("/rest/v1/rpc/take_naming", [&](const httplib::Request& req, httplib::Response& res) {
        auths.push_back(req.get_header_value("Authorization"));
        if (req.get_header_value("Authorization") == "Bearer old") {
            res.status = 401;
            res.set_content("{\"message\":\"JWT expired\"}", "application/json");
            return;
        }
        if (req.get_header_value("Authorization") == "Bearer broken") {
            res.status = 500;
            res.set_content("boom", "text/plain");
            return;
        }
        res.set_content(nlohmann::json::array({{{"take_id", kA}, {"folder", "F"}, {"name_prefix", "N_" + kA}}}).dump(),
                        "application/json");
    });
    auto cfg = config::compiled_config();
    cfg.base_url = server.base();
    config::set_active_config(cfg);
    put("Raw/" + kA + "/cam.mp4", "a");

    int refreshes = 0;
    authed::AuthedDeps deps = authed::default_authed_deps();
    // Reports each session as not about to expire, so a refresh can be caused only by the server's
    // 401 and not by the clock.
    deps.expires_within = [](const Session&, std::int64_t) { return false; };
    // Stands in for the real token refresh: it counts the calls and hands out the one token,
    // "new", that the server then accepts.
    deps.refresh = [&](const std::string&) -> Result<Session, authed::RefreshFailure> {
        ++refreshes;
        Session s;
        s.access_token = "new";
        return s;
    };
    std::vector<std::string> lines;
    const LogFn log = [&](std::string l) { lines.push_back(std::move(l)); };

    Session broken;
    broken.access_token = "broken";
    auto r = organize::organize_takes(broken, lib_, log, deps);
    // Points into r, so it must not be used after r is assigned again below; the checks on it are
    // finished before that.
    auto* f = std::get_if<AuthedResult<OrganizeSummary>::Failed>(&r.v);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->message, "HTTP 500: boom");
    EXPECT_TRUE(fs::exists(lib_ / "Raw" / kA / "cam.mp4"));
    // A 500 says nothing about the token, so it is passed on as a failure without a refresh or a
    // second attempt.
    EXPECT_EQ(refreshes, 0);

    Session old;
    old.access_token = "old";
    r = organize::organize_takes(old, lib_, log, deps);
    auto* ok = std::get_if<AuthedResult<OrganizeSummary>::Ok>(&r.v);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->value, (OrganizeSummary{1, 0, 0}));
    // The new session is returned along with the counts, so that the caller can go on with it in
    // place of the stale one.
    EXPECT_EQ(ok->refreshed->access_token, "new");
    EXPECT_EQ(refreshes, 1);
    // The whole exchange in order: "broken" is sent once and not retried, while "old" is refused,
    // refreshed and followed by one more attempt with "new".
    EXPECT_EQ(auths, (std::vector<std::string>{"Bearer broken", "Bearer old", "Bearer new"}));
    EXPECT_TRUE(fs::exists(lib_ / "Takes/F" / ("N_" + kA + "_cam.mp4")));
}
