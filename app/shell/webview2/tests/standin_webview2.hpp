// A stand-in for the WebView2 runtime, which does not exist under wine: a web view, its
// environment and the event arguments, each implementing the SDK's interface from WebView2.h
// (so a change of the interfaces fails the build). It raises the events the way the runtime
// does and records what the program hands back.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <windows.h>

#include <WebView2.h>

#include "webview2/com.hpp"

namespace standin {

using tarsk_shell::com::Ref;

// COM hands strings out in memory from CoTaskMemAlloc, which the receiver frees with
// CoTaskMemFree. The string getters here go through this function, so each call gives the caller a
// copy of its own. The extra element holds the terminator: "GET" takes 3 + 1 wide characters, and
// an empty string gets a block with just the terminator.
inline LPWSTR task_copy(const std::wstring& s) {
    auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
    std::copy(s.begin(), s.end(), p);
    p[s.size()] = L'\0';
    return p;
}

// Each stand-in answers QueryInterface for its own interface.
template <class I>
class Object : public tarsk_shell::com::Object<I> {
protected:
    virtual const IID& iid() const = 0;

private:
    // Exact comparison with a single ID, so a query for a later version of an interface, such as
    // ICoreWebView2_2, finds no match here. A subclass that takes on a second interface must
    // override this as well as iid.
    bool implements(REFIID riid) const override { return IsEqualIID(riid, iid()); }
};

template <class T, class... A>
Ref<T> make(A&&... args) {
    return Ref<T>::adopt(new T(std::forward<A>(args)...));
}

// What the program builds through Environment and puts on the event arguments; WebView::request
// then reads it back into an Answered. The header text is kept as one unparsed string, so a test
// searches it as text rather than by header name.
class Response final : public Object<ICoreWebView2WebResourceResponse> {
public:
    Response(IStream* content, int status, std::wstring reason, std::wstring headers)
        : content_(content), status_(status), reason_(std::move(reason)), headers_(std::move(headers)) {}
    // A returned interface pointer carries a reference that the caller must release, hence the
    // AddRef. A response without a body gives null with S_OK, so a caller has to test the pointer
    // and not just the result.
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
        *content = content_.get();
        if (*content) (*content)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
        content_ = content;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
        *status = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override {
        status_ = status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override {
        *reason = task_copy(reason_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
        reason_ = reason;
        return S_OK;
    }
    const std::wstring& headers() const { return headers_; }

private:
    const IID& iid() const override { return IID_ICoreWebView2WebResourceResponse; }
    Ref<IStream> content_;
    int status_;
    std::wstring reason_;
    std::wstring headers_;
};

// Makes the responses that the program puts on a request's arguments. Creating a controller is
// refused, so a test creates the WebView itself and passes both objects to the host.
class Environment final : public Object<ICoreWebView2Environment> {
public:
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*) override {
        return E_NOTIMPL;
    }
    // The new object goes out without an AddRef, because its starting reference becomes the
    // caller's. A null reason or header text is stored as an empty string, since building a
    // std::wstring from a null pointer is undefined; content may be null for a response without a
    // body.
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** response) override {
        *response = new Response(content, status, reason ? reason : L"", headers ? headers : L"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
        *version = task_copy(L"stand-in");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler*,
                                                             EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override { return E_NOTIMPL; }

private:
    const IID& iid() const override { return IID_ICoreWebView2Environment; }
};

// The headers of a request as a plain map. Names compare by exact spelling, unlike HTTP's own
// rule, so a test has to write a name as the program looks it up: a value stored under "Range" is
// not found as "range".
class RequestHeaders final : public Object<ICoreWebView2HttpRequestHeaders> {
public:
    explicit RequestHeaders(std::map<std::wstring, std::wstring> headers) : headers_(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
        auto it = headers_.find(name);
        // A missing header is a failure code, 0x80070490, and leaves *value untouched, so a caller
        // may use the string only after success.
        if (it == headers_.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        *value = task_copy(it->second);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR, ICoreWebView2HttpHeadersCollectionIterator**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* value) override {
        *value = headers_.count(name) ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR name, LPCWSTR value) override {
        headers_[name] = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR name) override {
        headers_.erase(name);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator**) override { return E_NOTIMPL; }

private:
    const IID& iid() const override { return IID_ICoreWebView2HttpRequestHeaders; }
    std::map<std::wstring, std::wstring> headers_;
};

class Request final : public Object<ICoreWebView2WebResourceRequest> {
public:
    Request(std::wstring uri, std::wstring method, std::map<std::wstring, std::wstring> headers)
        : uri_(std::move(uri)), method_(std::move(method)), headers_(make<RequestHeaders>(std::move(headers))) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = task_copy(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) override {
        uri_ = uri;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
        *method = task_copy(method_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) override {
        method_ = method;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
        *content = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
        *headers = headers_.get();
        (*headers)->AddRef();
        return S_OK;
    }

private:
    const IID& iid() const override { return IID_ICoreWebView2WebResourceRequest; }
    std::wstring uri_, method_;
    Ref<RequestHeaders> headers_;
};

// Carries a request to the handlers and the program's response back. Since GetDeferral is refused,
// a handler must call put_Response before its Invoke returns; WebView::request looks for the
// response straight after the last handler.
class ResourceRequestedArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgs> {
public:
    explicit ResourceRequestedArgs(Ref<Request> request) : request_(std::move(request)) {}
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
        *request = request_.get();
        (*request)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
        *response = response_.get();
        if (*response) (*response)->AddRef();
        return S_OK;
    }
    // A later call replaces the earlier response, so with several handlers the last one to answer
    // wins.
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
        response_ = response;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
    // Each request is reported as media, whatever its address, so a handler that chose by context
    // would treat a page file like a clip here.
    HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
        *context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_MEDIA;
        return S_OK;
    }
    ICoreWebView2WebResourceResponse* response() const { return response_.get(); }

private:
    const IID& iid() const override { return IID_ICoreWebView2WebResourceRequestedEventArgs; }
    Ref<Request> request_;
    Ref<ICoreWebView2WebResourceResponse> response_;
};

// One message from a page. The source is whatever address the test names, independent of where the
// view has navigated, which lets a test speak as a foreign origin.
class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
public:
    MessageArgs(std::wstring source, std::wstring text) : source_(std::move(source)), text_(std::move(text)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
        *value = task_copy(source_);
        return S_OK;
    }
    // Wraps the text as a JSON string literal, with a backslash before each quote and backslash:
    // the text {"a":1} comes out as "{\"a\":1}". An object that the page sent as text is therefore
    // a string here, not a JSON object.
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* value) override {
        std::wstring json = L"\"";
        for (wchar_t c : text_) {
            if (c == L'"' || c == L'\\') json += L'\\';
            json += c;
        }
        *value = task_copy(json + L"\"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
        *value = task_copy(text_);
        return S_OK;
    }

private:
    const IID& iid() const override { return IID_ICoreWebView2WebMessageReceivedEventArgs; }
    std::wstring source_, text_;
};

// Carries an address to the handlers and their verdict back. A navigation is allowed unless a
// handler calls put_Cancel, and when several do, the last value counts.
class NavigationArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
public:
    NavigationArgs(std::wstring uri, bool user) : uri_(std::move(uri)), user_(user) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = task_copy(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
        *user = user_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* redirected) override {
        *redirected = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
        *cancel = cancel_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        cancel_ = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        *id = 1;
        return S_OK;
    }
    // BOOL is an int, so a nonzero value other than TRUE also counts as cancelled.
    bool cancelled() const { return cancel_ != FALSE; }

private:
    const IID& iid() const override { return IID_ICoreWebView2NavigationStartingEventArgs; }
    std::wstring uri_;
    bool user_;
    BOOL cancel_ = FALSE;
};

class ProcessFailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgs> {
public:
    explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
        *kind = kind_;
        return S_OK;
    }

private:
    const IID& iid() const override { return IID_ICoreWebView2ProcessFailedEventArgs; }
    COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// What one resource request got back.
struct Answered {
    bool intercepted = false;  // false: no filter matched, or no handler answered
    int status = 0;
    std::wstring reason;
    std::wstring headers;
    std::string body;
};

// The web view in two halves: the program registers handlers, filters and scripts through
// ICoreWebView2, and a test raises events through the public methods, then reads the recorded
// fields. Events are synchronous: the handlers have returned by the time request, message_from,
// navigate or process_failed returns, and they are called on the caller's thread. Nothing here
// takes a lock, so program and test must not use the view from two threads at once.
class WebView final : public Object<ICoreWebView2> {
public:
    // ---- what the tests drive -------------------------------------------------------------

