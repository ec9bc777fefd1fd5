// The pull's local pieces: sizes for people, names from the phone, file times.
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pull.hpp"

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

TEST(EntryNames, OnlyOnePlainComponentPasses) {
    for (const char* ok : {"cam.mp4", "tk0123456789abcdefABCDEF", "...", "a b", ".hidden", "é"}) {
        EXPECT_TRUE(is_plain_entry_name(ok)) << ok;
    }
    for (const char* bad : {"", ".", "..", "../x", "a/b", "/", "/etc", "a\\b", "..\\x"}) {
        EXPECT_FALSE(is_plain_entry_name(bad)) << bad;
    }
    EXPECT_FALSE(is_plain_entry_name(std::string("a\0b", 3)));
    // The temporary names never pass for a take id, so the take scan never counts them.
    EXPECT_NE(partial_take_folder_name("tk0123456789abcdefABCDEF").size(), 24u);
}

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
