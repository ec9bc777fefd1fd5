#include "platform/safe_move.hpp"

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessolvane_core::platform {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the close error (write-back errors can surface here).
    int close() {
        int r = ::close(fd_);
        fd_ = -1;
        return r == 0 ? 0 : errno;
    }

private:
    int fd_;
};

int fsync_dir(const fs::path& dir) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() < 0) return errno;
    return ::fsync(d.get()) == 0 ? 0 : errno;
}

// Copies src into a newly created dst; returns 0 or the errno of the first failure. dst is
// removed again on failure.
int copy_exclusive(const fs::path& from, const fs::path& to) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return errno;
    struct stat src {};
    if (::fstat(in.get(), &src) != 0) return errno;
    if (!S_ISREG(src.st_mode)) return EINVAL;

    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, src.st_mode & 07777));
    if (out.get() < 0) return errno;  // EEXIST when the target is there: nothing was created

    auto fail = [&](int e) {
        out.close();
        ::unlink(to.c_str());
        return e;
    };
    std::vector<char> buf(1 << 16);
    off_t copied = 0;
    for (;;) {
        ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = ::write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(errno);
            }
            done += w;
        }
        copied += n;
    }
    // Keep the file times: the library orders takes by them.
    const struct timespec times[2] = {src.st_atim, src.st_mtim};
    ::futimens(out.get(), times);
    if (::fsync(out.get()) != 0) return fail(errno);
    struct stat dst {};
    if (::fstat(out.get(), &dst) != 0) return fail(errno);
    if (dst.st_size != src.st_size || copied != src.st_size) return fail(EIO);
    if (int e = out.close(); e != 0) {
        ::unlink(to.c_str());
        return e;
    }
    if (int e = fsync_dir(to.parent_path().empty() ? fs::path(".") : to.parent_path()); e != 0) {
        ::unlink(to.c_str());
        return e;
    }
    return 0;
}

std::error_code move_across(const fs::path& from, const fs::path& to) {
    if (int e = copy_exclusive(from, to); e != 0) return errno_code(e);
    if (::unlink(from.c_str()) != 0) {
        int e = errno;
        ::unlink(to.c_str());  // our own copy; the source is still complete
        return errno_code(e);
    }
    return {};
}

}  // namespace

std::error_code move_file_no_replace(const fs::path& from, const fs::path& to, RefusedFolders* /*refused*/) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int e = errno;
    if (e == EXDEV) return move_across(from, to);
    if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return errno_code(e);

    // The file system cannot rename without replacing: a hard link fails when the target exists.
    if (::link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) != 0) {
            int u = errno;
            ::unlink(to.c_str());
            return errno_code(u);
        }
        return {};
    }
    e = errno;
    if (e == EXDEV) return move_across(from, to);
    if (e == EEXIST) return errno_code(e);
    // No hard links either (FAT and the like): copy under an exclusive create, then remove.
    return move_across(from, to);
}

}  // namespace tessolvane_core::platform
