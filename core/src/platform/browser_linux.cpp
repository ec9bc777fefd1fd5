#include <gio/gio.h>

#include "platform/browser.hpp"

namespace tessolvane_core::platform {

Status<std::string> open_in_default_browser(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = error && error->message ? error->message : "no application handles the URL";
        if (error) g_error_free(error);
        return err(std::move(text));
    }
    return {};
}

}  // namespace tessolvane_core::platform
