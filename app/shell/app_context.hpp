// The application's compiled-in identity: configuration, package information, the command grants
// of the capability file, the window icon and the embedded page's table (page_assets.hpp).
// Everything here is built from constants (app/config and the embedded page) and never changes
// while the program runs. No toolkit here: the window backends read these values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logo_icon.hpp"
#include "page_assets.hpp"

namespace tarsk_shell {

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
