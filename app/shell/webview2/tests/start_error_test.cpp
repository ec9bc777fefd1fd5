// What the program says when it cannot make its web view: the runtime-missing text only when the
// runtime is missing, else the cause and the HRESULT (exit code 101 either way, from start-up).
#include <gtest/gtest.h>

#include <windows.h>

#include "webview2/webview2_host.hpp"

namespace {

TEST(WebViewStartError, NamesTheCauseAndTheHresult) {
    const std::string folder = "C:\\Users\\Ana\\AppData\\Local\\pro.tessolvane.sync";
    struct Case {
        HRESULT hr;
        std::string text;
    } cases[] = {
        {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
         "the Microsoft Edge WebView2 Runtime is not installed (0x80070002); install the WebView2 Runtime and start "
         "Tarsk Orvel again"},
        {HRESULT_FROM_WIN32(ERROR_PRODUCT_UNINSTALLED),
         "the Microsoft Edge WebView2 Runtime is not installed (0x8007064E); install the WebView2 Runtime and start "
         "Tarsk Orvel again"},
        {E_ACCESSDENIED, "the web view cannot use its profile folder " + folder + ": access is denied (0x80070005)"},
        {HRESULT_FROM_WIN32(ERROR_INVALID_STATE),
         "the web view's profile folder " + folder +
             " is in use by another web view with other settings (0x8007139F); close the other program and start "
             "Tarsk Orvel again"},
        {HRESULT_FROM_WIN32(ERROR_DISK_FULL), "the disk of the web view's profile folder " + folder + " is full (0x80070070)"},
        {E_FAIL, "cannot create the web view (0x80004005)"},
        {E_OUTOFMEMORY, "cannot create the web view (0x8007000E)"},
        {RPC_E_CHANGED_MODE, "cannot create the web view (0x80010106)"},
    };
    for (const auto& c : cases) EXPECT_EQ(tarsk_shell::web_view_start_error(c.hr, folder), c.text);
}

}  // namespace
