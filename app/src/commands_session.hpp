// The commands that read or change the signed-in state, and the frame of the authed commands.
#pragma once

#include <cstdint>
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

namespace detail {
// The sign-in the job ran under has expired: sign out (unless someone signed in anew meanwhile)
// and tell the page.
void finish_needs_sign_in(const AppHandle& app, std::uint64_t generation);
// Keeps a session refreshed during the job, unless the sign-in it belongs to has ended or been
// replaced meanwhile, in which case the credential store is brought back in line with the state.
void finish_refreshed(const AppHandle& app, Session refreshed, std::uint64_t generation);
}  // namespace detail

// Maps the result of an authed core operation to the command's value or failure text.
template <class T>
tessolvane_core::Result<T, std::string> finish_authed(const AppHandle& app,
                                                      tessolvane_core::AuthedResult<T> result,
                                                      std::uint64_t generation) {
    using R = tessolvane_core::AuthedResult<T>;
    if (std::holds_alternative<typename R::NeedsSignIn>(result.v)) {
        detail::finish_needs_sign_in(app, generation);
        return tessolvane_core::err(std::string(SESSION_EXPIRED_TEXT));
    }
    if (std::holds_alternative<typename R::ApiKeyRejected>(result.v)) {
        return tessolvane_core::err(std::string(API_KEY_REJECTED_TEXT));
    }
    if (auto* failed = std::get_if<typename R::Failed>(&result.v)) {
        return tessolvane_core::err(std::move(failed->message));
    }
    auto& ok = std::get<typename R::Ok>(result.v);
    if (ok.refreshed) detail::finish_refreshed(app, std::move(*ok.refreshed), generation);
    return std::move(ok.value);
}

}  // namespace tarsk_app
