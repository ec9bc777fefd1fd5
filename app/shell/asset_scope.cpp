#include "asset_scope.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#ifdef _WIN32
#include "platform/win32.hpp"
#else
#include <sys/stat.h>
#endif

namespace tarsk_shell {

namespace {

// The parts of `rest` (separated by '/'), with "." dropped and ".." taken back, joined after
// `root` ("/" or "X:/"). Nothing when ".." climbs above the root.
std::optional<std::string> join_normalized(std::string root, std::string_view rest) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == '/') ++i;
        std::size_t j = rest.find('/', i);
        if (j == std::string_view::npos) j = rest.size();
        std::string_view part = rest.substr(i, j - i);
        i = j;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out = root;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    return out;
}

}  // namespace

#ifdef _WIN32
// A drive path: "X:" and a separator, either '\\' or '/'; written with '/' and the drive letter in
// upper case. Drive-relative, UNC and device paths ("\\?\", "\\.\") are not accepted, nor a
// colon after the drive's (a named data stream).
std::optional<std::string> normalize_absolute(std::string_view path) {
    if (path.size() < 3 || path.find('\0') != std::string_view::npos) return std::nullopt;
    const char d = path[0];
    if (!((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z')) || path[1] != ':' || (path[2] != '/' && path[2] != '\\')) {
        return std::nullopt;
    }
    std::string rest(path.substr(2));
    if (rest.find(':') != std::string::npos) return std::nullopt;
    std::replace(rest.begin(), rest.end(), '\\', '/');
    const char drive = static_cast<char>(d >= 'a' ? d - 'a' + 'A' : d);
    return join_normalized(std::string{drive, ':', '/'}, rest);
}
#else
std::optional<std::string> normalize_absolute(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
    return join_normalized("/", path);
}
#endif

bool path_within(std::string_view root, std::string_view path) {
    if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
    // A root that ends in its separator ("/", "C:/") holds every path that starts with it.
    if (!root.empty() && root.back() == '/') return true;
    return path.size() == root.size() || path[root.size()] == '/';
}

namespace {

#ifdef _WIN32
// The final path of what `path` names, links and junctions followed, in normalized form; the
// Win32 error when it cannot be opened.
std::optional<std::string> real_path(const std::string& path, int* error) {
    const std::filesystem::path p(std::u8string(path.begin(), path.end()));
    const tessolvane_core::platform::win32::UniqueHandle h(
        ::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) {
        if (error) *error = static_cast<int>(::GetLastError());
        return std::nullopt;
    }
    std::wstring buf(32768, L'\0');
    const DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    const DWORD code = ::GetLastError();
    if (n == 0 || n >= buf.size()) {
        if (error) *error = static_cast<int>(code);
        return std::nullopt;
    }
    buf.resize(n);
    if (buf.rfind(L"\\\\?\\", 0) == 0) buf.erase(0, 4);  // the long-path prefix
    const auto u8 = std::filesystem::path(buf).u8string();
    auto real = normalize_absolute(std::string(u8.begin(), u8.end()));
    if (!real && error) *error = ERROR_BAD_PATHNAME;  // a share or device: never served
    return real;
}

bool is_missing(int error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY ||
           error == ERROR_INVALID_NAME;
}

bool is_regular_file(const std::string& real) {
    const std::filesystem::path p(std::u8string(real.begin(), real.end()));
    const DWORD attributes = ::GetFileAttributesW(p.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}
#else
std::optional<std::string> real_path(const std::string& path, int* error) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) {
        if (error) *error = errno;
        return std::nullopt;
    }
    return std::string(buf);
}

bool is_missing(int error) { return error == ENOENT || error == ENOTDIR; }

bool is_regular_file(const std::string& real) {
    struct stat st {};
    return ::stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
#endif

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
        if (is_missing(error)) return {Verdict::NotFound, {}};
        return forbidden;
    }
    // Then judge where it really leads: a symbolic link out of every folder is refused.
    bool real_inside =
        std::any_of(roots.begin(), roots.end(), [&](const Root& r) { return path_within(r.real, *real); });
    if (!real_inside) return forbidden;

    if (!is_regular_file(*real)) return {Verdict::NotFound, {}};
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

std::string media_content_type(std::string_view path) {
    auto dot = path.rfind('.');
    auto slash = path.find_last_of("/\\");
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    std::string ext(path.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::pair<const char*, const char*> kTypes[] = {
        {"mp4", "video/mp4"},   {"m4v", "video/mp4"},   {"mov", "video/quicktime"}, {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"}, {"png", "image/png"},   {"heic", "image/heic"},     {"gif", "image/gif"},
        {"webp", "image/webp"}, {"json", "application/json"}, {"txt", "text/plain"},
        {"usdz", "model/vnd.usdz+zip"}, {"m4a", "audio/mp4"}, {"wav", "audio/wav"},
    };
    for (const auto& [e, type] : kTypes) {
        if (ext == e) return type;
    }
    return "application/octet-stream";
}

}  // namespace tarsk_shell
