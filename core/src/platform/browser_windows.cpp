#include "platform/browser.hpp"

#include "platform/win32.hpp"  // <windows.h>, which <shellapi.h> needs first

#include <shellapi.h>

#include <string>

namespace tessolvane_core::platform {

// The browser registered for the URL's scheme, through the shell's "open" verb.
Status<std::string> open_in_default_browser(const std::string& url) {
    const std::wstring wide = win32::widen(url);
    if (wide.empty()) return err(os_error_text(ERROR_NO_UNICODE_TRANSLATION));
    // The shell may hand the URL to a COM handler: it wants COM on the calling thread,
    // apartment-threaded, as ShellExecute's documentation asks (sign-in calls this on a job thread
    // that has none). A thread that already has COM keeps its own.
    win32::ComApartment apartment(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SetLastError(ERROR_SUCCESS);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) return {};
    DWORD code = GetLastError();
    if (code == ERROR_SUCCESS) code = static_cast<DWORD>(result);  // the SE_ERR_* value
    return err(os_error_text(static_cast<int>(code)));
}

}  // namespace tessolvane_core::platform
