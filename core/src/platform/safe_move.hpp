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

// Creates `dir` with every missing parent; an existing folder is fine. The error is the operating
// system's (on Windows the Win32 code, which the C runtime behind std::filesystem would lose).
std::error_code make_folders(const std::filesystem::path& dir);

}  // namespace tessolvane_core::platform
