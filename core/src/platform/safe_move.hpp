// Moving a file that may be the user's only copy: never replaces an existing target and never
// leaves the file missing from both places.
#pragma once

#include <filesystem>
#include <system_error>

namespace tessolvane_core::platform {

// Moves the regular file `from` to `to`, whose parent folder exists.
// - Within one file system the move is a rename that fails with `file_exists` when `to` exists.
// - Across file systems the file is copied to a new `to` (created exclusively), flushed to disk,
//   its size checked against the source, and only then is the source removed. Any failure removes
//   the partial copy and leaves the source as it was; a source that cannot be removed after the
//   copy also leaves everything as it was (the copy is removed again).
// Returns the operating-system error on failure; `to` is never replaced.
std::error_code move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tessolvane_core::platform
