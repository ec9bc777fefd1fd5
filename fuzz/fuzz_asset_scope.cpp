// The asset-protocol scope and its byte ranges.
//
// Once per process a small real tree is built in a temporary folder: two allowed folders (one
// reached through a symbolic link), files beside and outside them, and links that lead out, back
// in, in circles and to the root. The input is a path (relative ones are taken below the tree) and
// a Range header.
//
// Properties: nothing is ever allowed that really lies outside an allowed folder; an allowed
// answer names the canonical path of a regular file, the one the requested path leads to; the
// lexical normalizer gives absolute, clean, stable paths; a byte range always lies inside the file,
// and well-formed single ranges get exactly the bytes they ask for.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include "asset_scope.hpp"
#include "fuzz_check.hpp"
#include "media_answer.hpp"

using namespace tarsk_shell;
namespace fs = std::filesystem;

namespace {

std::string g_base;                   // the tree's folder, canonical
std::vector<std::string> g_real_roots;  // the allowed folders with links resolved
std::string g_outside;
AssetScope* g_scope = nullptr;

void remove_tree() {
    std::error_code ec;
    fs::remove_all(g_base, ec);
}

void write_file(const fs::path& p, std::string_view content) {
    std::ofstream(p, std::ios::binary) << content;
}

std::optional<std::string> os_real_path(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

bool below(const std::string& root, const std::string& path) {
    if (root == "/") return !path.empty() && path[0] == '/';
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

void build_tree() {
    std::string templ = (fs::temp_directory_path() / "tarsk-fuzz-scope-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(templ.data()) != nullptr);
    g_base = fs::canonical(templ).string();
    std::atexit(remove_tree);
    const fs::path b = g_base;
    fs::create_directories(b / "allowed" / "sub" / "deeper");
    fs::create_directories(b / "outside" / "inner");
    fs::create_directories(b / "allowed-evil");
    fs::create_directories(b / "real2");
    write_file(b / "allowed" / "a.mp4", "aaaa");
    write_file(b / "allowed" / "sub" / "b.mp4", "bb");
    write_file(b / "allowed" / "sub" / "deeper" / "c.json", "{}");
    write_file(b / "allowed-evil" / "x.mp4", "x");
    write_file(b / "outside" / "secret.mp4", "secret");
    write_file(b / "outside" / "inner" / "s.txt", "s");
    write_file(b / "real2" / "r.mp4", "r");
    fs::create_symlink("a.mp4", b / "allowed" / "link_in");
    fs::create_symlink("../outside/secret.mp4", b / "allowed" / "link_out");
    fs::create_symlink("../outside", b / "allowed" / "dir_out");
    fs::create_symlink("sub", b / "allowed" / "dir_in");
    fs::create_symlink("loop", b / "allowed" / "loop");
    fs::create_symlink("../..", b / "allowed" / "sub" / "up");
    fs::create_symlink("/", b / "allowed" / "root");
    fs::create_symlink(b / "outside" / "secret.mp4", b / "allowed" / "abs_out");
    fs::create_symlink("../allowed-evil", b / "allowed" / "evil");
    fs::create_symlink("../outside", b / "real2" / "esc");
    fs::create_symlink("real2", b / "linkroot");  // an allowed folder reached through a link
    fs::create_symlink("allowed", b / "alias");   // a link to an allowed folder, itself not allowed

    static AssetScope scope;
    FUZZ_CHECK(scope.allow_directory((b / "allowed").string()));
    FUZZ_CHECK(scope.allow_directory((b / "linkroot").string()));
    g_scope = &scope;
    g_real_roots = {g_base + "/allowed", g_base + "/real2"};
    g_outside = g_base + "/outside";
}

void check_normalize(const std::string& path) {
    auto n = normalize_absolute(path);
    if (path.empty() || path[0] != '/') FUZZ_CHECK(!n);
    if (!n) return;
    FUZZ_CHECK(!n->empty() && (*n)[0] == '/');
    FUZZ_CHECK(n->find('\0') == std::string::npos);
    FUZZ_CHECK(n->find("//") == std::string::npos);
    FUZZ_CHECK((*n + "/").find("/./") == std::string::npos);
    FUZZ_CHECK((*n + "/").find("/../") == std::string::npos);
    FUZZ_CHECK(*n == "/" || n->back() != '/');
    FUZZ_CHECK(normalize_absolute(*n) == n);
    FUZZ_CHECK(path_within(*n, *n));
    FUZZ_CHECK(path_within("/", *n));
    for (const auto& root : g_real_roots) FUZZ_CHECK(path_within(root, *n) == below(root, *n));
}

void check_scope(const std::string& path) {
    const auto c = g_scope->check(path);
    if (c.verdict != AssetScope::Verdict::Allowed) {
        FUZZ_CHECK(c.resolved.empty());
        return;
    }
    // Allowed: a canonical regular file inside an allowed folder, and where the request leads.
    auto real = os_real_path(c.resolved);
    FUZZ_CHECK(real && *real == c.resolved);
    FUZZ_CHECK(fs::is_regular_file(c.resolved));
    bool inside = false;
    for (const auto& root : g_real_roots) inside = inside || below(root, c.resolved);
    FUZZ_CHECK(inside);
    FUZZ_CHECK(!below(g_outside, c.resolved) && !below(g_base + "/allowed-evil", c.resolved));
    auto lexical = normalize_absolute(path);
    FUZZ_CHECK(lexical && os_real_path(*lexical) == c.resolved);
}

void check_range(std::string_view header, std::uint64_t size) {
    const auto r = parse_byte_range(header, size);
    switch (r.kind) {
        case ByteRange::Kind::Full: FUZZ_CHECK(r.start == 0 && r.length == size); break;
        case ByteRange::Kind::Partial: FUZZ_CHECK(r.length >= 1 && r.start < size && r.length <= size - r.start); break;
        case ByteRange::Kind::Unsatisfiable: break;
    }
}

std::uint64_t take_u64(const std::uint8_t*& p, std::size_t& n, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes && n > 0; ++i, ++p, --n) v = (v << 8) | *p;
    return v;
}

// A well-formed single range over a file of `size` bytes gets exactly its bytes.
void check_exact_ranges(const std::uint8_t* p, std::size_t n) {
    const std::uint64_t size = take_u64(p, n, 2);
    const std::uint64_t a = take_u64(p, n, 2), b = take_u64(p, n, 2);
    if (size == 0) return;
    using K = ByteRange::Kind;
    auto is = [](const ByteRange& r, K k, std::uint64_t s, std::uint64_t l) {
        return r.kind == k && (k != K::Partial || (r.start == s && r.length == l));
    };
    const auto ab = parse_byte_range("bytes=" + std::to_string(a) + "-" + std::to_string(b), size);
    if (b >= a) {
        FUZZ_CHECK(a >= size ? is(ab, K::Unsatisfiable, 0, 0) : is(ab, K::Partial, a, std::min(b, size - 1) - a + 1));
    }
    const auto open = parse_byte_range("bytes=" + std::to_string(a) + "-", size);
    FUZZ_CHECK(a >= size ? is(open, K::Unsatisfiable, 0, 0) : is(open, K::Partial, a, size - a));
    const auto suffix = parse_byte_range("bytes=-" + std::to_string(b), size);
    const std::uint64_t len = std::min(b, size);
    FUZZ_CHECK(b == 0 ? is(suffix, K::Unsatisfiable, 0, 0) : is(suffix, K::Partial, size - len, len));
    FUZZ_CHECK(is(parse_byte_range(std::nullopt, size), K::Full, 0, size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarsk_fuzz::quiet_logs();
    build_tree();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tarsk_fuzz::as_text(data, size);
    const std::string path = !text.empty() && text[0] == '/' ? std::string(text) : g_base + "/" + std::string(text);
    check_normalize(std::string(text));
    check_normalize(path);
    check_scope(path);
    FUZZ_CHECK(!media_content_type(text).empty());

    for (std::uint64_t file_size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4096}, UINT64_MAX}) {
        check_range(text, file_size);
    }
    check_exact_ranges(data, size);
    return 0;
}
