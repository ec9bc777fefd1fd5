// The pull's local pieces: sizes for people, names from the phone, file times.
#include <chrono>
#include <cstring>
#include <thread>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chunk_writer.hpp"
#include "platform/local_file.hpp"
#include "pull.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
using namespace tessolvane_core::pull;

TEST(HumanSize, Table) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"},
        {1048576, "1.0 MiB"},
        {1024ull * 1024 * 1024, "1.0 GiB"},
        {5ull << 40, "5120.0 GiB"},
        {18446744073709551615ull, "17179869184.0 GiB"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(human_size(n), text) << n;
}

// Both platforms' rules on every platform: the build picks its own, the table checks both.
TEST(EntryNames, EachPlatformsRuleInOneTable) {
    struct Case {
        std::string name;
        bool linux_ok, windows_ok;
    };
    const Case cases[] = {
        {"cam.mp4", true, true},
        {"tk0123456789abcdefABCDEF", true, true},
        {"a b", true, true},
        {".hidden", true, true},
        {"\xC3\xA9", true, true},  // é
        {"CONSOLE.txt", true, true},
        {"COM0", true, true},
        {"COM10", true, true},
        {"xCON", true, true},
        {"", false, false},
        {".", false, false},
        {"..", false, false},
        {"../x", false, false},
        {"a/b", false, false},
        {"/", false, false},
        {"/etc", false, false},
        {std::string("a\0b", 3), false, false},
        // What Windows cannot hold, or would read as something else.
        {"a\\b", true, false},
        {"..\\x", true, false},
        {"C:", true, false},
        {"a:stream", true, false},
        {"notes?.txt", true, false},
        {"a<b", true, false},
        {"a>b", true, false},
        {"say \"hi\"", true, false},
        {"a|b", true, false},
        {"a*", true, false},
        {"tab\there", true, false},
        {"bell\x07", true, false},
        {"\x1F", true, false},
        {"clip.", true, false},
        {"...", true, false},
        {"clip ", true, false},
        {"CON", true, false},
        {"con", true, false},
        {"Nul.txt", true, false},
        {"aux.tar.gz", true, false},
        {"PRN ", true, false},
        {"COM1", true, false},
        {"com9.log", true, false},
        {"LPT5", true, false},
        {"lpt1 .txt", true, false},
        {"CONIN$", true, false},
        {"conout$", true, false},
        {"CONOUT$.log", true, false},
        {"Conin$ .txt", true, false},
        {"CONIN", true, true},
        {"CONOUT$x", true, true},
        {"xCONIN$", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_plain_entry_name(c.name, NameRules::Linux), c.linux_ok) << "Linux: " << c.name;
        EXPECT_EQ(is_plain_entry_name(c.name, NameRules::Windows), c.windows_ok) << "Windows: " << c.name;
        EXPECT_EQ(is_plain_entry_name(c.name), HOST_NAME_RULES == NameRules::Windows ? c.windows_ok : c.linux_ok);
    }
    // The temporary names never pass for a take id, so the take scan never counts them.
    EXPECT_NE(partial_take_folder_name("tk0123456789abcdefABCDEF").size(), 24u);
}

TEST(TemporaryNames, FitOneNameAndStayApart) {
    EXPECT_EQ(partial_file_name("cam.mp4"), ".cam.mp4.tarsk-partial");
    const std::string fits(240, 'a');
    EXPECT_EQ(partial_file_name(fits), "." + fits + ".tarsk-partial");
    std::string accented;
    while (accented.size() < 255) accented += "\xC3\xA9";
    accented.pop_back();  // 255 bytes ending in a cut character, as a worst case for the cut
    for (const std::string& name : {std::string(241, 'a'), std::string(255, 'a'), std::string(254, 'a') + "b", accented}) {
        const std::string partial = partial_file_name(name);
        EXPECT_LE(partial.size(), 255u) << name.size();
        EXPECT_EQ(partial.rfind(".tarsk-partial"), partial.size() - 14);
        EXPECT_NE(partial, partial_file_name(name + "x"));
    }
    EXPECT_NE(partial_file_name(std::string(255, 'a')), partial_file_name(std::string(254, 'a') + "b"));
}

// The Windows file times are tested in platform_windows_test.
#ifndef _WIN32
TEST(SetFileTimes, SetsModificationTimeAndZeroLeavesItAlone) {
    char tmpl[] = "/tmp/filetimes-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    fs::path file = dir / "f";
    std::ofstream(file) << "x";
    auto mtime = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + st.st_mtim.tv_nsec;
    };

    ASSERT_TRUE(set_file_times(file, 1714979289123456789ull, 1600000000000000000ull).ok());
    EXPECT_EQ(mtime(file), 1714979289123456789ull);
    ASSERT_TRUE(set_file_times(dir, 1000000000ull, 0).ok());  // folders too
    EXPECT_EQ(mtime(dir), 1000000000ull);
    ASSERT_TRUE(set_file_times(file, 0, 0).ok());
    EXPECT_EQ(mtime(file), 1714979289123456789ull);

    auto missing = set_file_times(dir / "missing", 1, 1);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    auto missing_zero = set_file_times(dir / "missing", 0, 0);  // the path is opened even with nothing to set
    ASSERT_FALSE(missing_zero.ok());
    EXPECT_EQ(missing_zero.error(), "No such file or directory (os error 2)");
    fs::remove_all(dir);
}
#endif

