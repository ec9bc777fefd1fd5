#include "platform/creation_time.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace tessolvane_core::platform {

namespace {

std::chrono::system_clock::time_point from_parts(long long seconds, long long nanoseconds) {
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds * 1s + nanoseconds * 1ns));
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> file_creation_time(const std::filesystem::path& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &sx) == 0) {
        if (sx.stx_mask & STATX_BTIME) return from_parts(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
        if (sx.stx_mask & STATX_MTIME) return from_parts(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
        return std::nullopt;
    }
    if (errno != ENOSYS) return std::nullopt;
    // A kernel (or a sandbox) without statx: plain stat has no birth time.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return from_parts(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace tessolvane_core::platform
