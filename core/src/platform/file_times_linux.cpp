#include "platform/file_times.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

namespace tessolvane_core::platform {

Status<std::string> set_file_times(const std::filesystem::path& path, std::uint64_t mtime_ns,
                                   std::uint64_t /*birthtime_ns: cannot be set on Linux*/) {
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;  // last access stays as it is
    if (mtime_ns == 0) {
        times[1].tv_sec = 0;
        times[1].tv_nsec = UTIME_OMIT;
        // With nothing to change, utimensat succeeds even for a missing path; the path must still
        // be there, as it must be when a time is set.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return err(os_error_text(errno));
    } else {
        times[1].tv_sec = static_cast<time_t>(mtime_ns / 1000000000ull);
        times[1].tv_nsec = static_cast<long>(mtime_ns % 1000000000ull);
    }
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return err(os_error_text(errno));
    return {};
}

}  // namespace tessolvane_core::platform
