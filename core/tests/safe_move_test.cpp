// Moving the user's files: never replacing a target, and moves across file systems.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/safe_move.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
using tessolvane_core::platform::move_file_no_replace;

namespace {

// A file that cannot be opened reads as an empty string, not as an error, so a comparison with
// non-empty text also shows that the file exists.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
void write_file(const fs::path& p, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the caller moves the file.
    std::ofstream(p, std::ios::binary) << text;
}

// Another file system than the temp folder, when the machine has one we may write to.
std::optional<fs::path> other_fs_dir(const fs::path& than) {
    struct stat a {};
    struct stat b {};
    if (::stat(than.c_str(), &a) != 0) return std::nullopt;
    for (const char* cand : {"/dev/shm", "/run/user", "/var/tmp"}) {
        // A different st_dev means a different file system, where a plain rename fails and the
        // move has to copy. The first candidate that exists, differs and is writable is taken.
        if (::stat(cand, &b) == 0 && b.st_dev != a.st_dev && ::access(cand, W_OK) == 0) return fs::path(cand);
    }
    return std::nullopt;
}

}  // namespace

TEST(SafeMove, RenamesWithinOneFileSystem) {
    tarsk_test::TempTree d;
    write_file(d / "a.mp4", "recording");
    // The result is an error code, which converts to true on failure: EXPECT_FALSE here means the
    // move succeeded.
    EXPECT_FALSE(move_file_no_replace(d / "a.mp4", d / "b.mp4"));
    EXPECT_FALSE(fs::exists(d / "a.mp4"));
    EXPECT_EQ(read_all(d / "b.mp4"), "recording");
}

TEST(SafeMove, NeverReplacesAnExistingTarget) {
    tarsk_test::TempTree d;
    write_file(d / "a.mp4", "new take");
    write_file(d / "b.mp4", "only copy of another take");
    auto ec = move_file_no_replace(d / "a.mp4", d / "b.mp4");
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_EQ(read_all(d / "a.mp4"), "new take");
    EXPECT_EQ(read_all(d / "b.mp4"), "only copy of another take");
}

TEST(SafeMove, MissingSourceFailsAndCreatesNothing) {
    tarsk_test::TempTree d;
    auto ec = move_file_no_replace(d / "nope", d / "t");
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(d / "t"));
}

TEST(SafeMove, AcrossFileSystemsCopiesThenRemoves) {
    tarsk_test::TempTree src;
    const fs::path& src_dir = src.root();
    auto other = other_fs_dir(src_dir);
    if (!other) GTEST_SKIP() << "no second writable file system";
    tarsk_test::TempTree dst(*other);
    const fs::path& dst_dir = dst.root();

    std::string big(300000, '\0');
    // Byte i is the low eight bits of i * 31 + 7: 7, 38, 69 and so on. As 31 is odd, every 256
    // bytes in a row hold each byte value once, zeros and line ends included, so a copy that
    // treated the data as text would show.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
    write_file(src_dir / "cam.mp4", big);
    // Two days back, so a copy left with its own fresh time cannot pass for one that kept the
    // source's.
    fs::last_write_time(src_dir / "cam.mp4", fs::file_time_type::clock::now() - std::chrono::hours(48));
    // Read back, since the file system may store the time more coarsely than it was set.
    auto mtime = fs::last_write_time(src_dir / "cam.mp4");

    EXPECT_FALSE(move_file_no_replace(src_dir / "cam.mp4", dst_dir / "cam.mp4"));
    EXPECT_FALSE(fs::exists(src_dir / "cam.mp4"));
    EXPECT_EQ(read_all(dst_dir / "cam.mp4"), big);
    EXPECT_EQ(fs::last_write_time(dst_dir / "cam.mp4"), mtime);

    // Across file systems too, an existing target stays and so does the source.
    write_file(src_dir / "b.mp4", "source");
    write_file(dst_dir / "b.mp4", "target");
    EXPECT_EQ(move_file_no_replace(src_dir / "b.mp4", dst_dir / "b.mp4"), std::errc::file_exists);
    EXPECT_EQ(read_all(src_dir / "b.mp4"), "source");
    EXPECT_EQ(read_all(dst_dir / "b.mp4"), "target");

    // A source that cannot be removed after the copy: the copy goes again, the source stays.
    if (::geteuid() != 0) {
        auto locked = src_dir / "locked";
        fs::create_directories(locked);
        write_file(locked / "c.mp4", "keep me");
        // Without write permission on the folder, the file can still be read and copied, but its
        // name cannot be removed.
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        auto ec = move_file_no_replace(locked / "c.mp4", dst_dir / "c.mp4");
        fs::permissions(locked, fs::perms::owner_all);
        EXPECT_EQ(ec, std::errc::permission_denied);
        EXPECT_EQ(read_all(locked / "c.mp4"), "keep me");
        EXPECT_FALSE(fs::exists(dst_dir / "c.mp4"));
    }
}
