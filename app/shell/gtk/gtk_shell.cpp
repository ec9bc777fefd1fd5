// The GTK 3 + WebKitGTK 4.1 desktop shell.
//
// - The page's own origin app://localhost/ is a custom URI scheme answered from the embedded
//   files (serve_page_path); its local storage lives in a fixed per-user folder, so it survives
//   restarts.
// - Local media go through the loopback MediaServer (WebKitGTK's media player refuses custom
//   schemes); the page learns its base URL from window.__TARSK_IPC__.assetBase.
// - The bridge: the page posts texts to the script message handler "tarsk"; replies and events
//   go back through window.__TARSK_IPC__.receive(text), always on the main thread, and only to
//   the page that is loaded when they are sent.
// - With --automation only, WebKitWebDriver may drive the window.
#include "gtk/gtk_shell.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <cstring>
#include <functional>
#include <utility>
#include <sys/stat.h>

#include <gio/gunixconnection.h>
#include <gio/gunixcredentialsmessage.h>
#include <gio/gunixfdlist.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <libsecret/secret.h>
#include <webkit2/webkit2.h>

#include <spdlog/spdlog.h>

#include "app_context.hpp"
#include "asset_scope.hpp"
#include "bridge.hpp"
#include "gtk/desktop_reveal.hpp"
#include "gtk/media_server.hpp"
#include "log.hpp"
#include "page_shell.hpp"

namespace tarsk_shell {

namespace {

constexpr const char* kOrigin = "app://localhost";
constexpr const char* kMessageHandler = "tarsk";

std::shared_ptr<spdlog::logger> logger() { return tessolvane_core::log::target("tarsk_shell"); }

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool is_own_page(const char* uri) {
    if (!uri) return false;
    std::string_view u = uri;
    return u == kOrigin || starts_with(u, std::string(kOrigin) + "/");
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string js_string(const std::string& text) {
    // ensure_ascii: every non-ASCII character (U+2028 and U+2029 included) becomes an escape.
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

void ensure_credential_store_types() {
    for (GType type : {G_TYPE_TASK, G_TYPE_CANCELLABLE, G_TYPE_SIMPLE_ASYNC_RESULT, G_TYPE_DBUS_CONNECTION,
                       G_TYPE_DBUS_PROXY, G_TYPE_DBUS_MESSAGE, G_TYPE_DBUS_METHOD_INVOCATION,
                       G_TYPE_DBUS_AUTH_OBSERVER, G_TYPE_SOCKET, G_TYPE_SOCKET_CLIENT, G_TYPE_SOCKET_CONNECTION,
                       G_TYPE_UNIX_CONNECTION, G_TYPE_SOCKET_ADDRESS, G_TYPE_UNIX_SOCKET_ADDRESS,
                       G_TYPE_INET_SOCKET_ADDRESS, G_TYPE_CREDENTIALS, G_TYPE_UNIX_CREDENTIALS_MESSAGE,
                       G_TYPE_UNIX_FD_LIST, G_TYPE_MEMORY_INPUT_STREAM, G_TYPE_MEMORY_OUTPUT_STREAM,
                       G_TYPE_DATA_INPUT_STREAM, G_TYPE_BUFFERED_INPUT_STREAM, SECRET_TYPE_SERVICE,
                       SECRET_TYPE_COLLECTION, SECRET_TYPE_ITEM, SECRET_TYPE_PROMPT, SECRET_TYPE_VALUE}) {
        if (G_TYPE_IS_CLASSED(type)) g_type_class_unref(g_type_class_ref(type));
    }
}

}  // namespace

class GtkShell : public tarsk_app::ShellPort, public DesktopServices, public std::enable_shared_from_this<GtkShell> {
public:
    explicit GtkShell(GtkShellOptions options) : options_(options), scope_(std::make_shared<AssetScope>()) {}

    void set_handler(AppCommandHandler handler) { handler_ = std::move(handler); }
    // Started once the window is set up and its page loading (run()).
    void while_page_loads(std::function<void()> start) { page_loading_ = std::move(start); }

    // ShellPort -----------------------------------------------------------------------------
    void emit(const std::string& event, const std::string& payload_json) override {
        if (Bridge* bridge = bridge_.load()) bridge->emit(event, payload_json);
    }

    tessolvane_core::Status<std::string> allow_directory(const std::string& dir) override {
        return scope_->allow_directory(dir);
    }

    // DesktopServices -------------------------------------------------------------------------
    void pick_folder(const std::string& title, const std::optional<std::string>& start,
                     std::function<void(FolderPick)> done) override;
    void reveal_items(const std::vector<std::string>& paths, Responder respond) override;
    void open_url(const std::string& url, Responder respond) override {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
            std::string text = error ? error->message : "cannot open " + url;
            g_clear_error(&error);
            respond(failure(text));
            return;
        }
        respond(ok_value(nullptr));
    }

    tessolvane_core::Status<std::string> run(AppContext context);

private:
    void start_media_registry();
    void media_ready();
    struct Post {
        std::weak_ptr<GtkShell> shell;
        std::string text;
        std::uint64_t generation;
    };

    // From any thread: hands `text` to the page of `generation` on the main thread.
    void post_to_page(std::string text, std::uint64_t generation) {
        auto* post = new Post{weak_from_this(), std::move(text), generation};
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* p = static_cast<Post*>(data);
                if (auto shell = p->shell.lock()) shell->deliver_now(p->text, p->generation);
                return G_SOURCE_REMOVE;
            },
            post, [](gpointer data) { delete static_cast<Post*>(data); });
    }

