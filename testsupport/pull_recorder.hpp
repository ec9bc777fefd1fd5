// Helpers of the pull's tests on every platform: what a pull logged and reported, file contents
// that show a misplaced byte, and the pull's temporary names left in a library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common.hpp"
#include "temp_tree.hpp"

namespace tarsk_test {

// Every log line and progress report of one pull.
struct PullRecorder {
    std::vector<std::string> lines;
    std::vector<tessolvane_core::PullProgressReport> reports;
    tessolvane_core::LogFn log() {
        return [this](std::string l) { lines.push_back(std::move(l)); };
    }
    tessolvane_core::PullProgressFn progress() {
        return [this](const tessolvane_core::PullProgressReport& r) { reports.push_back(r); };
    }
};

// `size` bytes of a pseudo-random sequence picked by `seed`.
inline std::string byte_pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Every path below `root` that is one of the pull's temporary names.
inline std::vector<std::string> pull_leftovers(const std::filesystem::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); ++it) {
        if (u8text(it->path().filename()).find(".tarsk-") != std::string::npos) out.push_back(u8text(it->path()));
    }
    return out;
}

}  // namespace tarsk_test
