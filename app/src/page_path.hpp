// Folder paths as the page sends them (UTF-8 text).
#pragma once

#include <filesystem>
#include <string>

namespace tarsk_app {

// The page's UTF-8 path text as a file-system path (on Windows decoded from UTF-8, not from the
// ANSI code page).
inline std::filesystem::path path_from_page(const std::string& text) {
#ifdef _WIN32
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
    return std::filesystem::path(text);
#endif
}

}  // namespace tarsk_app
