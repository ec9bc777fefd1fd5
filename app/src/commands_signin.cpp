#include <fmt/format.h>

#include "auth.hpp"
#include "commands_session.hpp"
#include "dispatcher.hpp"
#include "page_json.hpp"
#include "session_store.hpp"

namespace tarsk_app {

namespace store = tessolvane_core::session_store;

Answer sign_out_command(const AppHandle& app, const std::vector<std::string>&) {
    (void)store::clear_session();
    app.state->replace_session(std::nullopt);
    app.log_ui("Signed out.");
    return ok_null();
}

Answer sign_in_command(const AppHandle& app, const std::vector<std::string>&, JobRunner& jobs) {
    using SignInResult = tessolvane_core::Result<Session, tessolvane_core::auth::AuthError>;
    app.log_ui("Opening browser for sign-in…");
    auto job = jobs.run<SignInResult>([] { return tessolvane_core::auth::run_sign_in(); });
    if (!job) return fail(std::move(job).error());
    auto result = std::move(job).value();
    if (!result) return fail(tessolvane_core::auth::fmt_auth_error(result.error()));
    Session session = std::move(result).value();
    const std::string email = session.email;
    app.state->replace_session(std::move(session));
    app.log_ui(fmt::format("Signed in as {}.", email));
    PageJson account = PageJson::object();
    account["email"] = email;
    return ok_json(page_json(account));
}

namespace detail {

void finish_needs_sign_in(const AppHandle& app, std::uint64_t generation) {
    const auto now = app.state->snapshot();
    if (now.generation != generation && now.session) {
        // Someone signed in anew while the job ran: that sign-in stays.
        return;
    }
    (void)store::clear_session();
    app.state->clear_if_current(now.generation);
    app.emit("session-expired", "null");
}

void finish_refreshed(const AppHandle& app, Session refreshed, std::uint64_t generation) {
    if (app.state->put_refreshed(std::move(refreshed), generation)) return;
    // The sign-in the job refreshed has ended or been replaced: the refresh stored its session in
    // the credential store during the job, so put the store back in line with the state.
    const auto now = app.state->session_copy();
    if (now) {
        (void)store::save_session(*now);
    } else {
        (void)store::clear_session();
    }
}

}  // namespace detail

}  // namespace tarsk_app
