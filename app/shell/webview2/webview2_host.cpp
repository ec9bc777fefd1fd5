#include "webview2/webview2_host.hpp"

#include <shlwapi.h>

#include <spdlog/spdlog.h>

#include "log.hpp"
#include "webview2/file_stream.hpp"
#include "platform/win32.hpp"

namespace tarsk_shell {

using tessolvane_core::platform::win32::narrow;
using tessolvane_core::platform::win32::widen;

namespace {

constexpr std::string_view kPagePrefix = "http://app.localhost/";
constexpr std::string_view kAssetPrefix = "http://asset.localhost/";

std::shared_ptr<spdlog::logger> logger() { return tessolvane_core::log::target("tarsk_shell"); }

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

std::string js_string(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The path of a URL after the origin `prefix` (which ends with "/"), without query or fragment,
// beginning with "/".
std::string path_after(std::string_view uri, std::string_view prefix) {
    std::string_view rest = uri.substr(prefix.size() - 1);
    auto end = rest.find_first_of("?#");
    return std::string(rest.substr(0, end));
}

// One answer of the web view's resource request.
struct ResourceAnswer {
    int status = 200;
    const wchar_t* reason = L"OK";
    std::string headers;         // "Name: value" lines separated by CRLF
    com::Ref<IStream> content;   // none for an answer without a body
};

void add_header(std::string& headers, std::string_view name, std::string_view value) {
    if (!headers.empty()) headers += "\r\n";
    headers.append(name).append(": ").append(value);
}

ResourceAnswer status_only(int status, const wchar_t* reason) {
    ResourceAnswer a;
    a.status = status;
    a.reason = reason;
    add_header(a.headers, "Access-Control-Allow-Origin", "*");
    add_header(a.headers, "Cache-Control", "no-store");
    add_header(a.headers, "Content-Type", "text/plain");
    return a;
}

}  // namespace

bool is_webview2_own_page(std::wstring_view uri) {
    std::wstring_view origin = kWebView2Origin;
    if (uri.size() < origin.size() || uri.substr(0, origin.size()) != origin) return false;
    return uri.size() == origin.size() || uri[origin.size()] == L'/';
}

WebView2Host::WebView2Host(const AppContext& context, std::shared_ptr<const AssetScope> scope,
                           AppCommandHandler app_commands, DesktopServices& desktop, UiPoster post_to_ui)
    : context_(context), scope_(std::move(scope)), desktop_(desktop), post_to_ui_(std::move(post_to_ui)) {
    bridge_ = std::make_unique<Bridge>(context_, std::move(app_commands), desktop_, [this](std::string text) {
        post_to_page(std::move(text), generation_.load());
    });
}

WebView2Host::~WebView2Host() { detach(); }

std::wstring WebView2Host::start_url() const {
    return std::wstring(kWebView2Origin) + L"/" + widen(context_.config.windows.front().url);
}

std::wstring WebView2Host::ipc_script() const {
    std::string script =
        "(function(){if(window.__TARSK_IPC__)return;"
        "var w=window.chrome&&window.chrome.webview;if(!w)return;var ipc={};"
        "Object.defineProperty(ipc,'assetBase',{value:" +
        js_string(kWebView2AssetBase) +
        ",enumerable:true});"
        "Object.defineProperty(ipc,'post',{value:function(t){w.postMessage(String(t));},enumerable:true});"
        "Object.defineProperty(window,'__TARSK_IPC__',{value:ipc,enumerable:true});"
        "w.addEventListener('message',function(e){"
        "if(typeof e.data==='string'&&typeof ipc.receive==='function')ipc.receive(e.data);});})();";
    return widen(script);
}

HRESULT WebView2Host::attach(ICoreWebView2Environment* environment, ICoreWebView2* view) {
    environment_ = environment;
    view_ = view;
    std::weak_ptr<WebView2Host> weak = weak_from_this();
    HRESULT hr = view->AddScriptToExecuteOnDocumentCreated(ipc_script().c_str(), nullptr);
    if (FAILED(hr)) return hr;
    for (const wchar_t* filter : {L"http://app.localhost/*", L"http://asset.localhost/*"}) {
        hr = view->AddWebResourceRequestedFilter(filter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        if (FAILED(hr)) return hr;
    }
    // Each handler holds the host weakly: the web view may outlive it.
    auto on = [weak](auto member, auto... extra) {
        return [weak, member, extra...](ICoreWebView2*, auto* args) {
            auto self = weak.lock();
            return self ? ((*self).*member)(args, extra...) : S_OK;
        };
    };
    if (FAILED(hr = view->add_WebResourceRequested(
                   com::handler<ICoreWebView2WebResourceRequestedEventHandler>(
                       IID_ICoreWebView2WebResourceRequestedEventHandler, on(&WebView2Host::on_resource_requested))
                       .get(),
                   &resource_token_)) ||
        FAILED(hr = view->add_WebMessageReceived(
                   com::handler<ICoreWebView2WebMessageReceivedEventHandler>(
                       IID_ICoreWebView2WebMessageReceivedEventHandler, on(&WebView2Host::on_message))
                       .get(),
                   &message_token_)) ||
        FAILED(hr = view->add_NavigationStarting(
                   com::handler<ICoreWebView2NavigationStartingEventHandler>(
                       IID_ICoreWebView2NavigationStartingEventHandler, on(&WebView2Host::on_navigation_starting, true))
                       .get(),
                   &navigation_token_)) ||
        FAILED(hr = view->add_FrameNavigationStarting(
                   com::handler<ICoreWebView2NavigationStartingEventHandler>(
                       IID_ICoreWebView2NavigationStartingEventHandler, on(&WebView2Host::on_navigation_starting, false))
                       .get(),
                   &frame_navigation_token_))) {
        return hr;
    }
    return view->add_NewWindowRequested(
        com::handler<ICoreWebView2NewWindowRequestedEventHandler>(IID_ICoreWebView2NewWindowRequestedEventHandler,
                                                                  on(&WebView2Host::on_new_window))
            .get(),
        &new_window_token_);
}

void WebView2Host::detach() {
    if (view_) {
        view_->remove_WebResourceRequested(resource_token_);
        view_->remove_WebMessageReceived(message_token_);
        view_->remove_NavigationStarting(navigation_token_);
        view_->remove_FrameNavigationStarting(frame_navigation_token_);
        view_->remove_NewWindowRequested(new_window_token_);
    }
    view_ = {};
    environment_ = {};
    generation_.fetch_add(1);
}

void WebView2Host::emit(const std::string& event, const std::string& payload_json) {
    bridge_->emit(event, payload_json);
}

void WebView2Host::post_to_page(std::string text, std::uint64_t generation) {
    std::weak_ptr<WebView2Host> weak = weak_from_this();
    post_to_ui_([weak, text = std::move(text), generation] {
        auto self = weak.lock();
        if (!self || !self->view_ || generation != self->generation_.load()) return;  // reloaded since
        self->view_->PostWebMessageAsString(widen(text).c_str());
    });
}

HRESULT WebView2Host::on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args) {
    com::Ref<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
    com::TaskText uri_text, method_text;
    request->get_Uri(uri_text.put());
    request->get_Method(method_text.put());
    std::string uri = narrow(uri_text.str());
    std::string method = narrow(method_text.str());

    ResourceAnswer answer;
    if (starts_with(uri, kPagePrefix)) {
        auto file = serve_page_path(context_.assets, path_after(uri, kPagePrefix));
        if (!file) {
            answer = status_only(404, L"Not Found");
        } else {
            add_header(answer.headers, "Content-Type", file->content_type);
            answer.content = com::Ref<IStream>::adopt(
                SHCreateMemStream(file->bytes.data(), static_cast<UINT>(file->bytes.size())));
        }
    } else if (starts_with(uri, kAssetPrefix)) {
        answer = [&]() -> ResourceAnswer {
            if (method == "OPTIONS") {
                ResourceAnswer a = status_only(204, L"No Content");
                add_header(a.headers, "Access-Control-Allow-Methods", "GET, HEAD");
                add_header(a.headers, "Access-Control-Allow-Headers", "Range");
                return a;
            }
            if (method != "GET" && method != "HEAD") return status_only(405, L"Method Not Allowed");
            // The page appends encodeURIComponent(path): decoded once, it is the file's path.
            auto path = percent_decode(path_after(uri, kAssetPrefix).substr(1));
            if (!path) return status_only(403, L"Forbidden");
            auto check = scope_->check(*path);
            if (check.verdict == AssetScope::Verdict::Forbidden) return status_only(403, L"Forbidden");
            std::uint64_t size = 0;
            if (check.verdict == AssetScope::Verdict::NotFound || !file_size_of(check.resolved, &size)) {
                return status_only(404, L"Not Found");
            }
            com::Ref<ICoreWebView2HttpRequestHeaders> request_headers;
            std::optional<std::string> range_header;
            BOOL has_range = FALSE;
            if (SUCCEEDED(request->get_Headers(request_headers.put())) && request_headers &&
                SUCCEEDED(request_headers->Contains(L"Range", &has_range)) && has_range) {
                com::TaskText value;
                if (SUCCEEDED(request_headers->GetHeader(L"Range", value.put()))) range_header = narrow(value.str());
            }
            ByteRange range = parse_byte_range(range_header, size);
            ResourceAnswer a;
            add_header(a.headers, "Access-Control-Allow-Origin", "*");
            add_header(a.headers, "Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");
            add_header(a.headers, "Cache-Control", "no-store");
            add_header(a.headers, "Accept-Ranges", "bytes");
            if (range.kind == ByteRange::Kind::Unsatisfiable) {
                a.status = 416;
                a.reason = L"Range Not Satisfiable";
                add_header(a.headers, "Content-Range", "bytes */" + std::to_string(size));
                return a;
            }
            if (range.kind == ByteRange::Kind::Partial) {
                a.status = 206;
                a.reason = L"Partial Content";
                add_header(a.headers, "Content-Range",
                           "bytes " + std::to_string(range.start) + "-" +
                               std::to_string(range.start + range.length - 1) + "/" + std::to_string(size));
            }
            add_header(a.headers, "Content-Type", media_content_type(check.resolved));
            add_header(a.headers, "Content-Length", std::to_string(range.length));
            if (method == "GET") {
                a.content = com::Ref<IStream>::adopt(open_file_range_stream(check.resolved, range.start, range.length));
                if (!a.content) return status_only(404, L"Not Found");
            }
            return a;
        }();
        logger()->debug("media {} → {}", method, answer.status);
    } else {
        return S_OK;  // not ours: the web view's own handling
    }

    com::Ref<ICoreWebView2WebResourceResponse> response;
    HRESULT hr = environment_->CreateWebResourceResponse(answer.content.get(), answer.status, answer.reason,
                                                         widen(answer.headers).c_str(), response.put());
    if (FAILED(hr)) return hr;
    return args->put_Response(response.get());
}

HRESULT WebView2Host::on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    com::TaskText source;
    args->get_Source(source.put());
    if (!is_webview2_own_page(source.str())) {
        // Only the application's own page may reach anything native; nothing is answered.
        logger()->warn("a message from {} was ignored", narrow(source.str()));
        return S_OK;
    }
    std::string text;
    com::TaskText message;
    if (SUCCEEDED(args->TryGetWebMessageAsString(message.put()))) {
        text = narrow(message.str());
    } else {
        com::TaskText json;
        args->get_WebMessageAsJson(json.put());
        text = narrow(json.str());
    }
    std::uint64_t generation = generation_.load();
    std::weak_ptr<WebView2Host> weak = weak_from_this();
    bridge_->handle_message(text, context_.config.windows.front().label, true,
                            [weak, generation](std::string reply) {
                                if (auto self = weak.lock()) self->post_to_page(std::move(reply), generation);
                            });
    return S_OK;
}

HRESULT WebView2Host::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args, bool top_level) {
    com::TaskText uri_text;
    args->get_Uri(uri_text.put());
    std::wstring uri = uri_text.str();
    if (is_webview2_own_page(uri) || uri.rfind(L"about:", 0) == 0) {
        if (top_level) {
            // A new document: answers and events meant for the old one are dropped, and the new
            // one starts without subscriptions.
            generation_.fetch_add(1);
            bridge_->page_reset();
        }
        return S_OK;
    }
    // Nothing else is loaded into the window (no remote page may reach the bridge).
    args->put_Cancel(TRUE);
    BOOL user = FALSE;
    args->get_IsUserInitiated(&user);
    open_outside(narrow(uri), user != FALSE);
    return S_OK;
}

HRESULT WebView2Host::on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args) {
    args->put_Handled(TRUE);  // one window only
    com::TaskText uri_text;
    args->get_Uri(uri_text.put());
    BOOL user = FALSE;
    args->get_IsUserInitiated(&user);
    std::wstring uri = uri_text.str();
    if (!is_webview2_own_page(uri)) open_outside(narrow(uri), user != FALSE);
    return S_OK;
}

void WebView2Host::open_outside(const std::string& url, bool user_initiated) {
    if (user_initiated && context_.opener_url_scope.allows(url)) {
        desktop_.open_url(url, [](Answer a) {
            if (!a.ok) logger()->warn("cannot open a link: {}", a.error);
        });
    } else {
        logger()->warn("refused to load {} into the window", url);
    }
}

}  // namespace tarsk_shell
