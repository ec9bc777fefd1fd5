// The commands that read or change the signed-in state, and the frame of the authed commands.
#pragma once

#include <cstdint>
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

// The authed wrapper's collaborators for a job started under the sign-in `generation`: `base`
// (the real ones, with a refresh that stores nothing itself, unless given), with every successful
// refresh kept at once under the sign-in lock while that sign-in is still the current one: the
// refreshed session is stored and takes the old one's place in the state. A refresh that comes
// back after a sign-out or a new sign-in is handed to the job only (it goes on with it) and is
// neither stored nor kept, so the store never holds a session the user has left.
tessolvane_core::authed::AuthedDeps job_authed_deps(
    const AppHandle& app, std::uint64_t generation,
    tessolvane_core::authed::AuthedDeps base =
        tessolvane_core::authed::default_authed_deps(tessolvane_core::authed::RefreshStore::LeftToCaller));

namespace detail {
// The one rule for every ending of an authed job, applied under the sign-in lock: an expired
// sign-in signs out (store cleared, state none, "session-expired" emitted) when the sign-in the
// job started under (`generation`) is still the current one; otherwise nothing changes (the
// job's refreshes were kept or dropped as they came, by job_authed_deps).
void settle_authed_job(const AppHandle& app, std::uint64_t generation, bool needs_sign_in);
// A sign-in that run_sign_in completed (and stored): it becomes the state, and the store is
// written again under the sign-in lock, since a job's refresh of the earlier sign-in may have
// been stored between run_sign_in's write and this moment.
void finish_sign_in(const AppHandle& app, const Session& session);
}  // namespace detail

// Maps the result of an authed core operation to the command's value or failure text. An Ok
// result's refreshed session was already kept (or dropped) by the job's job_authed_deps.
template <class T>
tessolvane_core::Result<T, std::string> finish_authed(const AppHandle& app,
                                                      tessolvane_core::AuthedResult<T> result,
                                                      std::uint64_t generation) {
    using R = tessolvane_core::AuthedResult<T>;
    const bool expired = std::holds_alternative<typename R::NeedsSignIn>(result.v);
    detail::settle_authed_job(app, generation, expired);
    if (expired) return tessolvane_core::err(std::string(SESSION_EXPIRED_TEXT));
    if (std::holds_alternative<typename R::ApiKeyRejected>(result.v)) {
        return tessolvane_core::err(std::string(API_KEY_REJECTED_TEXT));
    }
    if (auto* failed = std::get_if<typename R::Failed>(&result.v)) {
        return tessolvane_core::err(std::move(failed->message));
    }
    return std::move(std::get<typename R::Ok>(result.v).value);
}

// finish_authed for the frame's outcome of the job: a job that panicked or was cancelled answers
// with the frame's text.
template <class T>
tessolvane_core::Result<T, std::string> finish_authed_job(
    const AppHandle& app, tessolvane_core::Result<tessolvane_core::AuthedResult<T>, std::string> job,
    std::uint64_t generation) {
    if (!job) return tessolvane_core::err(std::move(job).error());
    return finish_authed(app, std::move(job).value(), generation);
}

}  // namespace tarsk_app
