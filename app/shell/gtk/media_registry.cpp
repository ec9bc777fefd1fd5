// tarsk-media-registry: brings GStreamer's plugin registry in the user's cache up to date and
// exits. The window starts it beside itself (gtk_shell.cpp); it links GStreamer alone, so that a
// start whose registry is current costs a few milliseconds.
#include <cstdio>

#include <gst/gst.h>

int main() {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        std::fprintf(stderr, "cannot start GStreamer: %s\n", error ? error->message : "unknown error");
        g_clear_error(&error);
        return 1;
    }
    return 0;
}
