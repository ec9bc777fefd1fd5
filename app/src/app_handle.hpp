// The application handle: how commands, tasks, jobs and callbacks reach the state and the page.
#pragma once

#include <memory>
#include <string>

#include "app_state.hpp"
#include "common.hpp"
#include "shell_port.hpp"

namespace tarsk_app {

struct AppHandle {
    std::shared_ptr<AppState> state;
    std::shared_ptr<ShellPort> shell;

    // Broadcasts an event; a failure to emit is ignored.
    void emit(const std::string& event, const std::string& payload_json) const;

    // Writes the line and a line feed to standard error, then emits it as "log".
    void log_ui(const std::string& line) const;

    // A LogFn that does what log_ui does, over a copy of this handle.
    tessolvane_core::LogFn log_fn() const;
};

}  // namespace tarsk_app
