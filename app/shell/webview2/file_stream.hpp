// A read-only IStream over one byte range of a file, read on demand: the web view pulls a media
// answer through it piece by piece, so a large video is never held in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <objidl.h>

namespace tarsk_shell {

// Opens `path` (UTF-8) for reading; nothing (nullptr) when it cannot be opened. The stream
// yields bytes [start, start + length) of the file as its whole content; a file that shrinks
// meanwhile ends the stream early.
IStream* open_file_range_stream(const std::string& path, std::uint64_t start, std::uint64_t length);

// The size of a file on disk, or nothing when it cannot be opened or is no disk file.
std::optional<std::uint64_t> disk_file_size(const std::string& path);

}  // namespace tarsk_shell
