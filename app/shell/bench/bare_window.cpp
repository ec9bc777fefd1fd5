// The baseline of the window benchmark: a bare WebKitGTK window that serves a page folder from a
// custom URI scheme (files read from disk, nothing compressed) and answers every message of the
// page with an error, so the page starts up as far as it can. Prints
// "first-command <unix ms>" when the page's first message arrives.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

std::string g_root;
// The window holds the view once it is added; this pointer lets on_message reach it.
WebKitWebView* g_view = nullptr;
bool g_first = true;

// Goes by the ending alone and respects letter case. An unknown ending gives the general binary
// type.
const char* type_of(const std::string& p) {
    auto ends = [&](const char* e) { return p.size() >= strlen(e) && p.compare(p.size() - strlen(e), strlen(e), e) == 0; };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".woff") || ends(".woff2")) return "application/font-woff";
    return "application/octet-stream";
}

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    std::ifstream in(g_root + path, std::ios::binary);
    if (!in) {
        // An unknown path gets the start page. path is changed along with the file so that the
        // content type below fits what is sent. If that file is missing too, the body is empty.
        path = "/index.html";
        in.open(g_root + path, std::ios::binary);
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    // g_bytes_new copies the data, so the stream does not depend on the local string after this
    // function returns.
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(data.size()));
    webkit_uri_scheme_response_set_content_type(r, type_of(path));
    webkit_uri_scheme_request_finish_with_response(request, r);
    // These calls give back the references made here; the request holds its own for as long as it
    // needs them.
    g_object_unref(r);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    // The time is taken before the message is read or answered, so that work is not part of the
    // measurement. The flush delivers the line at once even when stdout is a pipe.
    if (g_first) {
        g_first = false;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
        std::printf("first-command %lld\n", static_cast<long long>(ms));
        std::fflush(stdout);
    }
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    std::smatch m;
    std::string t = text ? text : "";
    g_free(text);
    static const std::regex id_re("\"id\"\\s*:\\s*(\\d+)");
    // A message without a numeric id has no reply to match, so it is dropped after the time has
    // been printed.
    if (!std::regex_search(t, m, id_re)) return;
    // The id consists of digits only, so it can go into the script without escaping: for id 7 the
    // page receives {"id":7,"ok":false,"error":"bare window"}. The && skips the call while the
    // page has not set receive yet.
    std::string script = "window.__TARSK_IPC__.receive&&window.__TARSK_IPC__.receive('{\"id\":" + m[1].str() +
                         ",\"ok\":false,\"error\":\"bare window\"}');";
    webkit_web_view_evaluate_javascript(g_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

// Returns 2 without a page folder and 101 when GTK cannot start, for example without a display.
// The scheme, the message handler and the script are set up before the view loads its page,
// because the page uses them from its start.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tarsk_bare_window <page folder>\n");
        return 2;
    }
    g_root = argv[1];
    if (!gtk_init_check(nullptr, nullptr)) return 101;
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "app", on_scheme, nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The part after "::" must equal the name registered on the next line. Connecting first means
    // no message can arrive unheard.
    g_signal_connect(content, "script-message-received::bare", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "bare");
    // Injected at document start, so post exists before the page's own scripts run.
    WebKitUserScript* script = webkit_user_script_new(
        "window.__TARSK_IPC__={assetBase:'',post:function(t){window.webkit.messageHandlers.bare.postMessage(String(t));}};",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The context and the content manager can be set only at construction, hence g_object_new with
    // both.
    g_view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 820);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
    // Closing the window ends gtk_main, and with it the program.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(g_view, "app://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