// The error of `status` is the system's: on Linux the errno text and code, on Windows the Win32
// code (wine words the messages differently from Windows, so only the code is compared there).
#ifdef _WIN32
#define EXPECT_OS_ERROR(status, linux_text, win_code) \
    EXPECT_THAT((status).error(), ::testing::EndsWith("(os error " #win_code ")"))
#else
#define EXPECT_OS_ERROR(status, linux_text, win_code) EXPECT_EQ((status).error(), linux_text)
#endif

// The local-file layer the pull writes through: its error texts are the system's.
TEST(LocalFileLayer, WritesRenamesAndReportsTheSystemsErrors) {
    namespace platform = tessolvane_core::platform;
    tarsk_test::TempTree t;
    const fs::path a = t / "a", b = t / "b";

    platform::LocalFile f;
    ASSERT_TRUE(f.create(a).ok());
    ASSERT_TRUE(f.write_all("hello", 5).ok());
    ASSERT_TRUE(f.close().ok());
    EXPECT_FALSE(f.is_open());
    ASSERT_TRUE(f.create(a).ok());  // truncates
    ASSERT_TRUE(f.write_all("hi", 2).ok());
    ASSERT_TRUE(f.close().ok());
    EXPECT_EQ(fs::file_size(a), 2u);

    t.file("b", "older");
    ASSERT_TRUE(platform::replace_file(a, b).ok());
    EXPECT_EQ(fs::file_size(b), 2u);
    EXPECT_FALSE(fs::exists(a));

    // Never over something that is there: a file or a folder (even an empty one).
    t.file("c", "mine");
    t.dir("empty");
    t.dir("work");
    EXPECT_OS_ERROR(platform::rename_no_replace(b, t / "c"), "File exists (os error 17)", 183);
    EXPECT_OS_ERROR(platform::rename_no_replace(t / "work", t / "empty"), "File exists (os error 17)", 183);
    EXPECT_TRUE(fs::exists(b));
    EXPECT_TRUE(fs::is_directory(t / "work"));
    ASSERT_TRUE(platform::rename_no_replace(t / "work", t / "done").ok());
    EXPECT_TRUE(fs::is_directory(t / "done"));

    EXPECT_OS_ERROR(platform::create_folders(t / "c" / "x"), "Not a directory (os error 20)", 183);
    EXPECT_OS_ERROR(platform::create_folders(t / "c"), "File exists (os error 17)", 183);
    ASSERT_TRUE(platform::create_folders(t / "x" / "y" / "z").ok());
    ASSERT_TRUE(platform::create_folders(t / "x" / "y" / "z").ok());
    EXPECT_OS_ERROR(platform::check_no_folder_at(t / "x"), "Is a directory (os error 21)", 5);
    EXPECT_TRUE(platform::check_no_folder_at(t / "c").ok());
    EXPECT_TRUE(platform::check_no_folder_at(t / "missing").ok());

    EXPECT_EQ(platform::create_folders(t / "x" / "y" / "z").ok(), true);
    EXPECT_OS_ERROR(platform::remove_empty_folder(t / "x" / "y"), "Directory not empty (os error 39)", 145);
    EXPECT_OS_ERROR(platform::remove_file(t / "missing"), "No such file or directory (os error 2)", 2);
    EXPECT_OS_ERROR(f.create(t / "x"), "Is a directory (os error 21)", 5);
}

// A temporary file is this writer's alone: a second writer never truncates it while it is held,
// and one left by a writer that is gone is emptied and taken over.
TEST(LocalFileLayer, ExclusiveTemporaryFilesAreNeverTruncatedUnderTheirWriter) {
    namespace platform = tessolvane_core::platform;
    tarsk_test::TempTree t;
    const fs::path p = t / ".cam.mp4.tarsk-partial";
    platform::LocalFile first;
    ASSERT_TRUE(first.create_exclusive(p).ok());
    ASSERT_TRUE(first.write_all("written by the first", 20).ok());
    platform::LocalFile second;
    auto refused = second.create_exclusive(p);
    ASSERT_FALSE(refused.ok());
    EXPECT_OS_ERROR(refused, "Device or resource busy (os error 16)", 32);
    EXPECT_EQ(fs::file_size(p), 20u);
    ASSERT_TRUE(first.close().ok());

    t.file(".stale.tarsk-partial", "left by a pull that is gone");
    ASSERT_TRUE(second.create_exclusive(t / ".stale.tarsk-partial").ok());
    EXPECT_EQ(fs::file_size(t / ".stale.tarsk-partial"), 0u);
    EXPECT_OS_ERROR(second.create_exclusive(t / "missing" / "x"), "No such file or directory (os error 2)", 3);
}

// The writer's ring: chunks of every size, wrapping round it many times, reach the file in order
// and unchanged; outcomes come back one per step, in order; after a failed step nothing new is
// made and the temporary copy is removed.
TEST(ChunkWriterRing, ChunksWrapAroundInOrderAndAFailureLeavesNothing) {
    using tessolvane_core::pull::ChunkWriter;
    using Kind = ChunkWriter::Outcome::Kind;
    tarsk_test::TempTree t;
    std::string expected;
    {
        ChunkWriter w;
        w.open(t / ".f.tarsk-partial");
        std::size_t steps = 1;
        // The writer stalls now and then, so the reads run a whole ring ahead of it.
        auto stall = [&] {
            w.run([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                return ChunkWriter::Outcome{};
            });
            ++steps;
        };
        std::uint32_t x = 7;
        for (int i = 0; expected.size() < 3 * ChunkWriter::kRingBytes; ++i) {
            x = x * 1664525u + 1013904223u;
            const std::size_t want = i % 5 == 0 ? ChunkWriter::kChunk : 1 + (x >> 8) % ChunkWriter::kChunk;
            char* buf = w.next_buffer(want);
            if (i % 16 == 0) stall();
            const std::size_t got = i % 3 == 0 ? want : want / 2 + 1;  // reads may come back short
            std::memset(buf, 'a' + i % 26, got);
            expected.append(got, static_cast<char>('a' + i % 26));
            w.write(static_cast<std::uint32_t>(got));
            ++steps;
        }
        // What follows the close comes once the file is flushed: its own outcome after the close's.
        w.close([&] { return tessolvane_core::platform::replace_file(t / ".f.tarsk-partial", t / "f").ok()
                                 ? ChunkWriter::Outcome{}
                                 : ChunkWriter::Outcome{Kind::Failed, "rename"}; });
        steps += 2;
        for (std::size_t i = 0; i < steps; ++i) {
            auto out = w.next_outcome(true);
            ASSERT_TRUE(out) << i;
            EXPECT_EQ(out->kind, Kind::Done) << i;
        }
        EXPECT_FALSE(w.next_outcome(true));
    }
    std::ifstream in(t / "f", std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == expected);

    ChunkWriter w;
    w.open(t / "missing" / ".g.tarsk-partial");  // fails: no such folder
    std::memset(w.next_buffer(10), 'x', 10);
    w.write(10);
    w.close();
    w.open(t / ".h.tarsk-partial");  // after the failure: not made
    w.run([] { return ChunkWriter::Outcome{Kind::Done, "never run"}; });
    const Kind kinds[] = {Kind::Failed, Kind::Skipped, Kind::Skipped, Kind::Skipped, Kind::Skipped};
    for (Kind k : kinds) EXPECT_EQ(w.next_outcome(true)->kind, k);
    EXPECT_FALSE(fs::exists(t / ".h.tarsk-partial"));
}

// A step held until release() (one that must wait for the pull's plan) does not hold back the
// moves of the files closed after it; a task behind it waits with it, and once released the held
// steps and that task run in their order. drain() releases what is still held once its callback
// has returned.
TEST(ChunkWriterHeld, LaterFilesGoOnWhileAHeldStepWaits) {
    using Kind = ChunkWriter::Outcome::Kind;
    tarsk_test::TempTree t;
    std::mutex m;
    std::vector<std::string> order;
    auto note = [&](std::string what) {
        return [&, what] {
            std::lock_guard<std::mutex> lock(m);
            order.push_back(what);
            return ChunkWriter::Outcome{};
        };
    };
    auto seen = [&] {
        std::lock_guard<std::mutex> lock(m);
        return order;
    };
    using Order = std::vector<std::string>;
    ChunkWriter w;
    auto file = [&](const std::string& name, bool held) {
        w.open(t / ("." + name));
        std::memcpy(w.next_buffer(4), "data", 4);
        w.write(4);
        w.close(note(name), held);
    };
    file("a", false);
    w.run(note("finish"), true, true);
    file("b", false);
    w.run(note("times"), true);
    file("c", true);
    file("d", false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen().size() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing held may follow
    EXPECT_EQ(seen(), (Order{"a", "b", "d"}));
    bool asked = false;
    w.drain([&] {
        asked = true;
        EXPECT_EQ(seen(), (Order{"a", "b", "d"}));
    });
    EXPECT_TRUE(asked);
    EXPECT_EQ(seen(), (Order{"a", "b", "d", "finish", "times", "c"}));
    for (int i = 0; i < 4 * 4 + 2; ++i) EXPECT_EQ(w.next_outcome(false)->kind, Kind::Done) << i;
    EXPECT_FALSE(w.next_outcome(false));
}
