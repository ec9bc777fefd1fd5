// The move organize makes: where the file is afterwards, above all when a copy could not remove
// its source (Windows' MoveFileEx across volumes then succeeds with the file in both places).
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "pinned_file.hpp"
#include "platform/safe_move.hpp"
#include "temp_tree.hpp"
#include "wine_host.hpp"

namespace fs = std::filesystem;
using tessolvane_core::platform::move_file;
using tessolvane_core::platform::MoveOutcome;
using tarsk_test::PinnedFile;
using tarsk_test::TempTree;

namespace {

const char* name(MoveOutcome o) {
    switch (o) {
    case MoveOutcome::moved: return "moved";
    case MoveOutcome::both_kept: return "both_kept";
    case MoveOutcome::not_moved: return "not_moved";
    }
    return "?";
}

}  // namespace

// A file at the target before the move: only a copy of the source (what a move that could not
// remove its source left) lets the move finish, and only by removing the source.
TEST(FileMove, ATargetThatExistsIsNeverReplacedAndACopyFinishesTheMove) {
    struct Case {
        const char* what;
        std::string target;  // the target's bytes; "=link" for another name of the source
        bool pin_source;     // the source cannot be removed
        MoveOutcome outcome;
        bool source_stays;
    };
    const std::string take = "recorded take";
    const Case cases[] = {
        {"a copy of the source", take, false, MoveOutcome::moved, false},
        {"a copy, the source still cannot be removed", take, true, MoveOutcome::both_kept, true},
        {"another file", "someone else's file", false, MoveOutcome::not_moved, true},
        {"another file of the same size", "recorded tak3", false, MoveOutcome::not_moved, true},
        {"the source itself under another name", "=link", false, MoveOutcome::not_moved, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree t;
        const auto from = t.file("Raw/tk/cam.mp4", take);
        const auto to = t / "Takes/cam.mp4";
        fs::create_directories(to.parent_path());
        if (std::string(c.target) == "=link") {
            fs::create_hard_link(from, to);
        } else {
            t.file("Takes/cam.mp4", c.target);
        }
        PinnedFile pin(from);
        if (!c.pin_source) pin.release();
        if (c.pin_source && !pin.pinned()) {
            std::cout << "skipped: no way to keep a file from being removed here\n";
            continue;
        }
        const auto r = move_file(from, to);
        EXPECT_EQ(name(r.outcome), std::string(name(c.outcome)));
        EXPECT_EQ(r.outcome == MoveOutcome::moved, r.error.empty()) << r.error;
        EXPECT_EQ(fs::exists(from), c.source_stays);
        if (c.source_stays) {
            EXPECT_EQ(tarsk_test::read_file(from), take);
        }
        EXPECT_EQ(tarsk_test::read_file(to), std::string(c.target) == "=link" || c.outcome != MoveOutcome::not_moved ? take : c.target);
    }
}

TEST(FileMove, PlainMoveAndMissingSource) {
    TempTree t;
    const auto from = t.file("a.mp4", "take");
    auto r = move_file(from, t / "b.mp4");
    EXPECT_EQ(name(r.outcome), std::string("moved"));
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(tarsk_test::read_file(t / "b.mp4"), "take");

    r = move_file(t / "gone.mp4", t / "c.mp4");
    EXPECT_EQ(name(r.outcome), std::string("not_moved"));
    EXPECT_FALSE(r.error.empty());
    EXPECT_FALSE(fs::exists(t / "c.mp4"));
}

#ifdef _WIN32
// Across volumes MoveFileEx copies and then deletes the source; a read-only source cannot be
// deleted. Windows then reports success with the file in both places, wine reports the delete's
// failure with the file in both places. Either way: both are kept and said to be, and the next
// move, once the source can go, finishes. Wine's drive Z: holds two host file systems (the
// temporary folder's and /dev/shm), which stand in for two volumes.
TEST(FileMoveWindows, ACopyAcrossVolumesThatKeptItsSourceIsNotAMove) {
    if (!tarsk_test::wine::running()) GTEST_SKIP() << "needs a second volume; under wine Z:\\dev\\shm is one";
    const fs::path shm = L"Z:\\dev\\shm";
    std::error_code ec;
    if (!fs::is_directory(shm, ec)) GTEST_SKIP() << "the host has no /dev/shm";
    TempTree t;
    const std::string take(300000, 'v');
    const auto from = t.file("cam.mp4", take);
    const fs::path to = shm / ("tarsk-move-" + std::to_string(GetCurrentProcessId()) + ".mp4");
    fs::remove(to, ec);
    PinnedFile pin(from);
    ASSERT_TRUE(pin.pinned());

    auto r = move_file(from, to);
    EXPECT_EQ(name(r.outcome), std::string("both_kept"));
    EXPECT_NE(r.error.find("(os error " + std::to_string(ERROR_ACCESS_DENIED) + ")"), std::string::npos) << r.error;
    EXPECT_EQ(tarsk_test::read_file(from), take);
    EXPECT_EQ(tarsk_test::read_file(to), take);

    pin.release();
    r = move_file(from, to);
    EXPECT_EQ(name(r.outcome), std::string("moved"));
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(tarsk_test::read_file(to), take);
    SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_NORMAL);  // the copy kept the read-only attribute
    fs::remove(to, ec);
}
#endif
