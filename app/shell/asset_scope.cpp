/*
 * Keeps the folders from which local files may be loaded and decides on requested paths.
 * normalize_absolute brings a path to one textual form without touching the disk, and path_within
 * compares two such forms, so both of its arguments must be normalized. allow_directory stores a
 * folder as written and as scope_files::real_path resolves it. check tests the text of the request
 * first, resolves it next and tests the result again. The mutex guards the list of roots alone;
 * the file-system calls run outside it.
 */
#include "asset_scope.hpp"

#include <algorithm>
#include <cctype>

#include "asset_scope_files.hpp"

namespace tarsk_shell {

namespace {

// The parts of `rest` (separated by '/'), with "." dropped and ".." taken back, joined after
// `root` ("/", "X:/" or "//server/share/"). Nothing when ".." climbs above the root.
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
            // Climbing above the root is an error, not clamped to it: in "/a/../../b" the first
            // ".." takes back "a" and the second finds nothing left.
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    // The result has no trailing '/' unless it is the bare root: "/a//b/./c/" becomes "/a/b/c",
    // and "/" stays "/". path_within relies on this to tell the two kinds of root apart.
    std::string out = root;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    return out;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A share, "\\server\share\rest" (either separator): "//server/share/" and the normalized rest.
// The server and the share are plain names: "\\?\" and "\\.\" (device paths) are not shares.
std::optional<std::string> normalize_share(std::string rest) {
    std::replace(rest.begin(), rest.end(), '\\', '/');
    const auto server_end = rest.find('/');
    // Refuses an empty server name and a server without a share.
    if (server_end == 0 || server_end == std::string::npos) return std::nullopt;
    const std::string server = rest.substr(0, server_end);
    if (server == "?" || server == "." || server == "..") return std::nullopt;
    // A share with nothing after it is its own root: "\\srv\pub" becomes "//srv/pub/".
    auto share_end = rest.find('/', server_end + 1);
    if (share_end == std::string::npos) share_end = rest.size();
    const std::string share = rest.substr(server_end + 1, share_end - server_end - 1);
    // The share becomes part of the root, where join_normalized no longer resolves dots, so "."
    // and ".." must be stopped here.
    if (share.empty() || share == "." || share == "..") return std::nullopt;
    return join_normalized("//" + server + "/" + share + "/", std::string_view(rest).substr(share_end));
}

std::optional<std::string> normalize_windows(std::string_view path) {
    // The search starts at index 2 so that the drive's own colon at index 1 passes. The length
    // check makes the reads of path[0] to path[2] valid.
    if (path.size() < 3 || path.find(':', 2) != std::string_view::npos) return std::nullopt;
    if (is_separator(path[0]) && is_separator(path[1])) return normalize_share(std::string(path.substr(2)));
    const char d = path[0];
    if (!std::isalpha(static_cast<unsigned char>(d)) || path[1] != ':' || !is_separator(path[2])) {
        return std::nullopt;
    }
    std::string rest(path.substr(2));
    std::replace(rest.begin(), rest.end(), '\\', '/');
    // One letter case for the drive and one separator make "c:\a" and "C:/a" the same text,
    // "C:/a".
    const char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(d)));
    return join_normalized(std::string{drive, ':', '/'}, rest);
}

