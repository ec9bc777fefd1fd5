/*
 * Connects a WebView2 control to the application: it answers requests for the page's files and for
 * media, carries messages between the page's script and the bridge, turns away foreign navigations
 * and reacts when a web view process fails. After attach has registered the script, the filters
 * and the handlers, the web view's events drive the rest until detach. Text for the page goes
 * through post_to_page, stamped with a generation number that rises on a new top-level document
 * and on detach, so late text is dropped. Handlers and queued jobs reach the host through
 * weak_from_this, so a shared_ptr must own it before attach is called.
 */
#include "webview2/webview2_host.hpp"

#include <shlwapi.h>

#include <spdlog/spdlog.h>

#include "log.hpp"
#include "media_answer.hpp"
#include "platform/win32.hpp"
#include "url_encoding.hpp"
#include "webview2/file_stream.hpp"

namespace tarsk_shell {

using tessolvane_core::platform::win32::narrow;
using tessolvane_core::platform::win32::widen;

namespace {

// Both prefixes end with "/". path_after depends on that, and it keeps a longer host name such as
// app.localhost.example from matching.
constexpr std::string_view kPagePrefix = "http://app.localhost/";
constexpr std::string_view kAssetPrefix = "http://asset.localhost/";
// The most one media answer sends for a range. The web view reads a response stream to its end
// whatever the page needs, so an open-ended range of a large take is answered in slices like
// this one and the media element asks for the next itself.
constexpr MediaSlice kMediaSlice{4 * 1024 * 1024};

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

}  // namespace

// One answer of the web view's resource request.
struct ResourceAnswer {
    int status = 200;
    std::string headers;         // "Name: value" lines separated by CRLF
    com::Ref<IStream> content;   // none for an answer without a body
};

namespace {

// The separator goes before a line and not after it, so the block never ends in a stray CRLF.
void add_header(std::string& headers, std::string_view name, std::string_view value) {
    if (!headers.empty()) headers += "\r\n";
    headers.append(name).append(": ").append(value);
}

// The shell-independent media answer as the web view takes it, the file's span as a stream.
ResourceAnswer resource_answer(const MediaAnswer& media) {
    ResourceAnswer a;
    a.status = media.status;
    for (const auto& [name, value] : media.headers) add_header(a.headers, name, value);
    if (!media.file.empty()) {
        a.content = com::Ref<IStream>::adopt(open_file_range_stream(media.file, media.start, media.length));
        // The status and headers gathered so far describe a file that can no longer be opened, so
        // the whole answer is replaced. The recursion ends because a plain status answer is
        // expected to name no file.
        if (!a.content) return resource_answer(media_status_answer(404));  // gone since
    }
    return a;
}

}  // namespace

std::string hresult_text(HRESULT hr) {
    // "0x", eight digits and the terminator take 11 characters. The cast matches %lX, since
    // HRESULT is signed: E_ACCESSDENIED gives 0x80070005.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
    return buf;
}

// Picks the message by comparing whole HRESULTs, so Win32 codes are wrapped first:
// ERROR_FILE_NOT_FOUND, which is 2, is matched as 0x80070002. The numeric code is part of the text
// in each branch, including the general one at the end.
std::string web_view_start_error(HRESULT hr, const std::string& profile_folder) {
    const std::string code = " (" + hresult_text(hr) + ")";
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PRODUCT_UNINSTALLED)) {
        return "the Microsoft Edge WebView2 Runtime is not installed" + code +
               "; install the WebView2 Runtime and start Tarsk Orvel again";
    }
    if (hr == E_ACCESSDENIED) {
        return "the web view cannot use its profile folder " + profile_folder + ": access is denied" + code;
    }
    if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_STATE)) {
        return "the web view's profile folder " + profile_folder +
               " is in use by another web view with other settings" + code +
               "; close the other program and start Tarsk Orvel again";
    }
    if (hr == HRESULT_FROM_WIN32(ERROR_DISK_FULL)) {
        return "the disk of the web view's profile folder " + profile_folder + " is full" + code;
    }
    return "cannot create the web view" + code;
}

bool is_webview2_own_page(std::wstring_view uri) {
    std::wstring_view origin = kWebView2Origin;
    if (uri.size() < origin.size() || uri.substr(0, origin.size()) != origin) return false;
    return uri.size() == origin.size() || uri[origin.size()] == L'/';
}