    void deliver_now(const std::string& text, std::uint64_t generation) {
        if (!view_ || generation != generation_.load()) return;  // the page was reloaded since
        std::string script = "window.__TARSK_IPC__&&window.__TARSK_IPC__.receive&&window.__TARSK_IPC__.receive(" +
                             js_string(text) + ");";
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    // WebKit callbacks ------------------------------------------------------------------------
    static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer self);
    static void on_view_close(WebKitWebView*, gpointer self);

    std::string ipc_script() const;
    void add_ipc_script(WebKitUserContentManager* content) const;

    GtkShellOptions options_;
    AppCommandHandler handler_;
    std::function<void()> page_loading_;
    std::shared_ptr<AssetScope> scope_;
    std::unique_ptr<AppContext> context_;
    std::unique_ptr<MediaServer> media_;
    std::unique_ptr<Bridge> bridge_owner_;
    std::atomic<Bridge*> bridge_{nullptr};
    std::atomic<std::uint64_t> generation_{0};
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::string last_folder_;
    // Whether the page may make media elements (the registry run ended); main thread only.
    bool media_ready_ = false;
    guint registry_watch_ = 0;
};

// whenMediaReady(f) calls f once the page may make media elements (at once when it may);
// mediaReady() is how the shell says so to a page that loaded before.
std::string GtkShell::ipc_script() const {
    return "(function(){if(window.__TARSK_IPC__)return;"
           "var h=window.webkit.messageHandlers." +
           std::string(kMessageHandler) +
           ";var ipc={};var ready=" + (media_ready_ ? "true" : "false") +
           ",waiting=[];"
           "Object.defineProperty(ipc,'assetBase',{value:" +
           js_string(media_->base_url()) +
           ",enumerable:true});"
           "Object.defineProperty(ipc,'post',{value:function(t){h.postMessage(String(t));},enumerable:true});"
           "Object.defineProperty(ipc,'whenMediaReady',{value:function(f){if(ready)f();else waiting.push(f);},"
           "enumerable:true});"
           "Object.defineProperty(ipc,'mediaReady',{value:function(){if(ready)return;ready=true;"
           "waiting.splice(0).forEach(function(f){try{f();}catch(e){}});}});"
           "Object.defineProperty(window,'__TARSK_IPC__',{value:ipc,enumerable:true});})();";
}

