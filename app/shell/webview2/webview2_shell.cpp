// The WebView2 desktop shell: the window "main", the web view's environment and controller, the
// folder dialog, reveal in Explorer, and the queue that brings answers from any thread to the
// window's thread. What the web view asks of the program is WebView2Host's.
#include "webview2/webview2_shell.hpp"

#include <deque>
#include <mutex>

#include "platform/win32.hpp"  // <windows.h>, which <shlobj.h> needs first

#include <shlobj.h>
#include <shobjidl.h>

#include <WebView2.h>
#include <spdlog/spdlog.h>

#include "app_context.hpp"
#include "asset_scope.hpp"
#include "bridge.hpp"
#include "log.hpp"
#include "page_shell.hpp"
#include "platform/browser.hpp"
#include "webview2/com.hpp"
#include "webview2/webview2_host.hpp"

namespace tarsk_shell {

namespace win32 = tessolvane_core::platform::win32;
using win32::narrow;
using win32::widen;
using tessolvane_core::err;
using tessolvane_core::Status;

namespace {

constexpr UINT kRunQueued = WM_APP + 1;
constexpr wchar_t kWindowClass[] = L"TarskOrvelMain";
constexpr wchar_t kQueueClass[] = L"TarskOrvelQueue";
constexpr int kIconGroup = 32512;

std::shared_ptr<spdlog::logger> logger() { return tessolvane_core::log::target("tarsk_shell"); }


std::wstring executable_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return L".";
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using VersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// WebView2Loader.dll from the program's folder, held for as long as the shell runs.
struct Loader {
    win32::UniqueModule module;
    CreateEnvironmentFn create = nullptr;
    VersionFn version = nullptr;
    std::string missing;
};

Loader load_loader() {
    Loader l;
    std::wstring path = executable_folder() + L"\\WebView2Loader.dll";
    l.module.reset(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    if (!l.module) {
        l.missing = "WebView2Loader.dll is missing beside the program (" + narrow(path) + ")";
        return l;
    }
    l.create = reinterpret_cast<CreateEnvironmentFn>(
        reinterpret_cast<void*>(GetProcAddress(l.module.get(), "CreateCoreWebView2EnvironmentWithOptions")));
    l.version = reinterpret_cast<VersionFn>(
        reinterpret_cast<void*>(GetProcAddress(l.module.get(), "GetAvailableCoreWebView2BrowserVersionString")));
    if (!l.create || !l.version) l.missing = "WebView2Loader.dll beside the program is not a WebView2 loader";
    return l;
}


std::wstring user_data_folder(const std::string& identifier) {
    com::TaskText base;
    std::wstring folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, base.put())) && base) {
        folder = base.str() + L"\\" + widen(identifier);
    }
    if (!folder.empty()) CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

}  // namespace

class WebView2Shell : public tarsk_app::ShellPort, public DesktopServices, public std::enable_shared_from_this<WebView2Shell> {
public:
    WebView2Shell() : scope_(std::make_shared<AssetScope>()) {}

    void set_handler(AppCommandHandler handler) { handler_ = std::move(handler); }

    // ShellPort -----------------------------------------------------------------------------
    void emit(const std::string& event, const std::string& payload_json) override {
        std::lock_guard lock(host_mutex_);
        if (host_) host_->emit(event, payload_json);
    }
    tessolvane_core::Status<std::string> allow_directory(const std::string& dir) override {
        return scope_->allow_directory(dir);
    }

    // DesktopServices -------------------------------------------------------------------------
    void pick_folder(const std::string& title, const std::optional<std::string>& start,
                     std::function<void(FolderPick)> done) override;
    void reveal_items(const std::vector<std::string>& paths, Responder respond) override;
    void open_url(const std::string& url, Responder respond) override {
        auto status = tessolvane_core::platform::open_in_default_browser(url);
        respond(status.ok() ? ok_value(nullptr) : failure(status.error()));
    }

