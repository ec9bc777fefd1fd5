// The application's compiled-in identity and the page's files carried inside the executable.
// Everything here is built from constants (app/config and the embedded page) and never changes
// while the program runs. No GTK here: the window backends read these values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk_shell {

// ---- the embedded page -------------------------------------------------------------------

// One file of the page: its URL path ("/index.html") and its bytes as one Brotli stream.
struct AssetEntry {
    std::string_view key;
    std::span<const unsigned char> data;  // Brotli stream
    std::size_t original_size = 0;        // bytes of the file before compression
};

// The page's files, generated at build time by tools/embed_assets from the page's output folder.
// `index_of` is a perfect hash over the keys made by gperf: it answers the entry's position or
// -1, allocates nothing and compares the key exactly.
struct EmbeddedAssetTable {
    std::span<const AssetEntry> entries;
    int (*index_of)(const char* key, std::size_t length) = nullptr;

    std::size_t stored_bytes() const;
    std::size_t original_bytes() const;
};

// The table of the page built into this executable (defined by the generated asset library).
const EmbeddedAssetTable& embedded_page_assets();

// The file under exactly `key`, decompressed into a new buffer; nothing when the key is absent
// (or, which only a broken build could cause, its stream does not decode to its recorded size).
std::optional<std::vector<unsigned char>> find_asset(const EmbeddedAssetTable& table, std::string_view key);

// One answer of the page's own origin.
struct PageFile {
    std::string key;  // the entry that answered
    std::vector<unsigned char> bytes;
    std::string content_type;
};

// Serves a request path of the page's origin (as it arrives: percent-encoded, no query): decoded
// once, without a trailing "/", the root meaning "/index.html"; a miss is tried with ".html" and
// "/index.html" appended and else answered with the document "/index.html". Nothing only when the
// table has no "/index.html" either.
std::optional<PageFile> serve_page_path(const EmbeddedAssetTable& table, std::string_view raw_path);

// Decodes %XX escapes once. Nothing for a malformed escape ("%", "%4", "%zz") or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

// The content type of a key by its extension ("application/octet-stream" for unknown ones).
std::string content_type_for(std::string_view key);

// ---- configuration -------------------------------------------------------------------------

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, build;
    std::string text() const;
    // Nothing for a text that is not a semantic version.
    static std::optional<SemVer> parse(std::string_view text);
};

struct WindowSettings {
    std::string label;  // "main"
    std::string title;
    std::string url;  // the application page, "index.html"
    double width = 0, height = 0;
    std::optional<double> x, y;
    bool center = false;
    std::optional<double> min_width, min_height, max_width, max_height;
    bool create = true;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true, shadow = true;
    bool visible = true, focus = true, focusable = true;
    bool fullscreen = false, maximized = false, transparent = false;
    bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
    bool content_protected = false, skip_taskbar = false;
    bool drag_drop_enabled = true;
    bool incognito = false;
    bool use_https_scheme = false;
    bool zoom_hotkeys_enabled = false, browser_extensions_enabled = false, javascript_disabled = false;
    bool general_autofill_enabled = true;
};

struct AppConfig {
    std::string product_name;
    std::string identifier;
    std::vector<WindowSettings> windows;
    // Security: no content-security policy, no isolation layer; the asset-protocol scope is a
    // list of folders (empty: it only grows at run time).
    std::optional<std::string> csp;
    std::vector<std::string> asset_protocol_scope;
    // Build settings (only the build reads them).
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;  // the package's name
};

// A grant of one shell command to the pages of the windows whose label matches.
struct CommandGrant {
    std::string command;         // "plugin:<module>|<command>"
    std::string window_pattern;  // a glob over window labels ("main")
    bool local_only = true;      // only the application's own page, never a remote address
};

// The URL patterns within which the opener may open an address ("http://*", ...).
struct OpenerUrlScope {
    std::vector<std::string> urls;
    bool allows(std::string_view url) const;
};

// A set of shell commands a permission identifier stands for, as this shell defines it.
struct PermissionDefinition {
    std::string identifier;  // "core:app:allow-version"
    std::vector<std::string> commands;
};

// Which of the shell's own commands a window's page may call. The application's own commands
// are not listed: they are open to the page.
class CommandAllowList {
public:
    CommandAllowList() = default;
    explicit CommandAllowList(std::vector<CommandGrant> grants) : grants_(std::move(grants)) {}
    bool allows(std::string_view window_label, std::string_view command, bool local_origin) const;
    const std::vector<CommandGrant>& grants() const { return grants_; }

private:
    std::vector<CommandGrant> grants_;
};

// A simple glob: "*" any run of characters, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

inline constexpr int kIconSize = 32;
using IconPixels = std::array<unsigned char, kIconSize * kIconSize * 4>;  // RGBA, rows from the top

// The logo (an accent tile with the white cube) drawn at `size` pixels square, RGBA.
std::vector<unsigned char> draw_logo_icon(int size);

struct AppContext {
    AppConfig config;
    PackageInfo package_info;
    EmbeddedAssetTable assets;
    IconPixels default_window_icon{};
    CommandAllowList allow_list;
    OpenerUrlScope opener_url_scope;
    std::vector<PermissionDefinition> permission_definitions;
};

// Puts the context together from the compiled-in configuration and capability files. Throws
// std::runtime_error when a constant does not parse (only a broken build can cause it).
AppContext build_app_context(EmbeddedAssetTable assets);

// The same, from given texts (tests feed broken ones).
AppContext build_app_context_from(EmbeddedAssetTable assets, std::string_view config_json,
                                  std::string_view capability_json);

// The shell commands this shell defines, per permission identifier.
const std::vector<PermissionDefinition>& shell_permission_definitions();

}  // namespace tarsk_shell
