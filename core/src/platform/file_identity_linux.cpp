/*
 * Compares device and inode number from stat on both paths, so links are followed and two hard
 * links of one file match.
 */
#include "platform/file_identity.hpp"

#include <sys/stat.h>

namespace tessolvane_core::platform {

std::optional<bool> same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat sa {};
    struct stat sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return std::nullopt;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace tessolvane_core::platform
