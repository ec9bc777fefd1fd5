// Whether two paths name one file, as the file system itself decides it: on Windows two names
// that differ only in letter case (or a short and a long name) are one file, and only the volume
// and the file's index on it tell that reliably.
#pragma once

#include <filesystem>
#include <optional>

namespace tessolvane_core::platform {

// True when both paths lead (following links) to the same file: the same volume serial number and
// file index on Windows, the same device and inode on Linux. Nothing when either path cannot be
// examined (it does not exist, or the system refuses to say).
std::optional<bool> same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tessolvane_core::platform
