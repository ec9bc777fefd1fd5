// The library scan over junctions, which Windows users make to put a library's folders on other
// drives: a junction is followed like a folder, and one that leads back to a folder on the walk's
// path ends there instead of walking forever. Through the public scan functions only.
//
// Wine 8 can make no junction (FSCTL_SET_REPARSE_POINT fails with ERROR_INVALID_PARAMETER, and
// CreateSymbolicLink is a stub): there a host symbolic link stands in, which wine shows as Windows
// shows a junction, a folder with the reparse-point attribute.
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "takes_local.hpp"
#include "temp_tree.hpp"
#include "wine_host.hpp"

namespace fs = std::filesystem;
using namespace tessolvane_core::takes_local;
using tarsk_test::TempTree;

namespace {

const std::string ID = "tk0123456789abcdefABCDEF";
const std::string ID2 = "tk0123456789abcdefABCDEG";
const std::string ID3 = "tkzzzzzzzzzzzzzzzzzzzzzz";

// A junction at `link` (a new folder) to the folder `target`, by its mount-point reparse data.
bool make_junction(const fs::path& link, const fs::path& target) {
    if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
    const std::wstring substitute = L"\\??\\" + target.wstring();
    const std::wstring print = target.wstring();
    const auto sub_bytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    const auto print_bytes = static_cast<WORD>(print.size() * sizeof(wchar_t));
    // Tag, data length, reserved; then the mount point's offsets and lengths, then both names,
    // each ending with a NUL.
    const WORD data_bytes = static_cast<WORD>(8 + sub_bytes + 2 + print_bytes + 2);
    std::vector<BYTE> buf(8 + data_bytes, 0);
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    const WORD header[] = {data_bytes, 0, 0, sub_bytes, static_cast<WORD>(sub_bytes + 2), print_bytes};
    std::memcpy(buf.data(), &tag, 4);
    std::memcpy(buf.data() + 4, header, sizeof header);
    std::memcpy(buf.data() + 16, substitute.data(), sub_bytes);
    std::memcpy(buf.data() + 16 + sub_bytes + 2, print.data(), print_bytes);

    const HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD returned = 0;
    const bool ok = h != INVALID_HANDLE_VALUE &&
                    DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr,
                                    0, &returned, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!ok) RemoveDirectoryW(link.c_str());
    return ok;
}

// A junction, or under wine a host symbolic link in its place; removed (the link only) at the end.
class FolderJunction {
public:
    FolderJunction(fs::path link, const fs::path& target) : link_(std::move(link)) {
        if (make_junction(link_, target)) {
            kind_ = Kind::junction;
        } else if (tarsk_test::wine::host_symlink(target, link_)) {
            kind_ = Kind::host_link;
        }
    }
    ~FolderJunction() {
        if (kind_ == Kind::junction) RemoveDirectoryW(link_.c_str());
        if (kind_ == Kind::host_link) tarsk_test::wine::host_remove_link(link_);
    }
    FolderJunction(const FolderJunction&) = delete;
    FolderJunction& operator=(const FolderJunction&) = delete;

    bool made() const { return kind_ != Kind::none; }

private:
    enum class Kind { none, junction, host_link };
    fs::path link_;
    Kind kind_ = Kind::none;
};

}  // namespace

TEST(LibraryJunctions, AreFollowedAndCyclesThroughThemEnd) {
    TempTree t;
    const auto cam = t.file("Takes/A/a_" + ID + "_cam.mp4");
    t.dir("Takes/A/deep");
    t.dir("Takes/B");
    t.file("Shelf/s_" + ID2 + "_thumb.jpg");
    t.file("Elsewhere/" + ID3 + "/cam.mp4");
    t.dir("Raw");
    // Declared after the tree, so removed before it: the tree's removal must not walk into them.
    const FolderJunction links[] = {
        {t / "Takes/A/up", t / "Takes"},        // back to the walk's start
        {t / "Takes/A/self", t / "Takes/A"},    // to its own folder
        {t / "Takes/A/deep/loop", t / "Takes/A"},  // to A from below it
        {t / "Takes/B/shelf", t / "Shelf"},     // to a folder outside Takes: followed
        {t / "Raw" / ID3, t / "Elsewhere" / ID3},  // a take folder elsewhere
    };
    for (const auto& l : links) {
        if (!l.made()) GTEST_SKIP() << "neither a junction nor (under wine) a host symbolic link could be made";
    }

    const auto takes = scan_local_takes(t.root());
    ASSERT_EQ(takes.size(), 3u);
    EXPECT_EQ(takes[0].take_id, ID);
    EXPECT_EQ(takes[0].files.at("cam"), cam);
    EXPECT_EQ(takes[1].take_id, ID2);
    EXPECT_EQ(takes[1].files.at("thumb"), t / "Takes/B/shelf" / ("s_" + ID2 + "_thumb.jpg"));
    EXPECT_EQ(takes[2].take_id, ID3);
    EXPECT_EQ(takes[2].files.at("cam"), t / "Raw" / ID3 / "cam.mp4");
    const auto timed = scan_local_takes_timed(t.root(), MAX_SCAN_THREADS);
    ASSERT_EQ(timed.size(), 3u);
    for (std::size_t i = 0; i < timed.size(); ++i) EXPECT_EQ(timed[i].take_id, takes[i].take_id);

    // a_cam once (up, self and deep/loop end where they lead back), the shelf's thumb, Raw's cam.
    EXPECT_EQ(collect_local_artifacts(t.root()).size(), 3u);

    const std::vector<DirEntry> expected{
        {"A", 0, true},     {"deep", 1, true},  {"loop", 2, true}, {"self", 1, true},
        {"up", 1, true},    {"a_" + ID + "_cam.mp4", 1, false},    {"B", 0, true},
        {"shelf", 1, true}, {"s_" + ID2 + "_thumb.jpg", 2, false},
    };
    EXPECT_EQ(list_tree(t / "Takes"), expected);
}
