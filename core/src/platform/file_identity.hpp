// Whether two paths name one file, as the file system itself decides it: on Windows two names
// that differ only in letter case (or a short and a long name) are one file, and only the volume
// and the file's index on it tell that reliably.
#pragma once

#include <filesystem>
#include <optional>
#include <span>

namespace tessolvane_core::platform {

// True when both paths lead (following links) to the same file: the same volume serial number and
// file id on Windows, the same device and inode on Linux. Nothing when either path cannot be
// examined (it does not exist, or the system refuses to say). On Windows a file system without
// file ids gives none (see is_file_id); same_file_by_path then answers.
std::optional<bool> same_file(const std::filesystem::path& a, const std::filesystem::path& b);

#ifdef _WIN32
// Whether two paths name one file as far as their paths tell: the paths the system reaches the two
// opened files by (links followed, short names made long, else the full paths as given), compared
// as the file system compares names (ordinal, ignoring case). Two hard links of one file count
// as two. Nothing when either path cannot be opened.
std::optional<bool> same_file_by_path(const std::filesystem::path& a, const std::filesystem::path& b);
#endif

// Whether a Windows file id, in the width the system gave it (8 bytes of the file index, 16 of
// FileIdInfo), identifies a file: a file system without ids gives all zeros or all ones there,
// which stand for "no id".
bool is_file_id(std::span<const unsigned char> id);

}  // namespace tessolvane_core::platform
