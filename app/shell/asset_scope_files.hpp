// What the asset scope asks of the file system, written once per platform
// (asset_scope_linux.cpp, asset_scope_windows.cpp); the rules themselves are asset_scope.cpp's.
#pragma once

#include <string>

#include "asset_scope.hpp"

namespace tarsk_shell::scope_files {

// Where a normalized path really leads, with symbolic links (and on Windows junctions) followed,
// in the scope's normalized form.
struct RealPath {
    enum class Kind {
        Found,
        Missing,  // nothing there (or a file where a folder is named)
        Refused,  // cannot be looked at or written in the scope's form: never served
    };
    Kind kind = Kind::Refused;
    std::string path;  // when Found
};
RealPath real_path(const std::string& normalized);

// Whether the real path names a regular file (not a folder or a device).
bool is_regular_file(const std::string& real);

}  // namespace tarsk_shell::scope_files
