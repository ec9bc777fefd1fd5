/*
 * Turns the configuration and capability JSON texts into one AppContext, and holds the checks that
 * are later asked of it. build_app_context hands the compiled-in texts to build_app_context_from,
 * which fills the configuration first, then the package information copied partly from it, and
 * then expands the granted permissions through shell_permission_definitions into command grants.
 * The URL check and the command check both rest on glob_match and refuse when nothing matches.
 * JSON errors and failed checks leave the builder as std::runtime_error, so a caller gets a
 * complete context or none.
 */
#include "app_context.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "config_text.hpp"  // generated: the texts of app/config

namespace tarsk_shell {

using nlohmann::json;

// ---- configuration -----------------------------------------------------------------------

std::string SemVer::text() const {
    std::string t = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) t += "-" + pre;
    if (!build.empty()) t += "+" + build;
    return t;
}

// Cuts the suffixes off first and then reads exactly three numbers. "1.2.3-rc.1+b-5" gives build
// "b-5", then pre "rc.1", and leaves "1.2.3" for the loop.
std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    // The '+' must be handled before the '-', because build text may hold a dash: in "1.2.3+a-b" a
    // search for the dash first would take "b" as the pre-release.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (v.build.empty()) return std::nullopt;
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        // The first dash splits, so later ones stay in the pre-release: "1.0.0-a-b" gives "a-b". A
        // dash with nothing after it is refused.
        v.pre = std::string(text.substr(dash + 1));
        if (v.pre.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto end = i < 2 ? text.find('.') : text.size();
        if (end == std::string_view::npos) return std::nullopt;
        auto part = text.substr(0, end);
        // A lone "0" is a valid part, but "01" is not.
        if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
        // from_chars reports a value too large for 64 bits through ec, and the pointer check
        // refuses trailing characters as in "3x". Signs and leading spaces are refused too, since
        // from_chars does not skip them.
        if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
        text = i < 2 ? text.substr(end + 1) : std::string_view();
    }
    return v;
}

// Walks both texts once and goes back to the last '*' on a mismatch, so it needs no recursion. The
// pattern must cover the whole text, not a part of it.
bool glob_match(std::string_view pattern, std::string_view text) {
    // '*' matches any run of characters and '?' any one; everything else itself. A '*' in the
    // pattern is always a wildcard, even where the text holds a '*' too.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // star remembers the wildcard's place and mark the text position where its run ends.
            // The run starts out empty and grows only when the rest does not fit.
            star = p++;
            mark = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p, ++t;
        } else if (star != std::string_view::npos) {
            // Let the last '*' take one more character and retry what follows it. With "*ab" on
            // "aab", 'b' meets the second 'a', mark becomes 1, and "ab" then matches from there.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing '*' have been skipped, as they may match nothing. Whatever else is left of the
    // pattern found no text, so the match fails.
    return p == pattern.size();
}

// One matching pattern is enough, and an empty list allows no URL. The pattern must cover the full
// URL, so a prefix needs a '*' at its end.
bool OpenerUrlScope::allows(std::string_view url) const {
    return std::any_of(urls.begin(), urls.end(), [&](const std::string& p) { return glob_match(p, url); });
}

