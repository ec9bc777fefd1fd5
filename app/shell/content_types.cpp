/*
 * A path's type is found by cutting out its last extension, lowercasing it and searching one
 * table, whose flags say whether a row counts for the page, for local media or for both.
 */
#include "content_types.hpp"

#include <algorithm>
#include <cctype>

namespace tarsk_shell {

namespace {

struct TypeRow {
    const char* extension;
    const char* type;
    bool page;
    bool media;
};

// Extensions must be written in lower case here, because only the path's side is lowercased before
// the comparison.
constexpr TypeRow kTypes[] = {
    {"html", "text/html", true, false},
    {"htm", "text/html", true, false},
    {"js", "text/javascript", true, false},
    {"mjs", "text/javascript", true, false},
    {"css", "text/css", true, false},
    {"svg", "image/svg+xml", true, false},
    {"woff", "application/font-woff", true, false},
    {"woff2", "application/font-woff", true, false},
    {"map", "application/json", true, false},
    {"ico", "image/x-icon", true, false},
    {"wasm", "application/wasm", true, false},
    {"json", "application/json", true, true},
    {"txt", "text/plain", true, true},
    {"png", "image/png", true, true},
    {"jpg", "image/jpeg", true, true},
    {"jpeg", "image/jpeg", true, true},
    {"webp", "image/webp", true, true},
    {"mp4", "video/mp4", true, true},
    {"m4v", "video/mp4", false, true},
    {"mov", "video/quicktime", false, true},
    {"heic", "image/heic", false, true},
    {"gif", "image/gif", false, true},
    {"usdz", "model/vnd.usdz+zip", false, true},
    {"m4a", "audio/mp4", false, true},
    {"wav", "audio/wav", false, true},
};

}  // namespace

std::string content_type_of(Served served, std::string_view path) {
    const auto dot = path.rfind('.');
    const auto slash = path.find_last_of("/\\");
    // A dot before the last separator belongs to a folder name: in "a.b/c" the dot is at 1 and the
    // slash at 3, so there is no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    std::string ext(path.substr(dot + 1));
    // The unsigned char parameter matters, as tolower is undefined for negative char values.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& row : kTypes) {
        // "clip.MOV" gives video/quicktime for Media, but for Page the row is passed over and the
        // default is returned.
        if (ext == row.extension && (served == Served::Page ? row.page : row.media)) return row.type;
    }
    return "application/octet-stream";
}

}  // namespace tarsk_shell
