// Opening a URL in the user's default web browser.
#pragma once

#include <functional>
#include <string>

#include "common.hpp"

namespace tessolvane_core::platform {

// Opens a URL and returns as soon as the browser has been started; the error is the operating
// system's text.
using BrowserOpener = std::function<Status<std::string>(const std::string& url)>;

// The platform's way: GIO's default handler of the URL's scheme on Linux, the shell's
// association on Windows.
Status<std::string> open_in_default_browser(const std::string& url);

// Opens through the active opener: the platform's unless replaced (tests put a scripted
// "browser" here). An empty opener restores the platform's.
Status<std::string> open_browser(const std::string& url);
void set_browser_opener(BrowserOpener opener);

}  // namespace tessolvane_core::platform
