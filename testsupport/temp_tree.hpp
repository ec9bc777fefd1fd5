// A temporary folder for file-system tests, removed with everything below it at the end.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace tarsk_test {

class TempTree {
public:
    TempTree() {
        std::random_device rd;
        const auto base = std::filesystem::temp_directory_path();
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