    // Runs the window until it closes; the error text when it cannot start. A program started
    // from Explorer has no standard error: then the error is shown in a message box as well.
    Status<std::string> run(AppContext context) {
        auto ran = run_window(std::move(context));
        HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
        if (!ran && (err == nullptr || err == INVALID_HANDLE_VALUE)) {
            MessageBoxW(nullptr, widen("Tarsk Orvel cannot start: " + ran.error()).c_str(), L"Tarsk Orvel",
                        MB_OK | MB_ICONERROR);
        }
        return ran;
    }

private:
    Status<std::string> run_window(AppContext context);
    // From any thread: runs `job` on the window's thread.
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(queue_mutex_);
            queue_.push_back(std::move(job));
        }
        // To a window, not the thread: modal loops (dialogs, moving the window) drop thread messages.
        PostMessageW(queue_window_, kRunQueued, 0, 0);
    }
    void run_queued() {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(queue_mutex_);
                if (queue_.empty()) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job();
        }
    }
    void fail(std::string error) {
        if (restarting_) return show_dead(error);  // the window stays, saying what happened
        if (error_.ok()) error_ = err(std::move(error));
        if (window_) DestroyWindow(window_);
        else PostQuitMessage(1);
    }
    void create_window();
    HRESULT create_environment();
    void on_environment(HRESULT hr, ICoreWebView2Environment* environment);
    void recreate_view();
    void give_up(const std::string& reason);
    void release_view();
    void show_dead(const std::string& error);
    void focus_page() {
        if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }
    void on_controller(HRESULT hr, ICoreWebView2Controller* controller);
    void fit_view();
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

    AppCommandHandler handler_;
    std::shared_ptr<AssetScope> scope_;
    std::unique_ptr<AppContext> context_;
    std::mutex host_mutex_;
    std::shared_ptr<WebView2Host> host_;
    com::Ref<ICoreWebView2Environment> environment_;
    com::Ref<ICoreWebView2Controller> controller_;
    com::Ref<ICoreWebView2> view_;
    HWND window_ = nullptr;
    HWND queue_window_ = nullptr;  // message-only: runs the queued jobs
    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;
    Status<std::string> error_;  // the first failure after the window opened
    std::wstring last_folder_;
    Loader loader_;
    std::wstring data_folder_;
    // Bounds the reloads and new web views over the window's life (every web view shares it).
    std::shared_ptr<RecoveryPolicy> recovery_ = std::make_shared<RecoveryPolicy>();
    bool restarting_ = false;  // making a new web view after the browser process exited
    std::wstring dead_text_;   // shown in the window when no web view could be made again
};

void WebView2Shell::pick_folder(const std::string& title, const std::optional<std::string>& start,
                                std::function<void(FolderPick)> done) {
    // Shown from the queue, not inside the web view's message event: the dialog runs a modal loop.
    std::weak_ptr<WebView2Shell> weak = weak_from_this();
    post([weak, title, start, done] {
        auto self = weak.lock();
        if (!self) return done(FolderPick::cancelled());
        com::Ref<IFileOpenDialog> dialog;
        HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                      reinterpret_cast<void**>(dialog.put()));
        if (FAILED(hr)) return done(FolderPick::failed("cannot open the folder dialog (" + hresult_text(hr) + ")"));
        FILEOPENDIALOGOPTIONS options = 0;
        dialog->GetOptions(&options);
        dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
        dialog->SetTitle(widen(title.empty() ? std::string("Choose destination folder") : title).c_str());
        std::wstring folder = start ? widen(*start) : self->last_folder_;
        com::Ref<IShellItem> start_item;
        if (!folder.empty() &&
            SUCCEEDED(SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_IShellItem,
                                                  reinterpret_cast<void**>(start_item.put())))) {
            dialog->SetFolder(start_item.get());
        }
        hr = dialog->Show(self->window_);  // modal to the window
        if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return done(FolderPick::cancelled());
        if (FAILED(hr)) return done(FolderPick::failed("the folder dialog failed (" + hresult_text(hr) + ")"));
        com::Ref<IShellItem> item;
        com::TaskText path;
        if (FAILED(dialog->GetResult(item.put())) || FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, path.put())) ||
            !path) {
            return done(FolderPick::cancelled());
        }
        self->last_folder_ = path.str();
        // The path's UTF-16 units as they are: an unpaired surrogate is refused, not replaced.
        const std::wstring& units = self->last_folder_;
        done(FolderPick::from_utf16(std::u16string(units.begin(), units.end())));
    });
}