void GtkShell::add_ipc_script(WebKitUserContentManager* content) const {
    std::string text = ipc_script();
    WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

// The web process starts GStreamer when the page makes its first video element. Without a current
// plugin registry in the user's cache (the first start, or after the plugins changed) GStreamer
// then rebuilds it, which blocks that process for seconds in the middle of the first loads, and
// WebKitGTK leaves video elements created meanwhile at HAVE_NOTHING for good: the thumbnails stay
// blank. So tarsk-media-registry, beside this executable, brings the registry up to date (0.7 to
// 1.7 s on a first start, about 30 ms when it is current; the same file, as every process shares
// the cache folder) while the page loads, and the page makes its media elements only once that run
// has ended (whenMediaReady). A process of its own, not a thread: GStreamer's start beside GTK's
// corrupted the heap now and then (a program doing only the two aborted with "double free or
// corruption" once in 1,000 starts; GTK's start sets the process's locale, which glibc does not
// make safe against other threads), and this process never starts GStreamer. A helper of its own,
// not this executable again: it links GStreamer alone (this one costs about 0.1 s of CPU to load).
void GtkShell::start_media_registry() {
    gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
    gchar* dir = exe ? g_path_get_dirname(exe) : nullptr;
    gchar* helper = dir ? g_build_filename(dir, "tarsk-media-registry", nullptr) : nullptr;
    // posix_spawn (a vfork) rather than g_spawn_async, which forks this whole process (some
    // milliseconds of the window's thread, more the later it runs) to close the descriptors; here
    // the spawn closes them, and the helper starts with default signals and none blocked.
    pid_t pid = 0;
    int spawn_error = ENOENT;
    if (helper) {
        char* argv[] = {helper, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        spawn_error = posix_spawn(&pid, helper, &actions, &attr, argv, environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    g_free(helper);
    g_free(dir);
    g_free(exe);
    if (spawn_error != 0) {
        logger()->warn("cannot update the media plugin registry: {}", std::strerror(spawn_error));
        media_ready();  // the web process brings it up to date itself
        return;
    }
    registry_watch_ = g_child_watch_add(
        pid,
        [](GPid child, gint status, gpointer self_ptr) {
            auto* self = static_cast<GtkShell*>(self_ptr);
            g_spawn_close_pid(child);
            self->registry_watch_ = 0;
            if (!g_spawn_check_wait_status(status, nullptr)) logger()->warn("the media plugin registry update failed");
            self->media_ready();
        },
        this);
}

void GtkShell::media_ready() {
    if (media_ready_) return;
    media_ready_ = true;
    logger()->debug("media plugin registry up to date");
    if (!view_) return;
    // Pages loaded from now on start ready; the one loaded (or loading) is told. The two reach
    // the web process in this order, so a document made before the new script gets the call.
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    webkit_user_content_manager_remove_all_scripts(content);
    add_ipc_script(content);
    static constexpr char kReady[] =
        "window.__TARSK_IPC__&&window.__TARSK_IPC__.mediaReady&&window.__TARSK_IPC__.mediaReady();";
    webkit_web_view_evaluate_javascript(view_, kReady, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::on_app_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<PageFile> file;
    if (is_own_page(uri)) {
        // The path arrives percent-encoded and without the query; serve_page_path decodes it once.
        const char* path = webkit_uri_scheme_request_get_path(request);
        file = serve_page_path(self->context_->assets, path ? path : "/");
    }
    if (!file) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file: %s", uri ? uri : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* bytes_owner = new std::vector<unsigned char>(std::move(file->bytes));
    gsize size = bytes_owner->size();
    GBytes* bytes = g_bytes_new_with_free_func(
        bytes_owner->data(), size, [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); },
        bytes_owner);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void GtkShell::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    std::string text;
    if (jsc_value_is_string(value)) {
        char* s = jsc_value_to_string(value);
        text = s ? s : "";
        g_free(s);
    } else {
        char* s = jsc_value_to_json(value, 0);
        text = s ? s : "";
        g_free(s);
    }
    bool local = is_own_page(webkit_web_view_get_uri(self->view_));
    std::uint64_t generation = self->generation_.load();
    std::weak_ptr<GtkShell> weak = self->weak_from_this();
    self->bridge_.load()->handle_message(text, self->context_->config.windows.front().label, local,
                                         [weak, generation](std::string reply) {
                                             if (auto shell = weak.lock()) shell->post_to_page(std::move(reply), generation);
                                         });
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (event == WEBKIT_LOAD_STARTED) {
        // A new document: answers and events meant for the old one are dropped, and the new one
        // starts without subscriptions.
        self->generation_.fetch_add(1);
        if (Bridge* bridge = self->bridge_.load()) bridge->page_reset();
    }
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;  // responses: the default
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    std::string_view u = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_own_page(uri) || starts_with(u, "about:"))) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Nothing else is loaded into the window (no frame of a remote page may reach the bridge).
    // A link the user followed opens in the system's handler when the opener's URL scope allows it.
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_is_user_gesture(action) && self->context_->opener_url_scope.allows(u)) {
        self->open_url(std::string(u), [](Answer a) {
            if (!a.ok) logger()->warn("cannot open a link: {}", a.error);
        });
    } else {
        logger()->warn("refused to load {} into the window", u);
    }
    return TRUE;
}

gboolean GtkShell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    logger()->error("the web process ended ({}); reloading the page",
                    reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
    webkit_web_view_reload(view);
    return FALSE;
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "tarsk-orvel");
    webkit_application_info_set_version(info, 0, 0, 5);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), self);
}

