#include <fmt/format.h>

#include "auth.hpp"
#include "authed.hpp"
#include "commands_session.hpp"
#include "dispatcher.hpp"
#include "page_json.hpp"
#include "session_store.hpp"

namespace tarsk_app {

namespace store = tessolvane_core::session_store;

tessolvane_core::authed::AuthedDeps job_authed_deps(std::shared_ptr<JobRefreshes> refreshes,
                                                    tessolvane_core::authed::AuthedDeps base) {
    auto refresh = std::move(base.refresh);
    base.refresh = [refresh = std::move(refresh), refreshes = std::move(refreshes)](const std::string& token) {
        auto fresh = refresh(token);
        if (fresh) refreshes->note(fresh.value());
        return fresh;
    };
    return base;
}

Answer sign_out_command(const AppHandle& app, const std::vector<std::string>&) {
    {
        auto sign_in_lock = app.state->lock_sign_in();
        (void)store::clear_session();
        app.state->replace_session(std::nullopt);
    }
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
    detail::finish_sign_in(app, session);
    app.log_ui(fmt::format("Signed in as {}.", email));
    PageJson account = PageJson::object();
    account["email"] = email;
    return ok_json(page_json(account));
}

namespace detail {

void finish_sign_in(const AppHandle& app, const Session& session) {
    auto sign_in_lock = app.state->lock_sign_in();
    app.state->replace_session(session);
    (void)store::save_session(session);
}

void settle_authed_job(const AppHandle& app, std::uint64_t generation, bool needs_sign_in,
                       std::optional<Session> refreshed) {
    auto sign_in_lock = app.state->lock_sign_in();
    const auto now = app.state->snapshot();
    if (now.generation == generation) {
        if (needs_sign_in) {
            (void)store::clear_session();
            app.state->clear_if_current(generation);
            // Emitted under the sign-in lock, so it reaches the page before the answer of a
            // sign-in that completes after this.
            app.emit("session-expired", "null");
        } else if (refreshed) {
            // refresh_session stored it during the job.
            app.state->put_refreshed(std::move(*refreshed), generation);
        }
        return;
    }
    if (now.session) {
        (void)store::save_session(*now.session);
    } else {
        (void)store::clear_session();
    }
}

}  // namespace detail

}  // namespace tarsk_app
