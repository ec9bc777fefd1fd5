// The Windows desktop shell: one Win32 window holding a WebView2 web view.
#pragma once

#include <memory>

#include "startup.hpp"

namespace tarsk_shell {

// The factory start-up calls: a DesktopShell for the embedded page of this executable.
std::unique_ptr<tarsk_app::DesktopShell> make_webview2_desktop_shell(int argc, char** argv);

}  // namespace tarsk_shell
