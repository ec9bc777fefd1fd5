// The session commands and the authed frame, against the backend emulator, a test browser and an
// in-memory credential store. Sign-in binds the fixed loopback port, hence a serial test file.
#include <gtest/gtest.h>

#include "auth.hpp"
#include "commands_session.hpp"
#include "config.hpp"
#include "devbackend_fixture.hpp"
#include "memory_shell.hpp"
#include "platform/browser.hpp"
#include "platform/credential_store.hpp"
#include "session_store.hpp"
#include "test_browser.hpp"

using namespace tarsk_app;
using tarsk_test::call;
using tarsk_test::TestApp;
namespace store = tessolvane_core::session_store;
namespace platform = tessolvane_core::platform;
using R = tessolvane_core::AuthedResult<int>;

namespace {

class SessionCommands : public ::testing::Test {
protected:
    void SetUp() override {
        platform::set_active_credential_store(platform::make_memory_credential_store());
    }
    void TearDown() override {
        platform::set_active_credential_store(nullptr);
        platform::set_browser_opener(nullptr);
        tessolvane_core::config::reset_active_config();
    }
    static Session session(const std::string& email, const std::string& refresh) {
        return Session{"access-" + refresh, refresh, "user-" + email, email, 4102444800};
    }
    static std::optional<Session> stored() {
        auto loaded = store::load_session();
        EXPECT_TRUE(loaded.ok());
        return loaded.ok() ? loaded.value() : std::nullopt;
    }
    TestApp t;
};

}  // namespace

TEST_F(SessionCommands, SignInThroughTheBrowserThenSignOut) {
    tarsk_test::DevBackend backend;
    tessolvane_core::config::set_active_config(
        {backend.base_url(), "nostagingreference00", backend.client_id(), backend.api_key()});
    tarsk_test::TestBrowser browser;
    platform::set_browser_opener(browser.opener());

    auto out = call(t.handle(), "sign_in", {{"ignored", 1}});
    ASSERT_TRUE(out.answered);
    ASSERT_TRUE(out.answer.ok) << out.answer.error;
    EXPECT_EQ(out.answer.value_json, R"({"email":"demo@tarsk.local"})");
    EXPECT_EQ(t.shell->log_lines(),
              (std::vector<std::string>{"Opening browser for sign-in…", "Signed in as demo@tarsk.local."}));
    ASSERT_TRUE(t.state->session_copy());
    EXPECT_EQ(stored(), t.state->session_copy()) << "the new session is in the credential store";
    EXPECT_EQ(call(t.handle(), "auth_status").answer.value_json, R"({"email":"demo@tarsk.local"})");

    t.shell->clear_events();
    out = call(t.handle(), "sign_out");
    EXPECT_EQ(out.answer.value_json, "null");
    EXPECT_EQ(t.shell->log_lines(), std::vector<std::string>{"Signed out."});
    EXPECT_FALSE(stored());
    EXPECT_EQ(call(t.handle(), "auth_status").answer.value_json, "null");

    // Signing out while signed out still answers and logs.
    out = call(t.handle(), "sign_out");
    EXPECT_TRUE(out.answer.ok);
    EXPECT_EQ(t.shell->log_lines().size(), 2u);
}

TEST_F(SessionCommands, FailedSignInChangesNothing) {
    const Session before = session("a@x.io", "r1");
    t.state->replace_session(before);
    platform::set_browser_opener([](const std::string&) -> tessolvane_core::Status<std::string> {
        return tessolvane_core::err(std::string("no browser here"));
    });
    auto out = call(t.handle(), "sign_in");
    ASSERT_TRUE(out.answered);
    EXPECT_FALSE(out.answer.ok);
    EXPECT_EQ(out.answer.error, "couldn't open browser: no browser here");
    EXPECT_EQ(t.state->session_copy(), before);
}

TEST_F(SessionCommands, CurrentSessionNamesTheAction) {
    auto s = current_session(t.handle(), "check cloud status");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Sign in to check cloud status.");
    t.state->replace_session(session("a@x.io", "r1"));
    s = current_session(t.handle(), "upload");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.value().session.email, "a@x.io");
}

