#include "asset_scope.hpp"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

#ifdef _WIN32
#include "win_text.hpp"
#endif

namespace tarsk_shell {

namespace {

// The names of `rest` between separators, with "." dropped and ".." taking the name before it
// away; nothing when ".." climbs above the start or `accept` refuses a name.
template <class IsSep, class Accept>
std::optional<std::vector<std::string_view>> resolve_names(std::string_view rest, IsSep is_sep, Accept accept) {
    std::vector<std::string_view> names;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && is_sep(rest[i])) ++i;
        std::size_t j = i;
        while (j < rest.size() && !is_sep(rest[j])) ++j;
        std::string_view name = rest.substr(i, j - i);
        i = j;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (names.empty()) return std::nullopt;
            names.pop_back();
            continue;
        }
        if (!accept(name)) return std::nullopt;
        names.push_back(name);
    }
    return names;
}

std::string join_names(std::string out, const std::vector<std::string_view>& names, char sep) {
    for (auto name : names) {
        out += sep;
        out += name;
    }
    return out;
}

}  // namespace

#ifdef _WIN32

// Windows paths: "X:\a\b" (either separator accepted, the drive letter upper-cased) or a share
// "\\server\share\a". Names compare without regard to ASCII case, as NTFS does.
namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> normalize_absolute(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    std::string root;
    std::size_t i = 0;
    if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && is_sep(path[2])) {
        root = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])))) + ":";
        i = 3;
    } else if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
        // \\server\share: both names are part of the root.
        std::size_t a = 2, b = a;
        while (b < path.size() && !is_sep(path[b])) ++b;
        std::size_t c = b + 1, d = c;
        while (d < path.size() && !is_sep(path[d])) ++d;
        std::string_view server = path.substr(a, b - a);
        std::string_view share = b < path.size() ? path.substr(c, d - c) : std::string_view();
        if (server.empty() || share.empty() || server == "?" || server == "." || server == ".." || share == "." ||
            share == "..") {
            return std::nullopt;
        }
        root = "\\\\" + std::string(server) + "\\" + std::string(share);
        i = d;
    } else {
        return std::nullopt;
    }
    // Streams ("a:b") and device-like names are not files the page may ask for.
    auto names = resolve_names(path.substr(i), is_sep,
                               [](std::string_view name) { return name.find(':') == std::string_view::npos; });
    if (!names) return std::nullopt;
    std::string out = join_names(root, *names, '\\');
    if (names->empty() && root.size() == 2) out += '\\';  // "C:\\"
    return out;
}

bool path_within(std::string_view root, std::string_view path) {
    if (!root.empty() && root.back() == '\\') {  // a drive's root
        return path.size() >= root.size() && same_text(root, path.substr(0, root.size()));
    }
    if (path.size() < root.size() || !same_text(root, path.substr(0, root.size()))) return false;
    return path.size() == root.size() || path[root.size()] == '\\';
}

namespace {

enum class Missing { No, Yes, Refused };

// The final path of an existing file or folder (links and junctions followed), in the form
// normalize_absolute gives; Missing::Yes when it does not exist.
std::optional<std::string> real_path(const std::string& path, Missing* missing) {
    std::wstring wide = widen(path);
    *missing = Missing::Refused;
    if (wide.empty()) return std::nullopt;
    HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME) *missing = Missing::Yes;
        return std::nullopt;
    }
    std::wstring buf(1024, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n >= buf.size()) {
        buf.resize(n + 1);
        n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    }
    CloseHandle(h);
    if (n == 0 || n >= buf.size()) return std::nullopt;
    buf.resize(n);
    std::wstring_view v = buf;
    std::wstring plain;
    if (v.rfind(L"\\\\?\\UNC\\", 0) == 0) plain = L"\\\\" + std::wstring(v.substr(8));
    else if (v.rfind(L"\\\\?\\", 0) == 0) plain = std::wstring(v.substr(4));
    else plain = std::wstring(v);
    *missing = Missing::No;
    return normalize_absolute(narrow(plain));
}

bool is_regular_file(const std::string& real) {
    DWORD attributes = GetFileAttributesW(widen(real).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_DEVICE);
}

}  // namespace

#else

std::optional<std::string> normalize_absolute(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
    auto names = resolve_names(path, [](char c) { return c == '/'; }, [](std::string_view) { return true; });
    if (!names) return std::nullopt;
    return names->empty() ? std::string("/") : join_names(std::string(), *names, '/');
}

bool path_within(std::string_view root, std::string_view path) {
    if (root == "/") return !path.empty() && path.front() == '/';
    if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
    return path.size() == root.size() || path[root.size()] == '/';
}

namespace {

enum class Missing { No, Yes, Refused };

std::optional<std::string> real_path(const std::string& path, Missing* missing) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) {
        *missing = (errno == ENOENT || errno == ENOTDIR) ? Missing::Yes : Missing::Refused;
        return std::nullopt;
    }
    *missing = Missing::No;
    return std::string(buf);
}

bool is_regular_file(const std::string& real) {
    struct stat st {};
    return ::stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

#endif

std::optional<std::string> AssetScope::allow_directory(std::string_view dir) {
    auto lexical = normalize_absolute(dir);
    if (!lexical) return "cannot allow \"" + std::string(dir) + "\": not an absolute path";
    Missing missing = Missing::No;
    std::string real = real_path(*lexical, &missing).value_or(*lexical);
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

    Missing missing = Missing::No;
    auto real = real_path(*lexical, &missing);
    if (!real) return missing == Missing::Yes ? Check{Verdict::NotFound, {}} : forbidden;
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
