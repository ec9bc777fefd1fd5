// The commands that read or change the signed-in state, and the frame of the authed commands.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "app_handle.hpp"
#include "authed.hpp"
#include "common.hpp"
#include "shell_port.hpp"
#include "task_runner.hpp"

namespace tarsk_app {

Answer core_info_command(const AppHandle& app, const std::vector<std::string>& args);
Answer auth_status_command(const AppHandle& app, const std::vector<std::string>& args);
Answer sign_out_command(const AppHandle& app, const std::vector<std::string>& args);
Answer sign_in_command(const AppHandle& app, const std::vector<std::string>& args, JobRunner& jobs);

inline constexpr const char* SESSION_EXPIRED_TEXT = "Your session expired — please sign in again.";
inline constexpr const char* API_KEY_REJECTED_TEXT =
    "Your app's API key was rejected — the app may need updating. (Signing out won't help.)";

// A copy of the signed-in session, with the sign-in generation it was taken from; finish_authed
// uses the generation to tell whether the user signed out or in anew while the job ran.
struct SignedInCopy {
    Session session;
    std::uint64_t generation = 0;
};

// The signed-in session, or "Sign in to {}." holding the action.
tessolvane_core::Result<SignedInCopy, std::string> current_session(const AppHandle& app,
                                                                  const std::string& action);

// The sessions an authed job's refreshes produced, newest last. The job's refreshes note them
// here (through job_authed_deps) whatever way the job then ends, so that the end of the job knows
// of a refresh also when it fails or panics afterwards.
class JobRefreshes {
public:
    void note(const Session& fresh) {
        std::lock_guard lock(mutex_);
        latest_ = fresh;
    }
    std::optional<Session> latest() const {
        std::lock_guard lock(mutex_);
        return latest_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<Session> latest_;
};

// The authed wrapper's collaborators for one job: `base` (the real ones unless given), with every
// successful refresh noted in `refreshes`.
tessolvane_core::authed::AuthedDeps job_authed_deps(
    std::shared_ptr<JobRefreshes> refreshes,
    tessolvane_core::authed::AuthedDeps base = tessolvane_core::authed::default_authed_deps());

namespace detail {
// The one rule for every ending of an authed job, applied under the sign-in lock. When the
// sign-in the job started under (`generation`) is still the current one: an expired sign-in signs
// out (store cleared, state none, "session-expired" emitted); otherwise the newest refreshed
// session, if any, takes the old one's place. When the sign-in changed while the job ran (a
// sign-out, a new sign-in, an expiry seen by another job), the state stays as it is and the
// credential store is made to match it, since the job's refreshes may have stored a session of
// the earlier sign-in.
void settle_authed_job(const AppHandle& app, std::uint64_t generation, bool needs_sign_in,
                       std::optional<Session> refreshed);
// A sign-in that run_sign_in completed (and stored): it becomes the state, and the store is
// written again under the sign-in lock, since the end of a job may have realigned the store with
// the state between run_sign_in's write and this moment.
void finish_sign_in(const AppHandle& app, const Session& session);
}  // namespace detail

// Maps the result of an authed core operation to the command's value or failure text. `refreshed`
// is the newest session the job's refreshes produced (an Ok result's own one when not given).
template <class T>
tessolvane_core::Result<T, std::string> finish_authed(const AppHandle& app,
                                                      tessolvane_core::AuthedResult<T> result,
                                                      std::uint64_t generation,
                                                      std::optional<Session> refreshed = std::nullopt) {
    using R = tessolvane_core::AuthedResult<T>;
    auto* ok = std::get_if<typename R::Ok>(&result.v);
    if (ok && ok->refreshed && !refreshed) refreshed = ok->refreshed;
    const bool expired = std::holds_alternative<typename R::NeedsSignIn>(result.v);
    detail::settle_authed_job(app, generation, expired, std::move(refreshed));
    if (expired) return tessolvane_core::err(std::string(SESSION_EXPIRED_TEXT));
    if (std::holds_alternative<typename R::ApiKeyRejected>(result.v)) {
        return tessolvane_core::err(std::string(API_KEY_REJECTED_TEXT));
    }
    if (auto* failed = std::get_if<typename R::Failed>(&result.v)) {
        return tessolvane_core::err(std::move(failed->message));
    }
    return std::move(ok->value);
}

// finish_authed for the frame's outcome of the job: a job that panicked or was cancelled ends
// under the same rule and answers with the frame's text.
template <class T>
tessolvane_core::Result<T, std::string> finish_authed_job(
    const AppHandle& app, tessolvane_core::Result<tessolvane_core::AuthedResult<T>, std::string> job,
    std::uint64_t generation, const JobRefreshes& refreshes) {
    if (!job) {
        detail::settle_authed_job(app, generation, false, refreshes.latest());
        return tessolvane_core::err(std::move(job).error());
    }
    return finish_authed(app, std::move(job).value(), generation, refreshes.latest());
}

}  // namespace tarsk_app
