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

int main(int argc, char** argv) { tarsk_app::end_process(tarsk_app::run(argc, argv, TARSK_DESKTOP_SHELL)); }
