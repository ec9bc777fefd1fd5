// The application's one shared state.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "common.hpp"
#include "session_store.hpp"

namespace tarsk_app {

using tessolvane_core::Session;

struct AppState {
    tessolvane_core::CancelFlag cancel;

    // The signed-in session with the sign-in generation it belongs to. The generation changes
    // whenever who is signed in changes (a sign-in, a sign-out, an expired sign-in), never when a
    // refreshed session of the same sign-in replaces the old one.
    struct Snapshot {
        std::optional<Session> session;
        std::uint64_t generation = 0;
    };

    Snapshot snapshot() const {
        std::lock_guard lock(mutex_);
        return {session_, generation_};
    }

    // None means signed out.
    std::optional<Session> session_copy() const {
        std::lock_guard lock(mutex_);
        return session_;
    }

    // A new sign-in state: a restored or new session, or none after a sign-out or expiry.
    void replace_session(std::optional<Session> session) {
        std::lock_guard lock(mutex_);
        session_ = std::move(session);
        ++generation_;
    }

    // Whether `generation` is the sign-in in force (someone is signed in under it).
    bool is_current(std::uint64_t generation) const {
        std::lock_guard lock(mutex_);
        return generation == generation_ && session_.has_value();
    }

    // Puts a session refreshed by a job in place, unless the sign-in it belongs to has been
    // replaced or ended since the job started. Returns whether it was put in place.
    bool put_refreshed(Session refreshed, std::uint64_t generation) {
        std::lock_guard lock(mutex_);
        if (generation != generation_ || !session_) return false;
        session_ = std::move(refreshed);
        return true;
    }

    // Clears the session when it still belongs to `generation`. Returns whether it did.
    bool clear_if_current(std::uint64_t generation) {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return false;
        session_.reset();
        ++generation_;
        return true;
    }

    // Held by whoever changes who is signed in, or the session, together with the
    // credential-store writes that go with it (sign-in, sign-out, a job's refresh, the end of an
    // authed job), so that the store and the state change as one. Never taken while the session mutex above is held; may be held across a
    // credential-store call.
    std::unique_lock<std::mutex> lock_sign_in() { return std::unique_lock(sign_in_mutex_); }

private:
    mutable std::mutex mutex_;
    std::mutex sign_in_mutex_;
    std::optional<Session> session_;
    std::uint64_t generation_ = 0;
};

}  // namespace tarsk_app