    // A request of the page: raised only when a registered filter matches, as the runtime does.
    Answered request(const std::wstring& uri, const std::wstring& method = L"GET",
                     std::map<std::wstring, std::wstring> headers = {}) {
        Answered out;
        bool filtered = false;
        // One match is enough; the filter's resource context was not kept, so the address alone
        // decides.
        for (const auto& f : filters_) filtered = filtered || glob(f, uri);
        if (!filtered) return out;
        auto args = make<ResourceRequestedArgs>(make<Request>(uri, method, std::move(headers)));
        // Handlers run in order of registration, as the map is keyed by rising tokens. Their
        // results are ignored: a handler that fails without putting a response shows up just as a
        // missing one.
        for (auto& [token, h] : resource_handlers_) h->Invoke(this, args.get());
        auto* response = args->response();
        if (!response) return out;
        out.intercepted = true;
        response->get_StatusCode(&out.status);
        LPWSTR reason = nullptr;
        response->get_ReasonPhrase(&reason);
        out.reason = reason ? reason : L"";
        // The reason was copied for this caller by get_ReasonPhrase, so it is freed here once its
        // text has been taken.
        CoTaskMemFree(reason);
        // get_Headers is not implemented, so the text comes from the concrete class. The cast
        // holds only for a response made by Environment::CreateWebResourceResponse; with another
        // implementation of the interface it would be undefined behaviour.
        out.headers = static_cast<Response*>(response)->headers();
        Ref<IStream> content;
        response->get_Content(content.put());
        if (content) {
            // The loop below reads from the stream's current position to its end, as no Seek comes
            // first. A short read may return S_FALSE, which still counts as success, so a count of
            // zero is what ends a good read: a body of 5000 bytes may arrive as 4096, 904 and 0.
            char buf[4096];
            ULONG got = 0;
            while (SUCCEEDED(content->Read(buf, sizeof buf, &got)) && got > 0) out.body.append(buf, got);
        }
        return out;
    }

