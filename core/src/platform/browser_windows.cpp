#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <string>

#include "platform/browser.hpp"

namespace tessolvane_core::platform {

namespace {

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

}  // namespace

// The browser registered for the URL's scheme, through the shell's "open" verb.
Status<std::string> open_in_default_browser(const std::string& url) {
    const std::wstring wide = widen(url);
    // The scheme's handler may be a shell extension activated through COM, and sign-in calls this
    // from a pool thread that has not initialised it. A thread that already has COM (the window's)
    // keeps its own apartment; each successful initialisation here is balanced below.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SetLastError(ERROR_SUCCESS);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    DWORD code = GetLastError();
    if (SUCCEEDED(com)) CoUninitialize();
    if (result > 32) return {};
    if (code == ERROR_SUCCESS) code = static_cast<DWORD>(result);  // the SE_ERR_* value
    return err(os_error_text(static_cast<int>(code)));
}

}  // namespace tessolvane_core::platform