bool same_text(PathStyle style, std::string_view a, std::string_view b) {
    if (style == PathStyle::Posix) return a == b;
    // This form of std::equal also returns false when the lengths differ. The casts are needed
    // because tolower is undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

std::optional<std::string> normalize_absolute(PathStyle style, std::string_view path) {
    // A C string ends at its first NUL, so a file call would see a shorter path than the one
    // judged here.
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    if (style == PathStyle::Windows) return normalize_windows(path);
    if (path.empty() || path.front() != '/') return std::nullopt;
    return join_normalized("/", path);
}

std::optional<std::string> normalize_absolute(std::string_view path) {
    return normalize_absolute(native_path_style(), path);
}

bool path_within(PathStyle style, std::string_view root, std::string_view path) {
    if (path.size() < root.size() || !same_text(style, path.substr(0, root.size()), root)) return false;
    // A root that ends in its separator ("/", "C:/", "//server/share/") holds every path that
    // starts with it.
    if (!root.empty() && root.back() == '/') return true;
    // The character after the prefix must be a separator: for the root "/data", index 5 is '/' in
    // "/data/x" but '-' in "/data-evil".
    return path.size() == root.size() || path[root.size()] == '/';
}

bool path_within(std::string_view root, std::string_view path) { return path_within(native_path_style(), root, path); }

std::optional<std::string> scope_form_of_final_path(std::string_view final_path) {
    constexpr std::string_view kLong = "\\\\?\\", kShare = "\\\\?\\UNC\\";
    // The longer prefix is tested first because it also begins with the shorter one.
    // "\\?\UNC\srv\pub\a" is rebuilt as "\\srv\pub\a" and normalized to "//srv/pub/a".
    if (final_path.substr(0, kShare.size()) == kShare) {
        return normalize_windows("\\\\" + std::string(final_path.substr(kShare.size())));
    }
    if (final_path.substr(0, kLong.size()) == kLong) final_path.remove_prefix(kLong.size());
    // What remains must be a drive path: a share is only accepted in its \\?\UNC\ form.
    if (final_path.size() < 2 || final_path[1] != ':') return std::nullopt;
    return normalize_windows(final_path);
}

tessolvane_core::Status<std::string> AssetScope::allow_directory(std::string_view dir) {
    auto lexical = normalize_absolute(dir);
    if (!lexical) return tessolvane_core::err("cannot allow \"" + std::string(dir) + "\": not an absolute path");
    auto real = scope_files::real_path(*lexical);
    // A folder that does not exist yet, or cannot be resolved, is stored with its lexical form in
    // both places.
    std::string real_form = real.kind == scope_files::RealPath::Kind::Found ? real.path : *lexical;
    std::lock_guard lock(mutex_);
    // Both forms must agree for a folder to count as known. One allowed before it existed and
    // again after it became a link gets a second entry with the new real path.
    bool known = std::any_of(roots_.begin(), roots_.end(),
                             [&](const Root& r) { return r.lexical == *lexical && r.real == real_form; });
    if (!known) roots_.push_back({*lexical, real_form});
    return {};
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
        // Work on a copy, so that a slow disk does not hold the lock against other threads.
        std::lock_guard lock(mutex_);
        roots = roots_;
    }
    // Judge the path as written first, so that nothing outside the scope is ever looked at.
    bool inside = std::any_of(roots.begin(), roots.end(), [&](const Root& r) {
        // The request may name the folder as it was allowed or by its resolved path.
        return path_within(r.lexical, *lexical) || path_within(r.real, *lexical);
    });
    if (!inside) return forbidden;

    auto real = scope_files::real_path(*lexical);
    if (real.kind == scope_files::RealPath::Kind::Missing) return {Verdict::NotFound, {}};
    if (real.kind != scope_files::RealPath::Kind::Found) return forbidden;
    // Then judge where it really leads: a symbolic link out of every folder is refused.
    bool real_inside =
        std::any_of(roots.begin(), roots.end(), [&](const Root& r) { return path_within(r.real, real.path); });
    // Only the real form counts now. If "/media" links to "/mnt/d", then "/media/a.png" resolves
    // to "/mnt/d/a.png" and passes, while a link in it that leads to "/etc" does not.
    if (!real_inside) return forbidden;

    if (!scope_files::is_regular_file(real.path)) return {Verdict::NotFound, {}};
    // The caller receives the resolved path, the one the last checks were made on, not the path as
    // requested.
    return {Verdict::Allowed, std::move(real.path)};
}

}  // namespace tarsk_shell
