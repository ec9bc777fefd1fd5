/*
 * Hands URLs to one process-wide opener, which a mutex lets threads swap while others open.
 */
#include <mutex>

#include "platform/browser.hpp"

namespace tessolvane_core::platform {

namespace {
std::mutex g_mutex;
BrowserOpener g_opener;
}  // namespace

Status<std::string> open_browser(const std::string& url) {
    BrowserOpener opener;
    {
        std::lock_guard lock(g_mutex);
        // Copied so the call below runs unlocked: an opener that calls set_browser_opener would
        // otherwise deadlock.
        opener = g_opener;
    }
    return opener ? opener(url) : open_in_default_browser(url);
}

void set_browser_opener(BrowserOpener opener) {
    std::lock_guard lock(g_mutex);
    g_opener = std::move(opener);
}

}  // namespace tessolvane_core::platform