WebView2Host::WebView2Host(const AppContext& context, std::shared_ptr<const AssetScope> scope,
                           AppCommandHandler app_commands, DesktopServices& desktop, UiPoster post_to_ui,
                           std::shared_ptr<RecoveryPolicy> recovery)
    : context_(context),
      scope_(std::move(scope)),
      desktop_(desktop),
      post_to_ui_(std::move(post_to_ui)),
      recovery_(recovery ? std::move(recovery) : std::make_shared<RecoveryPolicy>()) {
    // The bridge belongs to the host, so its sender may hold a plain this. It reads the generation
    // at the moment of sending, so an event goes to the document that is current then; replies to
    // messages use an older stamp, see on_message.
    bridge_ = std::make_unique<Bridge>(context_, std::move(app_commands), desktop_, [this](std::string text) {
        post_to_page(std::move(text), generation_.load());
    });
}

WebView2Host::~WebView2Host() { detach(); }

// The configuration must hold at least one window, because front() on an empty list is undefined;
// on_message relies on the same.
std::wstring WebView2Host::start_url() const {
    return std::wstring(kWebView2Origin) + L"/" + widen(context_.config.windows.front().url);
}

// The script does nothing when it has already run or when chrome.webview is absent. post turns its
// argument into a string, so on_message can read it as text. The page sets ipc.receive itself; a
// message that arrives before that is discarded. assetBase and post are defined without writable,
// so plain assignment cannot replace them.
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

