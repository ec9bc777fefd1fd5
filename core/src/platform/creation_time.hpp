// A file's creation time, read from the file system (following symbolic links).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

namespace tessolvane_core::platform {

// The creation time of the file at `path`, following symbolic links, or nothing when its
// metadata cannot be read. The point may lie before the Unix epoch.
//
// Linux: the earlier of the birth time and the last modification time. Linux cannot set a birth
// time, so a file copied with its original times (as the pull does) is "born" at the copy and
// keeps its original time as its modification time; file systems that record no birth time give
// the modification time alone.
// Windows reads the creation time of the file's handle.
std::optional<std::chrono::system_clock::time_point> file_creation_time(const std::filesystem::path& path);

#ifndef _WIN32
// file_creation_time of the entry `name` of the folder open as `dir_fd` (a lookup of one name
// rather than of a whole path).
std::optional<std::chrono::system_clock::time_point> file_creation_time_at(int dir_fd, const char* name);
#endif

// file_creation_time of each path, in order. Files that share a folder cost one lookup of the
// folder between them rather than one per file.
std::vector<std::optional<std::chrono::system_clock::time_point>> file_creation_times(
    const std::vector<const std::filesystem::path*>& paths);

}  // namespace tessolvane_core::platform