WebKitWebView* GtkShell::on_automation_create_web_view(WebKitAutomationSession*, gpointer self) {
    // One window only: every browsing context the driver asks for is the main window's view.
    return static_cast<GtkShell*>(self)->view_;
}

void GtkShell::on_view_close(WebKitWebView*, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (self->window_) gtk_widget_destroy(self->window_);
}

void GtkShell::pick_folder(const std::string& title, const std::optional<std::string>& start,
                           std::function<void(FolderPick)> done) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.empty() ? "Choose destination folder" : title.c_str(), GTK_WINDOW(window_),
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
    // Modal: while it is open the window takes no input (no second dialog, no other command).
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    // Open in a real folder: in "Recent" the Select button stays disabled.
    std::string folder = start && is_directory(*start)             ? *start
                         : !last_folder_.empty() && is_directory(last_folder_) ? last_folder_
                                                                               : g_get_home_dir();
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());

    struct Pending {
        std::weak_ptr<GtkShell> shell;
        std::function<void(FolderPick)> done;
    };
    auto* pending = new Pending{weak_from_this(), std::move(done)};
    g_object_set_data_full(G_OBJECT(dialog), "tarsk-pending", pending, [](gpointer p) { delete static_cast<Pending*>(p); });
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                         auto* p = static_cast<Pending*>(g_object_get_data(G_OBJECT(d), "tarsk-pending"));
                         FolderPick pick = FolderPick::cancelled();
                         if (response == GTK_RESPONSE_ACCEPT) {
                             // The name as the file system has it (bytes), not a display form.
                             char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                             if (name) {
                                 pick = FolderPick::from_bytes(name);
                                 if (auto shell = p->shell.lock()) shell->last_folder_ = name;
                                 g_free(name);
                             }
                         }
                         p->done(std::move(pick));
                         g_object_unref(d);
                     }),
                     nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkShell::reveal_items(const std::vector<std::string>& paths, Responder respond) {
    reveal_in_file_manager(paths, [respond](std::optional<std::string> error) {
        respond(error ? failure(*error) : ok_value(nullptr));
    });
}

