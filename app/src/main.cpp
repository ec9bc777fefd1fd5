// Tarsk Orvel: the start-up steps with the GTK/WebKit window.
#include "gtk/gtk_shell.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
    tarsk_app::end_process(tarsk_app::run(argc, argv, tarsk_shell::make_gtk_desktop_shell));
}
