// The Windows desktop shell: one Win32 window holding a WebView2 web view.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "startup.hpp"

namespace tarsk_shell {

// The factory start-up calls: a DesktopShell for the embedded page of this executable.
std::unique_ptr<tarsk_app::DesktopShell> make_webview2_desktop_shell(int argc, char** argv);

// Loads WebView2Loader.dll from the executable's folder and asks it for the installed runtime.
// The runtime's version text, or the text naming what is missing (the loader DLL, the runtime).
struct WebView2Runtime {
    std::optional<std::string> version;
    std::string missing;
};
WebView2Runtime find_webview2_runtime();

}  // namespace tarsk_shell