    // A message the page at `source` posted with chrome.webview.postMessage(text).
    void message_from(const std::wstring& source, const std::wstring& text) {
        auto args = make<MessageArgs>(source, text);
        for (auto& [token, h] : message_handlers_) h->Invoke(this, args.get());
    }

    // A navigation of the top-level document (or of a frame); false when the program cancelled it.
    bool navigate(const std::wstring& uri, bool user_initiated, bool frame = false) {
        auto args = make<NavigationArgs>(uri, user_initiated);
        // Both maps have the same type, so the conditional picks one of them by reference and
        // copies nothing. A frame's navigation reaches the frame handlers alone, never the
        // top-level ones.
        for (auto& [token, h] : frame ? frame_navigation_handlers_ : navigation_handlers_) h->Invoke(this, args.get());
        // A frame leaves the top-level address as it was, and so does a cancelled navigation.
        if (!args->cancelled() && !frame) source_ = uri;
        return !args->cancelled();
    }

    // One of the runtime's processes failed.
    void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
        auto args = make<ProcessFailedArgs>(kind);
        for (auto& [token, h] : process_failed_handlers_) h->Invoke(this, args.get());
    }

    std::vector<std::wstring> posted;   // PostWebMessageAsString, in order
    int reloads = 0;                    // Reload
    std::vector<std::wstring> scripts;  // AddScriptToExecuteOnDocumentCreated
    // Patterns from AddWebResourceRequestedFilter. They outlive the handlers, as removing a filter
    // is refused; once the handlers are gone, a matching request still ends as not intercepted,
    // for want of a response.
    std::vector<std::wstring> filters_;
    std::wstring source_;
    // Handlers still registered over all six events; zero shows that the program has taken each of
    // them back.
    std::size_t handler_count() const {
        return resource_handlers_.size() + message_handlers_.size() + navigation_handlers_.size() +
               frame_navigation_handlers_.size() + new_window_handlers_.size() + process_failed_handlers_.size();
    }

