/*
 * Finds takes from folder and file names one level under Raw, without opening any file.
 */
#include "pull_takes.hpp"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace tessolvane_core::pull {

// The size test comes first, so the index reads stay in bounds; after "tk" come 22 ASCII letters
// or digits, whatever the locale.
bool is_take_id(const std::string& text) {
    if (text.size() != 24 || text[0] != 't' || text[1] != 'k') return false;
    return std::all_of(text.begin() + 2, text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

std::vector<PresentTake> scan_local_takes_for_pull(const std::string& library) {
    static const char* const kFixedNames[] = {"cam.mp4",        "comp.mp4",     "depth.mp4", "tracking.json",
                                              "meta.json",      "matte.mp4",    "background.mp4",
                                              "depthraw.l16",   "thumb.jpg",    "scene.usda"};
    std::vector<PresentTake> out;
    std::error_code ec;
    fs::path raw = fs::path(std::u8string(library.begin(), library.end())) / "Raw";
    // A missing Raw gives an empty list. The checks below share ec, but increment resets it before
    // the loop tests it again.
    for (fs::directory_iterator it(raw, ec), end; !ec && it != end; it.increment(ec)) {
        auto u8 = it->path().filename().u8string();
        std::string name(u8.begin(), u8.end());
        if (!is_take_id(name) || !fs::is_directory(it->path(), ec)) continue;
        for (const char* f : kFixedNames) {
            if (fs::is_regular_file(it->path() / f, ec)) {
                out.push_back({name});
                // One artifact is enough; stopping here lists the take once.
                break;
            }
        }
    }
    // Directory order is unspecified, so sorting keeps results repeatable.
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.take_id < b.take_id; });
    return out;
}

}  // namespace tessolvane_core::pull
