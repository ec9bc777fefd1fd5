/*
 * Answers who is signed in and which backend the app uses, and gives other commands the session
 * they work with.
 */
#include "commands_session.hpp"

#include <fmt/format.h>

#include "config.hpp"
#include "dispatcher.hpp"
#include "page_json.hpp"

namespace tarsk_app {

namespace cfg = tessolvane_core::config;

Answer core_info_command(const AppHandle&, const std::vector<std::string>&) {
    PageJson info = PageJson::object();
    info["supabaseUrl"] = cfg::backend_url();
    info["clientId"] = cfg::oauth_client_id();
    info["isStaging"] = cfg::is_staging();
    return ok_json(page_json(info));
}

Answer auth_status_command(const AppHandle& app, const std::vector<std::string>&) {
    const auto session = app.state->session_copy();
    // Signed out is a normal answer here, null, not a failure.
    if (!session) return ok_null();
    PageJson account = PageJson::object();
    account["email"] = session->email;
    return ok_json(page_json(account));
}

tessolvane_core::Result<SignedInCopy, std::string> current_session(const AppHandle& app,
                                                                  const std::string& action) {
    // One snapshot reads session and generation under one lock; two separate reads could pair an
    // old session with the generation of a newer sign-in.
    auto snap = app.state->snapshot();
    if (!snap.session) return tessolvane_core::err(fmt::format("Sign in to {}.", action));
    return SignedInCopy{std::move(*snap.session), snap.generation};
}

}  // namespace tarsk_app
