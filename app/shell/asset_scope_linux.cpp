// The asset scope's file-system side on Linux: realpath(3) and stat(2).
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <sys/stat.h>

#include "asset_scope_files.hpp"

namespace tarsk_shell {

PathStyle native_path_style() { return PathStyle::Posix; }

namespace scope_files {

// realpath needs the whole path to exist and a buffer of PATH_MAX bytes. Failures other than a
// missing name, such as denied access or a loop of links, count as Refused.
RealPath real_path(const std::string& normalized) {
    char buf[PATH_MAX];
    if (::realpath(normalized.c_str(), buf) == nullptr) {
        const bool missing = errno == ENOENT || errno == ENOTDIR;
        return {missing ? RealPath::Kind::Missing : RealPath::Kind::Refused, {}};
    }
    return {RealPath::Kind::Found, std::string(buf)};
}

bool is_regular_file(const std::string& real) {
    struct stat st {};
    // A failing stat gives false, so a file that has vanished since it was resolved is not
    // regular.
    return ::stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace scope_files
}  // namespace tarsk_shell
