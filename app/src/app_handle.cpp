#include "app_handle.hpp"

#include <cstdio>

#include "page_json.hpp"

namespace tarsk_app {

void AppHandle::emit(const std::string& event, const std::string& payload_json) const {
    if (!shell) return;
    try {
        shell->emit(event, payload_json);
    } catch (...) {
        // An event that cannot be emitted is dropped; the operation goes on.
    }
}

static void emit_log_line(const AppHandle& app, const std::string& line) {
    std::string out = line;
    out.push_back('\n');
    // Standard error is usually not connected for a windowed program; the write may fail silently.
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
    app.emit("log", json_string(line));
}

void AppHandle::log_ui(const std::string& line) const { emit_log_line(*this, line); }

tessolvane_core::LogFn AppHandle::log_fn() const {
    AppHandle copy = *this;
    return [copy](std::string line) { emit_log_line(copy, line); };
}

}  // namespace tarsk_app
