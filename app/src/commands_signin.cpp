#include <fmt/format.h>

#include "auth.hpp"
#include "authed.hpp"
#include "commands_session.hpp"
#include "dispatcher.hpp"
#include "page_json.hpp"
#include "session_store.hpp"

namespace tarsk_app {

namespace store = tessolvane_core::session_store;

namespace {

// Stores a job's refreshed session and puts it in place, under the sign-in lock, when the sign-in
// the job started under is still the current one. Returns whether it was kept, or the store's
// failure (the state then keeps the session it had, as the refresh counts as failed).
tessolvane_core::Result<bool, std::string> keep_refreshed(const AppHandle& app, std::uint64_t generation,
                                                          const Session& fresh) {
    auto sign_in_lock = app.state->lock_sign_in();
    if (!app.state->is_current(generation)) return false;
    if (auto stored = tessolvane_core::auth::store_refreshed_session(fresh); !stored) {
        return tessolvane_core::err(tessolvane_core::auth::fmt_auth_error(stored.error()));
    }
    app.state->put_refreshed(fresh, generation);
    return true;
}

}  // namespace

tessolvane_core::authed::AuthedDeps job_authed_deps(const AppHandle& app, std::uint64_t generation,
                                                    tessolvane_core::authed::AuthedDeps base) {
    using tessolvane_core::authed::RefreshFailure;
    auto refresh = std::move(base.refresh);
    base.refresh = [refresh = std::move(refresh), app, generation](
                       const std::string& token) -> tessolvane_core::Result<Session, RefreshFailure> {
        // From the request to the kept answer: the exit lets this finish (see PendingWrite).
        store::PendingWrite pending;
        if (!pending.admitted()) return tessolvane_core::err(RefreshFailure{false, store::ENDING_TEXT});
        auto fresh = refresh(token);
        if (!fresh) return fresh;
        auto kept = keep_refreshed(app, generation, fresh.value());
        if (!kept) return tessolvane_core::err(RefreshFailure{false, std::move(kept).error()});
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

void settle_authed_job(const AppHandle& app, std::uint64_t generation, bool needs_sign_in) {
    if (!needs_sign_in) return;
    auto sign_in_lock = app.state->lock_sign_in();
    if (app.state->snapshot().generation != generation) return;  // signed out or in anew meanwhile
    (void)store::clear_session();
    app.state->clear_if_current(generation);
    // Emitted under the sign-in lock, so it reaches the page before the answer of a sign-in that
    // completes after this.
    app.emit("session-expired", "null");
}

}  // namespace detail

}  // namespace tarsk_app
