// Tarsk Orvel: the start-up steps with the platform's window (GTK/WebKit on Linux, WebView2 on
// Windows).
#include "startup.hpp"
#ifdef _WIN32
#include "webview2/webview2_shell.hpp"
#define TARSK_DESKTOP_SHELL tarsk_shell::make_webview2_desktop_shell
#else
#include "gtk/gtk_shell.hpp"
#define TARSK_DESKTOP_SHELL tarsk_shell::make_gtk_desktop_shell
#endif

int main(int argc, char** argv) {
#ifndef _WIN32
    if (tarsk_shell::is_media_registry_run(argc, argv)) return tarsk_shell::update_media_registry();
#endif
    tarsk_app::end_process(tarsk_app::run(argc, argv, TARSK_DESKTOP_SHELL));
}