// The command is compared exactly and only the window label goes through the glob. One grant must
// satisfy all three conditions by itself: a grant that is local_only does not help a remote page,
// even if another grant names the same window.
bool CommandAllowList::allows(std::string_view window_label, std::string_view command, bool local_origin) const {
    return std::any_of(grants_.begin(), grants_.end(), [&](const CommandGrant& g) {
        return g.command == command && glob_match(g.window_pattern, window_label) && (local_origin || !g.local_only);
    });
}

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. An identifier may stand for no command at all, as the one for default URLs does.
const std::vector<PermissionDefinition>& shell_permission_definitions() {
    // The shell's own commands, by the permission identifiers a capability file may grant.
    static const std::vector<PermissionDefinition> defs = {
        {"core:app:allow-version", {"plugin:app|version"}},
        {"core:app:allow-name", {"plugin:app|name"}},
        {"core:app:allow-identifier", {"plugin:app|identifier"}},
        {"core:event:allow-listen", {"plugin:event|listen"}},
        {"core:event:allow-unlisten", {"plugin:event|unlisten"}},
        {"core:event:allow-emit", {"plugin:event|emit"}},
        {"core:app:default", {"plugin:app|version", "plugin:app|name", "plugin:app|identifier"}},
        {"core:event:default", {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit"}},
        {"dialog:allow-open", {"plugin:dialog|open"}},
        {"dialog:default", {"plugin:dialog|open"}},
        {"opener:allow-reveal-item-in-dir", {"plugin:opener|reveal_item_in_dir"}},
        {"opener:allow-open-url", {"plugin:opener|open_url"}},
        {"opener:allow-default-urls", {}},
        {"opener:default", {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}},
    };
    return defs;
}

namespace {

// The exception is not a json::exception, so when it is thrown inside the builder's try block it
// passes the catch there and the prefix is not added twice.
[[noreturn]] void bad(const std::string& what) { throw std::runtime_error("application context: " + what); }

// A missing key and an explicit null both give the fallback. A value of the wrong kind still
// throws, and the builder reports it as a broken configuration.
template <class T>
T get_or(const json& obj, const char* key, T fallback) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    return it->get<T>();
}

std::optional<double> opt_num(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return it->get<double>();
}

// Label, title, url and size are required, as at() throws without them. The fallbacks of the other
// keys overwrite the defaults in WindowSettings, so a default changed there must be changed here
// as well.
WindowSettings window_from(const json& w) {
    WindowSettings s;
    s.label = w.at("label").get<std::string>();
    s.title = w.at("title").get<std::string>();
    s.url = w.at("url").get<std::string>();
    s.width = w.at("width").get<double>();
    s.height = w.at("height").get<double>();
    // An absent coordinate stays empty instead of becoming 0, so a window without a position can
    // be told from one placed at 0.
    s.x = opt_num(w, "x");
    s.y = opt_num(w, "y");
    s.center = get_or(w, "center", false);
    s.min_width = opt_num(w, "minWidth");
    s.min_height = opt_num(w, "minHeight");
    s.max_width = opt_num(w, "maxWidth");
    s.max_height = opt_num(w, "maxHeight");
    s.create = get_or(w, "create", true);
    s.resizable = get_or(w, "resizable", true);
    s.maximizable = get_or(w, "maximizable", true);
    s.minimizable = get_or(w, "minimizable", true);
    s.closable = get_or(w, "closable", true);
    s.decorations = get_or(w, "decorations", true);
    s.shadow = get_or(w, "shadow", true);
    s.visible = get_or(w, "visible", true);
    s.focus = get_or(w, "focus", true);
    s.focusable = get_or(w, "focusable", true);
    s.fullscreen = get_or(w, "fullscreen", false);
    s.maximized = get_or(w, "maximized", false);
    s.transparent = get_or(w, "transparent", false);
    s.always_on_top = get_or(w, "alwaysOnTop", false);
    s.always_on_bottom = get_or(w, "alwaysOnBottom", false);
    s.visible_on_all_workspaces = get_or(w, "visibleOnAllWorkspaces", false);
    s.content_protected = get_or(w, "contentProtected", false);
    s.skip_taskbar = get_or(w, "skipTaskbar", false);
    s.drag_drop_enabled = get_or(w, "dragDropEnabled", true);
    s.incognito = get_or(w, "incognito", false);
    s.use_https_scheme = get_or(w, "useHttpsScheme", false);
    s.zoom_hotkeys_enabled = get_or(w, "zoomHotkeysEnabled", false);
    s.browser_extensions_enabled = get_or(w, "browserExtensionsEnabled", false);
    s.javascript_disabled = get_or(w, "javascriptDisabled", false);
    s.general_autofill_enabled = get_or(w, "generalAutofillEnabled", true);
    return s;
}

}  // namespace

// Both texts are parsed before anything is read from them. The context is a local value until the
// return, so a failure halfway exposes nothing of it.
AppContext build_app_context_from(EmbeddedAssetTable assets, std::string_view config_json,
                                  std::string_view capability_json) {
    AppContext ctx;
    try {
        json conf = json::parse(config_json);
        json cap = json::parse(capability_json);

        AppConfig& c = ctx.config;
        c.product_name = conf.at("productName").get<std::string>();
        c.identifier = conf.at("identifier").get<std::string>();
        for (const auto& w : conf.at("app").at("windows")) c.windows.push_back(window_from(w));
        if (c.windows.empty()) bad("no window configured");
        const json& sec = conf.at("app").at("security");
        // contains() has to come first: operator[] on a const json object must not be used with a
        // key that is absent. A null policy leaves csp empty.
        if (sec.contains("csp") && !sec["csp"].is_null()) c.csp = sec["csp"].get<std::string>();
        for (const auto& s : sec.at("assetProtocol").at("scope")) c.asset_protocol_scope.push_back(s.get<std::string>());
        c.dev_url = conf.at("build").at("devUrl").get<std::string>();
        c.frontend_dist = conf.at("build").at("frontendDist").get<std::string>();
        for (const auto& i : conf.at("bundle").at("icon")) c.bundle_icons.push_back(i.get<std::string>());

        PackageInfo& p = ctx.package_info;
        p.name = c.product_name;
        auto version = SemVer::parse(conf.at("version").get<std::string>());
        // The version is the one string here that is checked for its form: "1.2" stops the build
        // of the context.
        if (!version) bad("the version is not a semantic version");
        p.version = *version;
        p.description = get_or<std::string>(conf, "description", "");
        p.crate_name = get_or<std::string>(conf, "packageName", "");

        // The capability: every granted permission expands, through the shell's definitions,
        // into one grant per command, each bound to the capability's window patterns.
        bool local = get_or(cap, "local", true);
        std::vector<CommandGrant> grants;
        const auto& defs = shell_permission_definitions();
        for (const auto& perm : cap.at("permissions")) {
            // A permission is written either as a plain identifier or as an object that carries
            // the identifier along with further settings.
            std::string id = perm.is_string() ? perm.get<std::string>() : perm.at("identifier").get<std::string>();
            auto def = std::find_if(defs.begin(), defs.end(), [&](const auto& d) { return d.identifier == id; });
            // An unknown identifier fails the whole context instead of being skipped, so a
            // misspelt permission shows at once.
            if (def == defs.end()) bad("unknown permission " + id);
            // The URL patterns come with the object form; the plain string names the permission
            // without adding a pattern.
            if (id == "opener:allow-default-urls" && perm.is_object()) {
                for (const auto& u : perm.at("allow")) ctx.opener_url_scope.urls.push_back(u.at("url").get<std::string>());
            }
            // Grants are the product of windows and commands: a permission with three commands and
            // two window patterns adds six. Overlapping permissions may add equal grants, which
            // changes no answer, since the check looks for one match.
            for (const auto& window : cap.at("windows")) {
                for (const auto& command : def->commands) {
                    grants.push_back({command, window.get<std::string>(), local});
                }
            }
        }
        ctx.allow_list = CommandAllowList(std::move(grants));
        ctx.permission_definitions = defs;
    } catch (const json::exception& e) {
        bad(e.what());
    }

    auto icon = draw_logo_icon(kIconSize);
    // std::copy does not enlarge its target, so the context's icon must already have room for the
    // pixels drawn at kIconSize.
    std::copy(icon.begin(), icon.end(), ctx.default_window_icon.begin());
    ctx.assets = assets;
    return ctx;
}

AppContext build_app_context(EmbeddedAssetTable assets) {
    return build_app_context_from(assets, config_text::kConfig, config_text::kCapability);
}

}  // namespace tarsk_shell
