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
    SetLastError(ERROR_SUCCESS);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) return {};
    DWORD code = GetLastError();
    if (code == ERROR_SUCCESS) code = static_cast<DWORD>(result);  // the SE_ERR_* value
    return err(os_error_text(static_cast<int>(code)));
}

}  // namespace tessolvane_core::platform
