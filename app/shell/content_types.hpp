// The media types the shell names for what it serves, by file extension: one table for the
// page's own files and for local media. Each set knows only its own extensions (a local .html
// file is not served as a page, a page has no .mov).
#pragma once

#include <string>
#include <string_view>

namespace tarsk_shell {

enum class Served { Page, Media };

// The type for `path` by its extension (any letter case), or application/octet-stream.
std::string content_type_of(Served served, std::string_view path);

}  // namespace tarsk_shell
