// Setting a local file's or folder's modification and creation times.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common.hpp"

namespace tessolvane_core::platform {

// Times are nanoseconds since the Unix epoch; 0 leaves that time unchanged. The error is the
// operating system's, as "<message> (os error <code>)". Linux has no way to set a creation
// time, so there only the modification time is set.
Status<std::string> set_file_times(const std::filesystem::path& path, std::uint64_t mtime_ns,
                                   std::uint64_t birthtime_ns);

}  // namespace tessolvane_core::platform
