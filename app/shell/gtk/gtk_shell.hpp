// The Linux desktop shell: one GTK 3 window holding a WebKitGTK 4.1 web view.
#pragma once

#include <memory>

#include "startup.hpp"

namespace tarsk_shell {

struct GtkShellOptions {
    // Lets WebKitWebDriver drive the window (the --automation flag); off otherwise.
    bool automation = false;
};

// Reads the shell's own flags from the command line (only --automation).
GtkShellOptions gtk_shell_options(int argc, char** argv);

// The factory start-up calls: a DesktopShell for the embedded page of this executable.
std::unique_ptr<tarsk_app::DesktopShell> make_gtk_desktop_shell(int argc, char** argv);

}  // namespace tarsk_shell