    // ---- ICoreWebView2 --------------------------------------------------------------------
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        // A navigation the program starts itself is not a user's. The result is S_OK even when a
        // handler cancelled it.
        navigate(uri, false);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                     EventRegistrationToken* token) override {
        return add(navigation_handlers_, h, token);
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) override {
        return remove(navigation_handlers_, token);
    }
    HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                          EventRegistrationToken* token) override {
        return add(frame_navigation_handlers_, h, token);
    }
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken token) override {
        return remove(frame_navigation_handlers_, token);
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
        // The script is recorded and not run, so a test can check only its text. The completion
        // handler runs before this method returns, and each script gets the same ID.
        scripts.push_back(script);
        if (done) done->Invoke(S_OK, L"script-1");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
        posted.push_back(text);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                     EventRegistrationToken* token) override {
        return add(message_handlers_, h, token);
    }
    HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override {
        return remove(message_handlers_, token);
    }
    // Kept so that handler_count shows it; no method here raises a new-window event.
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                     EventRegistrationToken* token) override {
        return add(new_window_handlers_, h, token);
    }
    HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) override {
        return remove(new_window_handlers_, token);
    }
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h,
                                                       EventRegistrationToken* token) override {
        return add(resource_handlers_, h, token);
    }
    HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken token) override {
        return remove(resource_handlers_, token);
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR uri,
                                                            const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
        // The context is dropped, so a filter registered for one kind of resource matches them all
        // here. Adding the same pattern twice changes nothing in the result.
        filters_.push_back(uri);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                                EventRegistrationToken* token) override {
        return add(process_failed_handlers_, h, token);
    }
    HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) override {
        return remove(process_failed_handlers_, token);
    }
    // Only counted. No navigation event follows, so a test that needs the program to see a new
    // page calls navigate itself.
    HRESULT STDMETHODCALLTYPE Reload() override {
        ++reloads;
        return S_OK;
    }

    // The rest of the interface is not used by the program.
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings **settings) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR *uri) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR htmlContent) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken token) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken token) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken token) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken token) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken token) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken token) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR javaScript, ICoreWebView2ExecuteScriptCompletedHandler *handler) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT imageFormat, IStream *imageStream, ICoreWebView2CapturePreviewCompletedHandler *handler) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR webMessageAsJson) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR methodName, LPCWSTR parametersAsJson, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler *handler) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32 *value) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL *canGoBack) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL *canGoForward) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GoBack(void) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GoForward(void) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR eventName, ICoreWebView2DevToolsProtocolEventReceiver **receiver) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stop(void) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken token) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR *title) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR name, VARIANT *object) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR name) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OpenDevToolsWindow(void) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(ICoreWebView2ContainsFullScreenElementChangedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken token) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL *containsFullScreenElement) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT resourceContext) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken token) override { return E_NOTIMPL; }

private:
    const IID& iid() const override { return IID_ICoreWebView2; }

    // Shared by the six add_ methods. Refusing a null handler up front is what lets the raising
    // loops call Invoke without a check. Tokens come from one counter for all events and start at
    // 1, so a token left at zero matches no handler, and a token of one event never removes a
    // handler of another.
    template <class H>
    HRESULT add(std::map<INT64, Ref<H>>& handlers, H* h, EventRegistrationToken* token) {
        if (!h || !token) return E_INVALIDARG;
        token->value = ++next_token_;
        handlers[token->value] = h;
        return S_OK;
    }
    // Erasing a token that is not in this map does nothing and still succeeds, so a second removal
    // does no harm.
    template <class H>
    HRESULT remove(std::map<INT64, Ref<H>>& handlers, EventRegistrationToken token) {
        handlers.erase(token.value);
        return S_OK;
    }
    // Matches with a single fallback point: on a mismatch the latest star takes one more character
    // and matching resumes right after it, and earlier stars need no retry. Pattern a*c against
    // abbc: a matches, the star is noted with mark 1, b fails against c twice, which moves mark to
    // 2 and then 3, and c matches at position 3. The whole text has to match, not just a part of
    // it.
    static bool glob(const std::wstring& pattern, const std::wstring& text) {
        // The runtime's filters: "*" matches any run of characters.
        std::size_t p = 0, t = 0, star = std::wstring::npos, mark = 0;
        while (t < text.size()) {
            if (p < pattern.size() && pattern[p] == text[t]) ++p, ++t;
            else if (p < pattern.size() && pattern[p] == L'*') star = p++, mark = t;
            else if (star != std::wstring::npos) p = star + 1, t = ++mark;
            else return false;
        }
        while (p < pattern.size() && pattern[p] == L'*') ++p;
        // The text is used up by now. Trailing stars may match nothing, but any other leftover
        // fails: pattern ab does not match text a.
        return p == pattern.size();
    }

    INT64 next_token_ = 0;
    std::map<INT64, Ref<ICoreWebView2WebResourceRequestedEventHandler>> resource_handlers_;
    std::map<INT64, Ref<ICoreWebView2WebMessageReceivedEventHandler>> message_handlers_;
    std::map<INT64, Ref<ICoreWebView2NavigationStartingEventHandler>> navigation_handlers_;
    std::map<INT64, Ref<ICoreWebView2NavigationStartingEventHandler>> frame_navigation_handlers_;
    std::map<INT64, Ref<ICoreWebView2NewWindowRequestedEventHandler>> new_window_handlers_;
    std::map<INT64, Ref<ICoreWebView2ProcessFailedEventHandler>> process_failed_handlers_;
};

}  // namespace standin
