// The application's one shared state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

    // Every reader and writer of the session below waits while a restore is under way (see
    // begin_restore), so nothing sees the signed-out state the state starts in by mistake.
    Snapshot snapshot() const {
        auto lock = restored_lock();
        return {session_, generation_};
    }

    // None means signed out.
    std::optional<Session> session_copy() const {
        auto lock = restored_lock();
        return session_;
    }

    // A new sign-in state: a restored or new session, or none after a sign-out or expiry.
    void replace_session(std::optional<Session> session) {
        auto lock = restored_lock();
        session_ = std::move(session);
        ++generation_;
    }

    // Whether `generation` is the sign-in in force (someone is signed in under it).
    bool is_current(std::uint64_t generation) const {
        auto lock = restored_lock();
        return generation == generation_ && session_.has_value();
    }

    // Puts a session refreshed by a job in place, unless the sign-in it belongs to has been
    // replaced or ended since the job started. Returns whether it was put in place.
    bool put_refreshed(Session refreshed, std::uint64_t generation) {
        auto lock = restored_lock();
        if (generation != generation_ || !session_) return false;
        session_ = std::move(refreshed);
        return true;
    }

    // Clears the session when it still belongs to `generation`. Returns whether it did.
    bool clear_if_current(std::uint64_t generation) {
        auto lock = restored_lock();
        if (generation != generation_) return false;
        session_.reset();
        ++generation_;
        return true;
    }

    // Held by whoever changes who is signed in, or the session, together with the
    // credential-store writes that go with it (sign-in, sign-out, a job's refresh, the end of an
    // authed job, the restore at start-up), so that the store and the state change as one. Never
    // taken while the session mutex above is held; may be held across a credential-store call.
    // Waits for a restore under way to end first.
    std::unique_lock<std::mutex> lock_sign_in() {
        { auto wait = restored_lock(); }
        return std::unique_lock(sign_in_mutex_);
    }

    // The session restore at start-up, which runs while the page loads: begin_restore (before
    // anything can read the session) makes every session reader above and lock_sign_in wait until
    // restore_with has run `restore` under the sign-in lock, put its session in place, and run the
    // work queued by after_restore meanwhile.
    void begin_restore() {
        std::lock_guard lock(mutex_);
        restoring_ = true;
    }
    void restore_with(const std::function<std::optional<Session>()>& restore) {
        {
            std::lock_guard sign_in(sign_in_mutex_);
            std::optional<Session> session;
            try {
                session = restore();
            } catch (...) {
                // Start signed out, as for a store that cannot be read.
            }
            std::lock_guard lock(mutex_);
            session_ = std::move(session);
            ++generation_;
            draining_ = std::this_thread::get_id();
        }
        // The queued work (the page's session commands sent during the restore) runs in the order
        // it came, on this thread, before any waiting reader is let go: whatever the page sent
        // after a sign-out then sees the sign-out. Work queued while this runs joins the queue.
        while (true) {
            std::vector<std::function<void()>> waiting;
            {
                std::lock_guard lock(mutex_);
                if (after_restore_.empty()) {
                    restoring_ = false;
                    draining_ = {};
                    break;
                }
                waiting.swap(after_restore_);
            }
            for (auto& work : waiting) work();
        }
        restored_.notify_all();
    }
    // Runs `work` once no restore is under way: at once on this thread, or else on the restoring
    // thread when the restore ends, after the work queued before it (for callers that must not
    // block, such as the window's thread).
    void after_restore(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            if (restoring_) {
                after_restore_.push_back(std::move(work));
                return;
            }
        }
        work();
    }

private:
    std::unique_lock<std::mutex> restored_lock() const {
        std::unique_lock lock(mutex_);
        // The restoring thread runs the queued work before the others are let go.
        restored_.wait(lock, [this] { return !restoring_ || draining_ == std::this_thread::get_id(); });
        return lock;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable restored_;
    std::mutex sign_in_mutex_;
    std::optional<Session> session_;
    std::uint64_t generation_ = 0;
    bool restoring_ = false;
    std::thread::id draining_;  // the restoring thread while it runs the queued work
    std::vector<std::function<void()>> after_restore_;
};

}  // namespace tarsk_app
