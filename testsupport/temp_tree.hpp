// A temporary folder for file-system tests, removed with everything below it when the owner goes
// (also when a failed assertion ends the test early).
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tarsk_test {

// A path from UTF-8 text. On Windows a narrow string names a path in the ANSI code page, so
// UTF-8 goes through char8_t there.
inline std::filesystem::path u8path(std::string_view utf8) {
#ifdef _WIN32
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#else
    return std::filesystem::path(utf8);
#endif
}

// The whole content of a file (empty when it cannot be read).
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A path as the program shows it: UTF-8, with the platform's separators.
inline std::string u8text(std::filesystem::path p) {
    p.make_preferred();
    const auto u = p.u8string();
    return std::string(u.begin(), u.end());
}

// A file name part that is not valid UTF-8 on Linux, and how the program shows it (U+FFFD). Windows
// names are UTF-16 and cannot hold such bytes: a plain non-ASCII letter stands in there.
#ifdef _WIN32
inline const std::string kOddName = "\xC3\xBF";
inline const std::string kOddNameShown = "\xC3\xBF";
#else
inline const std::string kOddName = "\xff";
inline const std::string kOddNameShown = "\xEF\xBF\xBD";
#endif

class TempTree {
public:
    TempTree() : TempTree(std::filesystem::temp_directory_path()) {}
    // A folder of its own inside `base` (another file system than the temporary folder's, say).
    explicit TempTree(const std::filesystem::path& base) {
        std::random_device rd;
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto candidate = base / ("tarsk-test-" + std::to_string(rd()) + std::to_string(rd()));
            if (std::filesystem::create_directory(candidate)) {
                root_ = candidate;
                return;
            }
        }
        throw std::runtime_error("cannot create a temporary folder");
    }
    ~TempTree() {
        std::error_code ec;
        // Folders a test made unreadable must be readable again to be removed.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 root_, std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code ignored;
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ignored);
        }
        std::filesystem::remove_all(root_, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return root_ / rel; }

    // Writes a file (making its folders) and returns its path.
    std::filesystem::path file(const std::filesystem::path& rel, std::string_view content = "x") const {
        const auto p = root_ / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
        return p;
    }
    std::filesystem::path dir(const std::filesystem::path& rel) const {
        const auto p = root_ / rel;
        std::filesystem::create_directories(p);
        return p;
    }
    // A symbolic link at `rel` whose target text is `target` (relative targets are relative to the
    // link's folder).
    std::filesystem::path link(const std::filesystem::path& rel, const std::filesystem::path& target) const {
        const auto p = root_ / rel;
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::create_symlink(target, p);
        return p;
    }

private:
    std::filesystem::path root_;
};

}  // namespace tarsk_test
