#include "platform/creation_time.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

namespace tessolvane_core::platform {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint from_parts(long long seconds, long long nanoseconds) {
    using namespace std::chrono;
    return TimePoint(duration_cast<system_clock::duration>(seconds * 1s + nanoseconds * 1ns));
}

// The creation time of `name` relative to the folder `dir_fd` (AT_FDCWD: the working folder).
std::optional<TimePoint> creation_time_at(int dir_fd, const char* name) {
    struct statx sx {};
    if (::statx(dir_fd, name, AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &sx) == 0) {
        // Linux cannot set a birth time, so a copied file (a pull from the phone) is born when it
        // was copied and carries its original time only as its modification time: the earlier
        // of the two is when the contents came to be.
        std::optional<TimePoint> birth, modified;
        if (sx.stx_mask & STATX_BTIME) birth = from_parts(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
        if (sx.stx_mask & STATX_MTIME) modified = from_parts(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
        if (birth && modified) return std::min(*birth, *modified);
        return birth ? birth : modified;
    }
    if (errno != ENOSYS) return std::nullopt;
    // A kernel (or a sandbox) without statx: plain stat has no birth time.
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, 0) != 0) return std::nullopt;
    return from_parts(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Where the folder part of `path` ends (just after its last "/"), or 0 when the path has no folder
// part that can be opened on its own.
std::size_t folder_prefix_size(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) return 0;
    return slash + 1;
}

}  // namespace

std::optional<TimePoint> file_creation_time(const std::filesystem::path& path) {
    return creation_time_at(AT_FDCWD, path.c_str());
}

std::optional<TimePoint> file_creation_time_at(int dir_fd, const char* name) { return creation_time_at(dir_fd, name); }

std::vector<std::optional<TimePoint>> file_creation_times(const std::vector<const std::filesystem::path*>& paths) {
    std::vector<std::optional<TimePoint>> out(paths.size());
    std::size_t i = 0;
    while (i < paths.size()) {
        // A run of paths in one folder: open the folder once (following links, as the lookup of
        // each whole path would) and look each file up by its name inside it.
        const std::string& first = paths[i]->native();
        const std::size_t prefix = folder_prefix_size(first);
        std::size_t end = i + 1;
        while (prefix > 0 && end < paths.size()) {
            const std::string& p = paths[end]->native();
            if (folder_prefix_size(p) != prefix || p.compare(0, prefix, first, 0, prefix) != 0) break;
            ++end;
        }
        if (end - i == 1) {
            out[i] = creation_time_at(AT_FDCWD, first.c_str());
            ++i;
            continue;
        }
        const std::string folder = first.substr(0, prefix);
        const int dir_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        for (; i < end; ++i) {
            const std::string& p = paths[i]->native();
            out[i] = dir_fd >= 0 ? creation_time_at(dir_fd, p.c_str() + prefix) : creation_time_at(AT_FDCWD, p.c_str());
        }
        if (dir_fd >= 0) ::close(dir_fd);
    }
    return out;
}

}  // namespace tessolvane_core::platform
