// Renames into place while another program holds the file open without delete sharing, as a
// virus scanner, the search indexer or a thumbnailer does with a freshly written video for a
// moment: the rename waits for the handle to close instead of failing. (A folder whose child is
// open refuses its rename on Windows, but not under wine: rename_retry_test follows that case.)
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common.hpp"
#include "platform/local_file.hpp"
#include "platform/safe_move.hpp"
#include "platform/win32.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
using namespace tessolvane_core;
using namespace tessolvane_core::platform;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(RenameIntoPlace, WaitsForAHandleWithoutDeleteSharingToClose) {
    struct Case {
        const char* what;
        std::function<bool(const fs::path&, const fs::path&)> rename;
        bool target_exists;
    };
    const Case cases[] = {
        {"replace_file (a pulled file into place)", [](auto& a, auto& b) { return replace_file(a, b).ok(); }, true},
        {"rename_no_replace (a take folder's file or folder into place)",
         [](auto& a, auto& b) { return rename_no_replace(a, b).ok(); }, false},
        {"move_file (organize)", [](auto& a, auto& b) { return move_file(a, b).moved(); }, false},
    };
    for (const auto& c : cases) {
        tarsk_test::TempTree tree;
        const fs::path from = tree.file("fresh.mp4", "video bytes");
        const fs::path to = tree.root() / "final.mp4";
        if (c.target_exists) tree.file("final.mp4", "older");
        // The scanner's handle: reading, with read and write sharing but not delete.
        win32::UniqueHandle scanner(CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(scanner) << c.what;
        // While it is open the system refuses the rename.
        ASSERT_FALSE(MoveFileExW(from.c_str(), (tree.root() / "probe.mp4").c_str(), 0)) << c.what;
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << c.what;

        std::thread closer([&scanner] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            scanner.reset();
        });
        const bool renamed = c.rename(from, to);
        closer.join();
        EXPECT_TRUE(renamed) << c.what;
        EXPECT_FALSE(fs::exists(from)) << c.what;
        EXPECT_EQ(read_all(to), "video bytes") << c.what;
    }
}
