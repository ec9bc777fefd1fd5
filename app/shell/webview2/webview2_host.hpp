// The WebView2 glue of the Windows shell, without the window: what the web view asks of the
// program and what the program sends to the page. It works on the SDK's interfaces only, so the
// tests drive it through a stand-in web view built on the same headers.
//
// - The page's own origin is http://app.localhost/ (answered from the embedded files through
//   WebResourceRequested; nothing goes to the network).
// - Local media: http://asset.localhost/<encodeURIComponent(path)>, within the asset scope, with
//   byte ranges (206/416), 403 outside the scope, 404 for a missing file.
// - The bridge: the page posts texts with chrome.webview.postMessage; answers and events go back
//   with PostWebMessageAsString to window.__TARSK_IPC__.receive, always on the window's thread and
//   only to the page that is loaded when they are sent. Messages of any other origin get nothing.
// - The window stays on the application's origin; a link the user follows elsewhere opens in the
//   browser when the opener's URL scope allows it.
// - A failed page process reloads the page, a hung one only once it has stayed hung a while; an
//   exited browser process is the window's to handle (on_browser_exited); how often either is
//   tried is bounded (RecoveryPolicy, shared by the window's successive web views), and beyond
//   that the window is told to give up (on_gave_up).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <windows.h>

#include <WebView2.h>

#include "app_context.hpp"
#include "asset_scope.hpp"
#include "bridge.hpp"
#include "webview2/com.hpp"
#include "webview2/recovery_policy.hpp"

namespace tarsk_shell {

inline constexpr const wchar_t* kWebView2Origin = L"http://app.localhost";
inline constexpr const char* kWebView2AssetBase = "http://asset.localhost/";

// Runs a job on the window's thread, later (from any thread).
using UiPoster = std::function<void(std::function<void()>)>;

// What failed: the page's renderer (gone or hung), or the browser process itself, after which the
// web view is dead and a new one must be made; the runtime restarts its other helpers itself.
ProcessFailure process_failure_of(COREWEBVIEW2_PROCESS_FAILED_KIND kind);

struct ResourceAnswer;

class WebView2Host : public std::enable_shared_from_this<WebView2Host> {
public:
    // `recovery` bounds the reloads and new web views; without one the host keeps its own.
    WebView2Host(const AppContext& context, std::shared_ptr<const AssetScope> scope, AppCommandHandler app_commands,
                 DesktopServices& desktop, UiPoster post_to_ui, std::shared_ptr<RecoveryPolicy> recovery = nullptr);
    ~WebView2Host();

    // Wires the web view: the page script, the two served origins, messages and navigation.
    // On the window's thread. An error HRESULT when the web view refuses a registration.
    HRESULT attach(ICoreWebView2Environment* environment, ICoreWebView2* view);
    // Removes every handler; later answers are dropped.
    void detach();

    // The address of the application page ("http://app.localhost/index.html").
    std::wstring start_url() const;
    // The script that defines window.__TARSK_IPC__ before any page script runs.
    std::wstring ipc_script() const;

    // Sends an event to the page when it listens to it (any thread).
    void emit(const std::string& event, const std::string& payload_json);

    // Called on the window's thread (through the poster) when the browser process exited.
    void on_browser_exited(std::function<void()> job) { browser_exited_ = std::move(job); }
    // Called on the window's thread (through the poster) with the cause when no more reloads or
    // new web views are to be tried.
    void on_gave_up(std::function<void(const std::string&)> job) { gave_up_ = std::move(job); }

private:
    HRESULT on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args);
    HRESULT on_message(ICoreWebView2WebMessageReceivedEventArgs* args);
    HRESULT on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args, bool top_level);
    HRESULT on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args);
    HRESULT on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);
    HRESULT answer(ICoreWebView2WebResourceRequestedEventArgs* args, const ResourceAnswer& answer);
    void open_outside(const std::string& url, bool user_initiated);
    void post_to_page(std::string text, std::uint64_t generation);

    const AppContext& context_;
    std::shared_ptr<const AssetScope> scope_;
    DesktopServices& desktop_;
    UiPoster post_to_ui_;
    std::function<void()> browser_exited_;
    std::function<void(const std::string&)> gave_up_;
    std::shared_ptr<RecoveryPolicy> recovery_;
    std::unique_ptr<Bridge> bridge_;
    com::Ref<ICoreWebView2Environment> environment_;
    com::Ref<ICoreWebView2> view_;
    std::atomic<std::uint64_t> generation_{0};
    EventRegistrationToken resource_token_{}, message_token_{}, navigation_token_{}, frame_navigation_token_{},
        new_window_token_{}, process_failed_token_{};
};

// "0x80070005": an HRESULT as the texts show it.
std::string hresult_text(HRESULT hr);

// The start-up error for a web view that could not be made: the runtime-missing text only when
// the runtime is missing; otherwise the cause (the profile folder refused or in use with other
// settings, its disk full) or the bare failure, each with the HRESULT.
std::string web_view_start_error(HRESULT hr, const std::string& profile_folder);

// Whether `uri` is a document of the application's own origin.
bool is_webview2_own_page(std::wstring_view uri);

}  // namespace tarsk_shell
