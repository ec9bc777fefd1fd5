// A file that the system refuses to remove while the guard lives, as a file in use or a read-only
// file is on Windows: the move's decisions after a copy whose source stayed can then be tested.
// - Windows (and wine): the read-only attribute, which makes DeleteFile fail with access denied.
// - Linux: a folder without write permission, or, for root (who may remove anything there), the
//   immutable attribute where the file system has one.
// `pinned()` says whether it worked; a test skips when it did not.
#pragma once

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace tarsk_test {

class PinnedFile {
public:
    explicit PinnedFile(std::filesystem::path file) : file_(std::move(file)) {
#ifdef _WIN32
        pinned_ = SetFileAttributesW(file_.c_str(), FILE_ATTRIBUTE_READONLY) != 0;
#else
        if (::geteuid() != 0) {
            std::error_code ec;
            std::filesystem::permissions(file_.parent_path(), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::remove, ec);
            pinned_ = !ec;
        } else {
            pinned_ = set_immutable(true);
        }
#endif
    }
    ~PinnedFile() { release(); }
    PinnedFile(const PinnedFile&) = delete;
    PinnedFile& operator=(const PinnedFile&) = delete;

    bool pinned() const { return pinned_; }

    void release() {
        if (!pinned_) return;
        pinned_ = false;
#ifdef _WIN32
        SetFileAttributesW(file_.c_str(), FILE_ATTRIBUTE_NORMAL);
#else
        if (::geteuid() != 0) {
            std::error_code ec;
            std::filesystem::permissions(file_.parent_path(), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add, ec);
        } else {
            set_immutable(false);
        }
#endif
    }

private:
#ifndef _WIN32
    bool set_immutable(bool on) const {
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }
#endif

    std::filesystem::path file_;
    bool pinned_ = false;
};

}  // namespace tarsk_test