// Call this before navigating to start_url: the script affects only documents created later, and
// requests made before the handlers exist are not answered here. The first failure is returned at
// once, with view_ already set so that detach can undo the registrations.
HRESULT WebView2Host::attach(ICoreWebView2Environment* environment, ICoreWebView2* view) {
    environment_ = environment;
    view_ = view;
    std::weak_ptr<WebView2Host> weak = weak_from_this();
    HRESULT hr = view->AddScriptToExecuteOnDocumentCreated(ipc_script().c_str(), nullptr);
    if (FAILED(hr)) return hr;
    for (const wchar_t* filter : {L"http://app.localhost/*", L"http://asset.localhost/*"}) {
        // WebResourceRequested is raised just for addresses that match a filter, so these patterns
        // must stay in step with kPagePrefix and kAssetPrefix.
        hr = view->AddWebResourceRequestedFilter(filter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        if (FAILED(hr)) return hr;
    }
    // Each handler holds the host weakly: the web view may outlive it. What a handler throws is
    // logged by the COM helper, which then gives the failure's answer: a refused request, a
    // cancelled navigation, no new window.
    auto on = [weak](auto member, auto... extra) {
        // Binds a member function and optional fixed arguments into a COM callback:
        // on(&WebView2Host::on_navigation_starting, true) ends as a call with (args, true). Once
        // the host is gone the event is left untouched and reported as handled.
        return [weak, member, extra...](ICoreWebView2*, auto* args) {
            auto self = weak.lock();
            return self ? ((*self).*member)(args, extra...) : S_OK;
        };
    };
    auto refuse_request = [weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        auto self = weak.lock();
        return self ? self->answer(args, resource_answer(media_status_answer(403))) : S_OK;
    };
    // This needs no host, so a navigation can be cancelled whatever state the host is in.
    auto cancel_navigation = [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        return args->put_Cancel(TRUE);
    };
    // The chain stores each result in hr and stops at the first failure. The handler temporaries
    // may die at the end of the expression because the web view holds its own COM reference to
    // what it registers. The true and false arguments tell top-level navigations from those of
    // frames.
    if (FAILED(hr = view->add_WebResourceRequested(
                   com::handler<ICoreWebView2WebResourceRequestedEventHandler>(
                       IID_ICoreWebView2WebResourceRequestedEventHandler, on(&WebView2Host::on_resource_requested),
                       refuse_request)
                       .get(),
                   &resource_token_)) ||
        FAILED(hr = view->add_WebMessageReceived(
                   com::handler<ICoreWebView2WebMessageReceivedEventHandler>(
                       IID_ICoreWebView2WebMessageReceivedEventHandler, on(&WebView2Host::on_message))
                       .get(),
                   &message_token_)) ||
        FAILED(hr = view->add_NavigationStarting(
                   com::handler<ICoreWebView2NavigationStartingEventHandler>(
                       IID_ICoreWebView2NavigationStartingEventHandler, on(&WebView2Host::on_navigation_starting, true),
                       cancel_navigation)
                       .get(),
                   &navigation_token_)) ||
        FAILED(hr = view->add_FrameNavigationStarting(
                   com::handler<ICoreWebView2NavigationStartingEventHandler>(
                       IID_ICoreWebView2NavigationStartingEventHandler, on(&WebView2Host::on_navigation_starting, false),
                       cancel_navigation)
                       .get(),
                   &frame_navigation_token_)) ||
        FAILED(hr = view->add_NewWindowRequested(
                   com::handler<ICoreWebView2NewWindowRequestedEventHandler>(
                       IID_ICoreWebView2NewWindowRequestedEventHandler, on(&WebView2Host::on_new_window),
                       [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                           return args->put_Handled(TRUE);
                       })
                       .get(),
                   &new_window_token_))) {
        return hr;
    }
    return view->add_ProcessFailed(
        com::handler<ICoreWebView2ProcessFailedEventHandler>(IID_ICoreWebView2ProcessFailedEventHandler,
                                                             on(&WebView2Host::on_process_failed))
            .get(),
        &process_failed_token_);
}

// The handlers are removed while view_ is still held, and only then are the references released.
// Raising the generation also drops text still queued if a new view is attached afterwards. A
// second call, such as the one from the destructor, skips the removal.
void WebView2Host::detach() {
    if (view_) {
        view_->remove_WebResourceRequested(resource_token_);
        view_->remove_WebMessageReceived(message_token_);
        view_->remove_NavigationStarting(navigation_token_);
        view_->remove_FrameNavigationStarting(frame_navigation_token_);
        view_->remove_NewWindowRequested(new_window_token_);
        view_->remove_ProcessFailed(process_failed_token_);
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
    // The checks run inside the job, because the page can change between queueing and running.
    // Text stamped 3 is dropped if a navigation has meanwhile raised the generation to 4.
    post_to_ui_([weak, text = std::move(text), generation] {
        auto self = weak.lock();
        if (!self || !self->view_ || generation != self->generation_.load()) return;  // reloaded since
        self->view_->PostWebMessageAsString(widen(text).c_str());
    });
}

HRESULT WebView2Host::on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args) {
    com::Ref<ICoreWebView2WebResourceRequest> request;
    // Returning without setting a response leaves the request to the web view's own handling.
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
            answer = resource_answer(media_status_answer(404));
        } else {
            // The status stays at its default of 200 here.
            add_header(answer.headers, "Content-Type", file->content_type);
            // SHCreateMemStream copies the bytes, so the stream does not depend on file, which
            // ends with this block.
            answer.content = com::Ref<IStream>::adopt(
                SHCreateMemStream(file->bytes.data(), static_cast<UINT>(file->bytes.size())));
        }
    } else if (starts_with(uri, kAssetPrefix)) {
        // The page appends encodeURIComponent(path): decoded once, it is the file's path.
        MediaRequest media{method, tessolvane_core::url::percent_decode(path_after(uri, kAssetPrefix).substr(1)), std::nullopt};
        // Declared outside the if below so that the text lasts until the media request is
        // answered, even if media.range merely refers to it.
        std::string range;
        com::Ref<ICoreWebView2HttpRequestHeaders> request_headers;
        BOOL has_range = FALSE;
        // If any of these steps fails, media.range stays empty and the request is treated as one
        // without a range.
        if (SUCCEEDED(request->get_Headers(request_headers.put())) && request_headers &&
            SUCCEEDED(request_headers->Contains(L"Range", &has_range)) && has_range) {
            com::TaskText value;
            if (SUCCEEDED(request_headers->GetHeader(L"Range", value.put()))) media.range = range = narrow(value.str());
        }
        answer = resource_answer(answer_media_request(media, *scope_, &disk_file_size, kMediaSlice));
        logger()->debug("media {} → {}", method, answer.status);
    } else {
        return S_OK;  // not ours: the web view's own handling
    }

    // The local variable answer hides the method of that name, hence this->.
    return this->answer(args, answer);
}

