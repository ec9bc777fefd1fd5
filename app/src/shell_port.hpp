// What the application layer needs of the desktop shell, and how a call from the page reaches
// the dispatcher. The window backends of app/shell (GTK/WebKit on Linux, WebView2 on Windows)
// implement ShellPort for real; tests use an in-memory one.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common.hpp"

namespace tarsk_app {

class ShellPort {
public:
    virtual ~ShellPort() = default;

    // Broadcasts an event with a JSON payload to every listener of the page. May be called from
    // any thread. A failure to emit is ignored by the caller.
    virtual void emit(const std::string& event, const std::string& payload_json) = 0;

    // Adds `dir` and everything below it to the folders from which the page may load local
    // files. The scope error's text on failure.
    virtual tessolvane_core::Status<std::string> allow_directory(const std::string& dir) = 0;
};

// The answer to one call: a JSON value on success, a plain text on failure.
struct Answer {
    bool ok = true;
    std::string value_json;  // when ok: compact JSON of the value
    std::string error;       // when !ok: the failure text
};

// Gives the answer of one call. Called exactly once, from any thread.
using Responder = std::function<void(Answer)>;

}  // namespace tarsk_app