tessolvane_core::Status<std::string> GtkShell::run(AppContext context) {
    context_ = std::make_unique<AppContext>(std::move(context));
    const WindowSettings& settings = context_->config.windows.front();

    if (!gtk_init_check(nullptr, nullptr)) {
        return tessolvane_core::err(std::string("cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)"));
    }
    start_media_registry();

    media_ = std::make_unique<MediaServer>(scope_);
    if (auto started = media_->start(); !started) return started;
    for (const auto& dir : context_->config.asset_protocol_scope) (void)scope_->allow_directory(dir);

    std::weak_ptr<GtkShell> weak = weak_from_this();
    bridge_owner_ = std::make_unique<Bridge>(*context_, handler_, *this, [weak](std::string text) {
        if (auto shell = weak.lock()) shell->post_to_page(std::move(text), shell->generation_.load());
    });
    bridge_.store(bridge_owner_.get());

    // One web context with a persistent profile under the user's data and cache folders.
    std::string data_dir = std::string(g_get_user_data_dir()) + "/" + context_->config.identifier;
    std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + context_->config.identifier;
    WebKitWebsiteDataManager* data_manager = settings.incognito
        ? webkit_website_data_manager_new_ephemeral()
        : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                          cache_dir.c_str(), nullptr);
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web_context, "app", on_app_scheme, this, nullptr);
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, (std::string("script-message-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
    add_ipc_script(content);

    // Media with sound may start without a gesture (the preview plays on click of a thumbnail).
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                         content, "website-policies", policies, "is-controlled-by-automation",
                                         options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(policies);
    g_object_unref(content);

    WebKitSettings* web_settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(web_settings, !settings.javascript_disabled);
    webkit_settings_set_media_playback_requires_user_gesture(web_settings, FALSE);
    webkit_settings_set_enable_developer_extras(web_settings, options_.automation ? TRUE : FALSE);

    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);

    // The window "main".
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, settings.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(settings.width), static_cast<int>(settings.height));
    gtk_window_set_resizable(window, settings.resizable);
    gtk_window_set_decorated(window, settings.decorations);
    gtk_window_set_deletable(window, settings.closable);
    gtk_window_set_skip_taskbar_hint(window, settings.skip_taskbar);
    gtk_window_set_keep_above(window, settings.always_on_top);
    gtk_window_set_keep_below(window, settings.always_on_bottom);
    gtk_window_set_accept_focus(window, settings.focusable);
    gtk_window_set_focus_on_map(window, settings.focus);
    gtk_window_set_role(window, settings.label.c_str());
    if (settings.x && settings.y) gtk_window_move(window, static_cast<int>(*settings.x), static_cast<int>(*settings.y));
    if (settings.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    GdkPixbuf* icon_view = gdk_pixbuf_new_from_data(context_->default_window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                    kIconSize, kIconSize, kIconSize * 4, nullptr, nullptr);
    GdkPixbuf* icon = gdk_pixbuf_copy(icon_view);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
    g_object_unref(icon_view);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self_ptr) {
                         auto* self = static_cast<GtkShell*>(self_ptr);
                         self->window_ = nullptr;
                         self->view_ = nullptr;
                         gtk_main_quit();
                     }),
                     this);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    std::string url = std::string(kOrigin) + "/" + settings.url;
    webkit_web_view_load_uri(view_, url.c_str());
    if (settings.maximized) gtk_window_maximize(window);
    if (settings.fullscreen) gtk_window_fullscreen(window);
    if (settings.visible) {
        gtk_widget_show_all(window_);
        if (settings.focus) gtk_window_present(window);
    }
    logger()->info("window open; local media at 127.0.0.1:{}", media_->port());

    // Start-up's session restore (the Secret Service through libsecret and GDBus) on a thread of
    // its own, while the web processes start and the page loads. Not earlier: GTK's start sets the
    // process's locale, which glibc does not make safe against other threads, and GLib's type
    // system can deadlock when one thread registers a type with interfaces (GTask, say) while
    // another initialises a class that needs the same type (WebKit's set-up above does, for
    // many). The GIO and libsecret types that thread uses are registered here first, as GLib does
    // before it starts its own D-Bus thread.
    if (page_loading_) {
        ensure_credential_store_types();
        std::exchange(page_loading_, nullptr)();
    }

    gtk_main();

    if (registry_watch_) g_source_remove(registry_watch_);  // the run goes on by itself
    bridge_.store(nullptr);
    media_->stop();
    g_object_unref(web_context);
    return {};
}

GtkShellOptions gtk_shell_options(int argc, char** argv) {
    GtkShellOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    }
    return options;
}

std::unique_ptr<tarsk_app::DesktopShell> make_gtk_desktop_shell(int argc, char** argv) {
    return std::make_unique<PageDesktopShell<GtkShell>>(std::make_shared<GtkShell>(gtk_shell_options(argc, argv)));
}

}  // namespace tarsk_shell