HRESULT WebView2Host::answer(ICoreWebView2WebResourceRequestedEventArgs* args, const ResourceAnswer& answer) {
    // After detach there is no environment to make a response with, so the request is left alone.
    if (!environment_) return S_OK;
    com::Ref<ICoreWebView2WebResourceResponse> response;
    // An empty content gives a null stream, which means a response without a body. The widened
    // strings live until the call returns.
    HRESULT hr = environment_->CreateWebResourceResponse(answer.content.get(), answer.status,
                                                         widen(media_reason_phrase(answer.status)).c_str(),
                                                         widen(answer.headers).c_str(), response.put());
    if (FAILED(hr)) return hr;
    return args->put_Response(response.get());
}

ProcessFailure process_failure_of(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
        return ProcessFailure::BrowserExited;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
        return ProcessFailure::PageExited;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
        return ProcessFailure::PageUnresponsive;
    default:
        return ProcessFailure::Other;  // frames and helper processes: the runtime recovers them itself
    }
}

HRESULT WebView2Host::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
    // The policy holds the recovery state and this method carries out its decision. on_message
    // feeds the same policy with signs of life from the page.
    switch (recovery_->on_failure(process_failure_of(kind))) {
    case RecoveryPolicy::Action::Wait:
        logger()->warn("the page is not responding: waiting for it before reloading it");
        return S_OK;
    case RecoveryPolicy::Action::Reload:
        logger()->warn("the page's process went away or stopped responding ({}): reloading the page",
                       static_cast<int>(kind));
        // A reload raises NavigationStarting, and that handler moves the generation on and resets
        // the bridge, so neither is done here.
        return view_ ? view_->Reload() : S_OK;
    case RecoveryPolicy::Action::RecreateView:
        logger()->error("the web view's browser process exited: making a new web view");
        // Handed to the UI poster and not called directly, so that replacing the view need not
        // happen inside one of its own events.
        if (browser_exited_) post_to_ui_(browser_exited_);
        return S_OK;
    case RecoveryPolicy::Action::GiveUp:
        logger()->error("no more attempts to recover the web view: {}", recovery_->give_up_reason());
        // The job carries copies of the callback and the reason, so it does not need the host to
        // be alive when it runs.
        if (gave_up_) post_to_ui_([job = gave_up_, reason = recovery_->give_up_reason()] { job(reason); });
        return S_OK;
    case RecoveryPolicy::Action::Nothing:
        if (process_failure_of(kind) == ProcessFailure::Other) {
            logger()->warn("a web view helper process failed ({})", static_cast<int>(kind));
        }
        return S_OK;
    }
    return S_OK;
}

HRESULT WebView2Host::on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    com::TaskText source;
    args->get_Source(source.put());
    if (!is_webview2_own_page(source.str())) {
        // Only the application's own page may reach anything native; nothing is answered.
        logger()->warn("a message from {} was ignored", narrow(source.str()));
        return S_OK;
    }
    // This comes after the source check, so a message from a foreign document does not count as a
    // sign of life.
    recovery_->on_page_message();  // the page responds
    std::string text;
    com::TaskText message;
    // This call fails when the page posted something other than a string. The message is then
    // taken as JSON text, so an object {a:1} arrives as {"a":1}.
    if (SUCCEEDED(args->TryGetWebMessageAsString(message.put()))) {
        text = narrow(message.str());
    } else {
        com::TaskText json;
        args->get_WebMessageAsJson(json.put());
        text = narrow(json.str());
    }
    // Taken before the bridge runs, so a reply belongs to the document that asked. If the message
    // came at generation 5 and the page reloads before the answer, the reply is still stamped 5
    // and post_to_page drops it.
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
    // rfind with position 0 looks at the start alone, so it is a prefix test that lets about:blank
    // and its like through.
    if (is_webview2_own_page(uri) || uri.rfind(L"about:", 0) == 0) {
        // A navigation inside a frame leaves the page around it in place, so its pending replies
        // and subscriptions must survive.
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
    // Stays FALSE if the query fails, so an address of unknown cause is not opened outside.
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
    // A new window for the application's own page is dropped without a log entry; other addresses
    // go the same way as a cancelled navigation.
    if (!is_webview2_own_page(uri)) open_outside(narrow(uri), user != FALSE);
    return S_OK;
}

// Both conditions must hold: a user's action caused the request, and the configured scope allows
// the address. A script that navigates by itself is refused even for an allowed address. The
// result callback captures nothing, so it may run after the host is gone.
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
