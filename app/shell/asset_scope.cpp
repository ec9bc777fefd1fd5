#include "asset_scope.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace tarsk_shell {

std::optional<std::string> normalize_absolute(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        i = j;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (auto p : parts) {
        out += '/';
        out += p;
    }
    return out.empty() ? std::string("/") : out;
}

bool path_within(std::string_view root, std::string_view path) {
    if (root == "/") return !path.empty() && path.front() == '/';
    if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
    return path.size() == root.size() || path[root.size()] == '/';
}

namespace {

std::optional<std::string> real_path(const std::string& path, int* error) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) {
        if (error) *error = errno;
        return std::nullopt;
    }
    return std::string(buf);
}

}  // namespace

std::optional<std::string> AssetScope::allow_directory(std::string_view dir) {
    auto lexical = normalize_absolute(dir);
    if (!lexical) return "cannot allow \"" + std::string(dir) + "\": not an absolute path";
    int error = 0;
    std::string real = real_path(*lexical, &error).value_or(*lexical);
    std::lock_guard lock(mutex_);
    bool known = std::any_of(roots_.begin(), roots_.end(),
                             [&](const Root& r) { return r.lexical == *lexical && r.real == real; });
    if (!known) roots_.push_back({*lexical, real});
    return std::nullopt;
}

std::vector<std::string> AssetScope::roots() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : roots_) out.push_back(r.lexical);
    return out;
}

AssetScope::Check AssetScope::check(std::string_view path) const {
    Check forbidden{Verdict::Forbidden, {}};
    auto lexical = normalize_absolute(path);
    if (!lexical) return forbidden;

    std::vector<Root> roots;
    {
        std::lock_guard lock(mutex_);
        roots = roots_;
    }
    // Judge the path as written first, so that nothing outside the scope is ever looked at.
    bool inside = std::any_of(roots.begin(), roots.end(), [&](const Root& r) {
        return path_within(r.lexical, *lexical) || path_within(r.real, *lexical);
    });
    if (!inside) return forbidden;

    int error = 0;
    auto real = real_path(*lexical, &error);
    if (!real) {
        if (error == ENOENT || error == ENOTDIR) return {Verdict::NotFound, {}};
        return forbidden;
    }
    // Then judge where it really leads: a symbolic link out of every folder is refused.
    bool real_inside =
        std::any_of(roots.begin(), roots.end(), [&](const Root& r) { return path_within(r.real, *real); });
    if (!real_inside) return forbidden;

    struct stat st {};
    if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {Verdict::NotFound, {}};
    return {Verdict::Allowed, *real};
}

namespace {

// Digits only; saturates at UINT64_MAX. Nothing for an empty or non-digit text.
std::optional<std::uint64_t> parse_count(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    }
    return v;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

ByteRange parse_byte_range(std::optional<std::string_view> header, std::uint64_t size) {
    ByteRange full{ByteRange::Kind::Full, 0, size};
    ByteRange unsatisfiable{ByteRange::Kind::Unsatisfiable, 0, 0};
    if (!header) return full;
    std::string_view h = trim(*header);
    constexpr std::string_view kUnit = "bytes=";
    if (h.size() < kUnit.size() || h.substr(0, kUnit.size()) != kUnit) return full;
    h = trim(h.substr(kUnit.size()));
    if (h.find(',') != std::string_view::npos) return full;
    auto dash = h.find('-');
    if (dash == std::string_view::npos) return full;
    std::string_view first = trim(h.substr(0, dash)), last = trim(h.substr(dash + 1));

    if (first.empty()) {  // the last n bytes
        auto n = parse_count(last);
        if (!n) return full;
        if (*n == 0 || size == 0) return unsatisfiable;
        std::uint64_t len = std::min(*n, size);
        return {ByteRange::Kind::Partial, size - len, len};
    }
    auto start = parse_count(first);
    if (!start) return full;
    std::uint64_t end = size == 0 ? 0 : size - 1;
    if (!last.empty()) {
        auto e = parse_count(last);
        if (!e || *e < *start) return full;
        end = std::min(*e, end);
    }
    if (*start >= size) return unsatisfiable;
    return {ByteRange::Kind::Partial, *start, end - *start + 1};
}

}  // namespace tarsk_shell