void WebView2Shell::reveal_items(const std::vector<std::string>& paths, Responder respond) {
    post([paths, respond] {
        for (const auto& p : paths) {
            std::wstring wide = widen(p);
            PIDLIST_ABSOLUTE item = wide.empty() ? nullptr : ILCreateFromPathW(wide.c_str());
            if (!item) return respond(failure("cannot reveal " + p + ": no such file or folder"));
            // With no child items, Explorer opens the item's folder with the item selected.
            HRESULT hr = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
            ILFree(item);
            if (FAILED(hr)) return respond(failure("cannot reveal " + p + " (" + hresult_text(hr) + ")"));
        }
        respond(ok_value(nullptr));
    });
}

LRESULT CALLBACK WebView2Shell::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<WebView2Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
    case WM_NCCREATE: {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        break;
    }
    case WM_SIZE:
        if (self) self->fit_view();
        return 0;
    case WM_MOVE:
    case WM_MOVING:
        // The web view places its own pop-ups (menus, pickers) by the window's position.
        if (self && self->controller_) self->controller_->NotifyParentWindowPositionChanged();
        break;
    case WM_SETFOCUS:
        if (self) self->focus_page();  // keys go to the page, not to the empty host window
        return 0;
    case WM_ACTIVATE:
        if (self && LOWORD(wp) != WA_INACTIVE) self->focus_page();
        break;
    case WM_PAINT:
        if (self && !self->dead_text_.empty()) {
            PAINTSTRUCT paint;
            HDC dc = BeginPaint(hwnd, &paint);
            RECT area{};
            GetClientRect(hwnd, &area);
            InflateRect(&area, -24, -24);
            FillRect(dc, &paint.rcPaint, reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
            DrawTextW(dc, self->dead_text_.c_str(), -1, &area, DT_WORDBREAK | DT_NOPREFIX);
            EndPaint(hwnd, &paint);
            return 0;
        }
        break;
    case WM_DPICHANGED: {
        auto* suggested = reinterpret_cast<RECT*>(lp);
        SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_DESTROY:
        if (self) self->window_ = nullptr;
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

void WebView2Shell::fit_view() {
    if (!controller_ || !window_) return;
    RECT bounds{};
    GetClientRect(window_, &bounds);
    controller_->put_Bounds(bounds);
}

void WebView2Shell::create_window() {
    const WindowSettings& settings = context_->config.windows.front();
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WebView2Shell::window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = kWindowClass;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconGroup), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
    wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconGroup), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    RegisterClassExW(&wc);

    DWORD style = WS_OVERLAPPEDWINDOW;
    if (!settings.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME);
    if (!settings.maximizable) style &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
    if (!settings.minimizable) style &= ~static_cast<DWORD>(WS_MINIMIZEBOX);
    DWORD ex_style = settings.always_on_top ? WS_EX_TOPMOST : 0;
    // Windows places the window; its size is set once its monitor's scale is known.
    window_ = CreateWindowExW(ex_style, kWindowClass, widen(settings.title).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, this);
    if (!window_) return fail("cannot create the window (error " + std::to_string(GetLastError()) + ")");
    // The inner area is width x height logical pixels: scaled by the monitor's DPI.
    UINT dpi = GetDpiForWindow(window_);
    if (dpi == 0) dpi = USER_DEFAULT_SCREEN_DPI;
    RECT rect{0, 0, MulDiv(static_cast<int>(settings.width), static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
              MulDiv(static_cast<int>(settings.height), static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
    AdjustWindowRectExForDpi(&rect, style, FALSE, ex_style, dpi);
    SetWindowPos(window_, nullptr, 0, 0, rect.right - rect.left, rect.bottom - rect.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (settings.visible) {
        ShowWindow(window_, settings.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
        if (settings.focus) SetForegroundWindow(window_);
    }
}

void WebView2Shell::on_environment(HRESULT hr, ICoreWebView2Environment* environment) {
    if (FAILED(hr) || !environment) return fail(web_view_start_error(FAILED(hr) ? hr : E_FAIL, narrow(data_folder_)));
    environment_ = environment;
    if (!window_) create_window();
    if (!window_) return;
    std::weak_ptr<WebView2Shell> weak = weak_from_this();
    hr = environment->CreateCoreWebView2Controller(
        window_, com::handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                     IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                     [weak](HRESULT result, ICoreWebView2Controller* controller) {
                         if (auto self = weak.lock()) self->on_controller(result, controller);
                         return S_OK;
                     })
                     .get());
    if (FAILED(hr)) fail(web_view_start_error(hr, narrow(data_folder_)));
}

void WebView2Shell::on_controller(HRESULT hr, ICoreWebView2Controller* controller) {
    if (FAILED(hr) || !controller) return fail(web_view_start_error(FAILED(hr) ? hr : E_FAIL, narrow(data_folder_)));
    controller_ = controller;
    if (FAILED(controller->get_CoreWebView2(view_.put())) || !view_) return fail("the web view has no content");
    const WindowSettings& settings = context_->config.windows.front();
    com::Ref<ICoreWebView2Settings> web_settings;
    if (SUCCEEDED(view_->get_Settings(web_settings.put())) && web_settings) {
        web_settings->put_IsScriptEnabled(settings.javascript_disabled ? FALSE : TRUE);
        web_settings->put_IsWebMessageEnabled(TRUE);
        web_settings->put_IsZoomControlEnabled(settings.zoom_hotkeys_enabled ? TRUE : FALSE);
        web_settings->put_AreDevToolsEnabled(FALSE);
    }
    auto host = std::make_shared<WebView2Host>(
        *context_, scope_, handler_, *this,
        [weak = weak_from_this()](std::function<void()> job) {
            if (auto self = weak.lock()) self->post(std::move(job));
        },
        recovery_);
    host->on_browser_exited([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->recreate_view();
    });
    host->on_gave_up([weak = weak_from_this()](const std::string& reason) {
        if (auto self = weak.lock()) self->give_up(reason);
    });
    hr = host->attach(environment_.get(), view_.get());
    if (FAILED(hr)) return fail("cannot set up the web view (" + hresult_text(hr) + ")");
    {
        std::lock_guard lock(host_mutex_);
        host_ = host;
    }
    fit_view();
    controller_->put_IsVisible(TRUE);
    view_->Navigate(host->start_url().c_str());
    restarting_ = false;
    // Keyboard focus to the page from the start (WM_SETFOCUS and activation move it there later).
    if (GetForegroundWindow() == window_) focus_page();
}

HRESULT WebView2Shell::create_environment() {
    std::weak_ptr<WebView2Shell> weak = weak_from_this();
    return loader_.create(nullptr, data_folder_.empty() ? nullptr : data_folder_.c_str(), nullptr,
                          com::handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                              IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                              [weak](HRESULT result, ICoreWebView2Environment* environment) {
                                  if (auto self = weak.lock()) self->on_environment(result, environment);
                                  return S_OK;
                              },
                              [weak](HRESULT, ICoreWebView2Environment*) {
                                  if (auto self = weak.lock()) self->fail("cannot create the web view");
                                  return S_OK;
                              })
                              .get());
}

// The browser process exited: the web view and its environment are dead. A new environment and
// web view are made in the same window; when that fails, the window says so.
void WebView2Shell::recreate_view() {
    if (restarting_ || !window_) return;
    restarting_ = true;
    release_view();
    HRESULT hr = create_environment();
    if (FAILED(hr)) fail(web_view_start_error(hr, narrow(data_folder_)));
}

// The web view keeps failing: it is dropped, and the window says why.
void WebView2Shell::give_up(const std::string& reason) {
    release_view();
    show_dead(reason);
}

// Drops the host's handlers and every web view object (on the window's thread).
void WebView2Shell::release_view() {
    {
        std::lock_guard lock(host_mutex_);
        if (host_) host_->detach();
        host_.reset();
    }
    if (controller_) controller_->Close();
    view_ = {};
    controller_ = {};
    environment_ = {};
}

void WebView2Shell::show_dead(const std::string& error) {
    const std::string text = "The web view stopped and could not be started again: " + error +
                             ". Close Tarsk Orvel and start it again.";
    logger()->error("{}", text);
    dead_text_ = widen(text);
    if (window_) InvalidateRect(window_, nullptr, TRUE);
}

Status<std::string> WebView2Shell::run_window(AppContext context) {
    context_ = std::make_unique<AppContext>(std::move(context));
    // Per-monitor DPI awareness, before the first window of the process (Windows refuses the
    // change once one exists); the manifest holds only the Common-Controls dependency.
    if (!SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) &&
        !SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE)) {
        logger()->warn("the window is not DPI-aware (error {}): it may look blurred when scaled", GetLastError());
    }
    WNDCLASSEXW queue_class{};
    queue_class.cbSize = sizeof queue_class;
    queue_class.hInstance = GetModuleHandleW(nullptr);
    queue_class.lpszClassName = kQueueClass;
    queue_class.lpfnWndProc = [](HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        if (msg == kRunQueued) {
            reinterpret_cast<WebView2Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))->run_queued();
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    };
    RegisterClassExW(&queue_class);
    queue_window_ = CreateWindowExW(0, kQueueClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
    if (!queue_window_) return err("cannot create the message window (error " + std::to_string(GetLastError()) + ")");
    SetWindowLongPtrW(queue_window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // The configuration's folders (none ship) start the scope; one that is no absolute path adds nothing.
    for (const auto& dir : context_->config.asset_protocol_scope) (void)scope_->allow_directory(dir);

    // Both outlive every web view object: the objects are released before this function returns.
    com::Apartment apartment(COINIT_APARTMENTTHREADED);
    HRESULT hr = apartment.result();
    if (FAILED(hr)) return err("cannot initialise COM (" + hresult_text(hr) + ")");

    loader_ = load_loader();
    if (!loader_.missing.empty()) return err(loader_.missing);
    data_folder_ = user_data_folder(context_->config.identifier);
    com::TaskText version;
    hr = loader_.version(nullptr, version.put());
    if (SUCCEEDED(hr) && version) logger()->info("WebView2 Runtime {}", narrow(version.str()));
    else return err(web_view_start_error(FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), narrow(data_folder_)));

    hr = create_environment();
    if (FAILED(hr)) return err(web_view_start_error(hr, narrow(data_folder_)));

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    release_view();
    {
        std::lock_guard lock(queue_mutex_);
        queue_.clear();  // answers for a page that is gone
    }
    loader_ = {};  // after the last web view object, before COM ends
    DestroyWindow(queue_window_);
    queue_window_ = nullptr;
    return error_;
}

std::unique_ptr<tarsk_app::DesktopShell> make_webview2_desktop_shell(int, char**) {
    return std::make_unique<PageDesktopShell<WebView2Shell>>(std::make_shared<WebView2Shell>());
}

}  // namespace tarsk_shell
