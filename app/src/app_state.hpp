// The application's one shared state.
#pragma once

#include <mutex>
#include <optional>

#include "common.hpp"
#include "session_store.hpp"

namespace tarsk_app {

struct AppState {
    tessolvane_core::CancelFlag cancel;

    // None means signed out. Hold the lock only to copy, compare or replace the value.
    std::optional<tessolvane_core::Session> session_copy() const {
        std::lock_guard lock(mutex_);
        return session_;
    }
    void set_session(std::optional<tessolvane_core::Session> session) {
        std::lock_guard lock(mutex_);
        session_ = std::move(session);
    }

private:
    mutable std::mutex mutex_;
    std::optional<tessolvane_core::Session> session_;
};

}  // namespace tarsk_app