TEST_F(SessionCommands, FinishAuthedMapsEachCase) {
    const Session s1 = session("a@x.io", "r1");
    t.state->replace_session(s1);
    ASSERT_TRUE(store::save_session(s1).ok());
    const auto gen = current_session(t.handle(), "upload").value().generation;

    auto v = finish_authed(t.handle(), R::api_key_rejected(), gen);
    EXPECT_EQ(v.error(),
              "Your app's API key was rejected — the app may need updating. (Signing out won't help.)");
    v = finish_authed(t.handle(), R::failed("HTTP 500 — boom"), gen);
    EXPECT_EQ(v.error(), "HTTP 500 — boom");
    v = finish_authed(t.handle(), R::ok(7), gen);
    EXPECT_EQ(v.value(), 7);
    EXPECT_EQ(t.state->session_copy(), s1);
    EXPECT_TRUE(t.shell->events_named("session-expired").empty());

    // A refresh during the job: the refreshed session replaces the old one at once, in the state
    // and in the store; the job's ending leaves it there.
    const Session s2 = session("a@x.io", "r2");
    tessolvane_core::authed::AuthedDeps base;
    base.refresh = [s2](const std::string&) -> tessolvane_core::Result<Session, tessolvane_core::authed::RefreshFailure> {
        return s2;
    };
    ASSERT_TRUE(job_authed_deps(t.handle(), gen, base).refresh("r1").ok());
    EXPECT_EQ(t.state->session_copy(), s2);
    EXPECT_EQ(stored(), s2);
    v = finish_authed(t.handle(), R::ok(8, s2), gen);
    EXPECT_EQ(v.value(), 8);
    EXPECT_EQ(current_session(t.handle(), "upload").value().session, s2) << "the next command copies it";

    // The sign-in expired: signed out everywhere, the page told once.
    v = finish_authed(t.handle(), R::needs_sign_in(), gen);
    EXPECT_EQ(v.error(), "Your session expired — please sign in again.");
    EXPECT_FALSE(t.state->session_copy());
    EXPECT_FALSE(stored());
    EXPECT_EQ(t.shell->events_named("session-expired").size(), 1u);
    EXPECT_EQ(t.shell->events_named("session-expired")[0].payload, "null");
    EXPECT_EQ(call(t.handle(), "auth_status").answer.value_json, "null");
}

TEST_F(SessionCommands, SignOutOrNewSignInDuringAJobStaysInForce) {
    // The job's refresh of the first sign-in comes back after the user changed who is signed in.
    tessolvane_core::authed::AuthedDeps base;
    base.refresh = [](const std::string&) -> tessolvane_core::Result<Session, tessolvane_core::authed::RefreshFailure> {
        return session("a@x.io", "r2");
    };

    // Sign-out while a job that refreshes runs: the refreshed session goes nowhere.
    t.state->replace_session(session("a@x.io", "r1"));
    auto gen = current_session(t.handle(), "upload").value().generation;
    call(t.handle(), "sign_out");
    ASSERT_TRUE(job_authed_deps(t.handle(), gen, base).refresh("r1").ok()) << "the job goes on with it";
    EXPECT_FALSE(stored()) << "nothing stored behind the user's back";
    auto v = finish_authed(t.handle(), R::ok(1, session("a@x.io", "r2")), gen);
    EXPECT_EQ(v.value(), 1);
    EXPECT_FALSE(t.state->session_copy());
    EXPECT_FALSE(stored());

    // A new sign-in while the job runs: the job's refresh of the old sign-in does not replace it.
    t.state->replace_session(session("a@x.io", "r1"));
    gen = current_session(t.handle(), "upload").value().generation;
    const Session fresh = session("b@x.io", "n1");
    ASSERT_TRUE(store::save_session(fresh).ok());  // run_sign_in stores it
    detail::finish_sign_in(t.handle(), fresh);
    ASSERT_TRUE(job_authed_deps(t.handle(), gen, base).refresh("r1").ok());
    EXPECT_EQ(stored(), fresh);
    v = finish_authed(t.handle(), R::ok(2, session("a@x.io", "r2")), gen);
    EXPECT_EQ(t.state->session_copy(), fresh);
    EXPECT_EQ(stored(), fresh);

    // And the old sign-in's expiry does not sign the new one out.
    v = finish_authed(t.handle(), R::needs_sign_in(), gen);
    EXPECT_EQ(v.error(), "Your session expired — please sign in again.");
    EXPECT_EQ(t.state->session_copy(), fresh);
    EXPECT_EQ(stored(), fresh);
    EXPECT_TRUE(t.shell->events_named("session-expired").empty());
}
