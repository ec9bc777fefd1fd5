// A sign-out or a new sign-in made while an authed job runs stays in force, whichever way the job
// ends: every ending of the job crossed with every interleaving, checked on the application state,
// the credential store (in memory here) and the "session-expired" events, and the store checked
// against the state also before the job's ending (the window may close at any moment).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>

#include "authed.hpp"
#include "commands_session.hpp"
#include "memory_shell.hpp"
#include "platform/credential_store.hpp"
#include "session_store.hpp"

using namespace tarsk_app;
using tarsk_test::TestApp;
namespace core = tessolvane_core;
namespace store = tessolvane_core::session_store;
namespace platform = tessolvane_core::platform;
using core::authed::AuthedDeps;
using core::authed::RefreshFailure;
using core::cloud::CloudError;
using R = core::AuthedResult<int>;

namespace tessolvane_core::session_store {
// Failures name the session by its address and refresh token (test values only).
void PrintTo(const Session& s, std::ostream* os) { *os << s.email << "/" << s.refresh_token; }
}  // namespace tessolvane_core::session_store

namespace {

// An in-memory credential store that can run an action of another party (a sign-out, a sign-in
// completing) on its own thread at the first store operation after it is armed. The operation
// waits a little for the action to finish, then goes on whether or not it has (it may be held up
// by a lock the operation's caller holds).
class HookedStore final : public platform::CredentialStore {
public:
    ~HookedStore() override { join(); }

    void arm(std::function<void()> action) {
        std::lock_guard lock(mutex_);
        armed_ = std::move(action);
    }
    // Whether an armed action has been started by an operation.
    bool fired() const { return fired_.load(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    core::Result<std::string, platform::CredentialError> get(const platform::CredentialEntry& e) override {
        hook();
        return inner_->get(e);
    }
    core::Status<platform::CredentialError> set(const platform::CredentialEntry& e, const std::string& s) override {
        hook();
        return inner_->set(e, s);
    }
    core::Status<platform::CredentialError> remove(const platform::CredentialEntry& e) override {
        hook();
        return inner_->remove(e);
    }

private:
    void hook() {
        std::function<void()> action;
        {
            std::lock_guard lock(mutex_);
            action = std::move(armed_);
            armed_ = nullptr;
        }
        if (!action) return;
        fired_ = true;
        auto done = std::make_shared<std::atomic<bool>>(false);
        thread_ = std::thread([action, done] {
            action();
            *done = true;
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (!*done && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::shared_ptr<platform::CredentialStore> inner_ = platform::make_memory_credential_store();
    std::mutex mutex_;
    std::function<void()> armed_;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

Session make_session(const std::string& email, const std::string& refresh) {
    return Session{"access-" + refresh, refresh, "user-" + email, email, 4102444800};
}

const Session S1 = make_session("a@x.io", "r1");       // the sign-in the job starts under
const Session S1_FRESH = make_session("a@x.io", "r1b");  // the job's refresh of it
const Session S2 = make_session("b@x.io", "n1");       // a new sign-in

enum class Ending { Ok, Failed, ApiKeyRejected, NeedsSignIn, BatchFailsAfterRefresh };
enum class Meanwhile {
    Nothing,
    SignOutDuringJob,
    NewSignInDuringJob,
    SignInCompletesAtTheEnd,    // stored during the job, put in place while the job ends
    SignOutAtTheEndAfterNewSignIn,  // a new sign-in during the job, then a sign-out while it ends
};

const char* name(Ending e) {
    switch (e) {
        case Ending::Ok: return "Ok";
        case Ending::Failed: return "Failed";
        case Ending::ApiKeyRejected: return "ApiKeyRejected";
        case Ending::NeedsSignIn: return "NeedsSignIn";
        case Ending::BatchFailsAfterRefresh: return "BatchFailsAfterRefresh";
    }
    return "";
}
const char* name(Meanwhile m) {
    switch (m) {
        case Meanwhile::Nothing: return "Nothing";
        case Meanwhile::SignOutDuringJob: return "SignOutDuringJob";
        case Meanwhile::NewSignInDuringJob: return "NewSignInDuringJob";
        case Meanwhile::SignInCompletesAtTheEnd: return "SignInCompletesAtTheEnd";
        case Meanwhile::SignOutAtTheEndAfterNewSignIn: return "SignOutAtTheEndAfterNewSignIn";
    }
    return "";
}

class AuthedEndings : public ::testing::Test {
protected:
    void SetUp() override { platform::set_active_credential_store(hooked); }
    void TearDown() override { platform::set_active_credential_store(nullptr); }

    std::optional<Session> stored() {
        auto loaded = store::load_session();
        EXPECT_TRUE(loaded.ok());
        return loaded.ok() ? loaded.value() : std::nullopt;
    }

    std::shared_ptr<HookedStore> hooked = std::make_shared<HookedStore>();
};

// The job: the real authed wrapper with the job's collaborators around a scripted token exchange,
// and scripted attempts.
R run_job(Ending ending, const Session& session, const AuthedDeps& deps) {
    auto client = core::authed::cloud_http_client();
    EXPECT_TRUE(client.ok());
    const auto ok_attempt = [](core::cloud::HttpClient&, const Session&) -> core::Result<int, CloudError> {
        return 1;
    };
    const auto failing = [](CloudError e) {
        return [e](core::cloud::HttpClient&, const Session&) -> core::Result<int, CloudError> { return core::err(e); };
    };
    switch (ending) {
        case Ending::Ok: return core::authed::run_authed_on<int>(client.value(), session, ok_attempt, deps);
        case Ending::Failed:
            return core::authed::run_authed_on<int>(client.value(), session,
                                                    failing(CloudError::status_error(500, "boom")), deps);
        case Ending::ApiKeyRejected:
            return core::authed::run_authed_on<int>(
                client.value(), session, failing(CloudError::status_error(401, R"({"message":"Invalid API key"})")),
                deps);
        case Ending::NeedsSignIn:
            return core::authed::run_authed_on<int>(
                client.value(), session, failing(CloudError::status_error(401, R"({"message":"JWT expired"})")),
                deps);
        case Ending::BatchFailsAfterRefresh: {
            // Two takes as the batch upload runs them: the first refreshes and succeeds, the
            // second fails and ends the batch.
            auto first = core::authed::run_authed_on<int>(client.value(), session, ok_attempt, deps);
            auto* ok = std::get_if<R::Ok>(&first.v);
            EXPECT_TRUE(ok && ok->refreshed);
            return core::authed::run_authed_on<int>(client.value(), *ok->refreshed,
                                                    failing(CloudError::status_error(500, "boom")), deps);
        }
    }
    return R::failed("unreachable");
}

}  // namespace

TEST_F(AuthedEndings, EveryEndingAgainstEveryInterleaving) {
    const Ending endings[] = {Ending::Ok, Ending::Failed, Ending::ApiKeyRejected, Ending::NeedsSignIn,
                              Ending::BatchFailsAfterRefresh};
    const Meanwhile interleavings[] = {Meanwhile::Nothing, Meanwhile::SignOutDuringJob,
                                       Meanwhile::NewSignInDuringJob, Meanwhile::SignInCompletesAtTheEnd,
                                       Meanwhile::SignOutAtTheEndAfterNewSignIn};
    for (const Ending ending : endings) {
        for (const Meanwhile meanwhile : interleavings) {
            SCOPED_TRACE(std::string(name(ending)) + " × " + name(meanwhile));
            hooked = std::make_shared<HookedStore>();
            platform::set_active_credential_store(hooked);
            TestApp t;
            const AppHandle app = t.handle();
            t.state->replace_session(S1);
            ASSERT_TRUE(store::save_session(S1).ok());
            auto copy = current_session(app, "upload");
            ASSERT_TRUE(copy.ok());

            // What the user does while the job runs.
            const auto sign_out = [app] { sign_out_command(app, {}); };
            const auto new_sign_in = [app] {
                ASSERT_TRUE(store::save_session(S2).ok());  // run_sign_in stores it
                detail::finish_sign_in(app, S2);
            };
            std::function<void()> at_the_end;
            switch (meanwhile) {
                case Meanwhile::Nothing: break;
                case Meanwhile::SignOutDuringJob: sign_out(); break;
                case Meanwhile::NewSignInDuringJob: new_sign_in(); break;
                case Meanwhile::SignInCompletesAtTheEnd:
                    ASSERT_TRUE(store::save_session(S2).ok());
                    at_the_end = [app] { detail::finish_sign_in(app, S2); };
                    break;
                case Meanwhile::SignOutAtTheEndAfterNewSignIn:
                    new_sign_in();
                    at_the_end = sign_out;
                    break;
            }

            // The job: a session about to expire is refreshed first (the token exchange, which
            // stores nothing itself); an expired sign-in's refresh is refused.
            AuthedDeps base;
            base.make_client = core::authed::cloud_http_client;
            base.expires_within = [](const Session& s, std::int64_t) { return s == S1; };
            base.refresh = [ending](const std::string&) -> core::Result<Session, RefreshFailure> {
                if (ending == Ending::NeedsSignIn) return core::err(RefreshFailure{true, "refused"});
                return S1_FRESH;
            };
            const auto generation = copy.value().generation;
            R result = run_job(ending, copy.value().session, job_authed_deps(app, generation, base));

            // The window may close now, before the job's ending is settled: the store must already
            // say what the application does (but while a sign-in is midway, run_sign_in has stored
            // its session before the state gets it).
            if (meanwhile != Meanwhile::SignInCompletesAtTheEnd) {
                EXPECT_EQ(stored(), t.state->session_copy()) << "credential store before the ending";
            }

            // The job ends; the other party's action lands on its first store operation, or
            // right after it when it makes none.
            if (at_the_end) hooked->arm(at_the_end);
            auto answer = finish_authed_job<int>(app, std::move(result), generation);
            hooked->join();
            if (at_the_end && !hooked->fired()) {
                hooked->arm(nullptr);
                at_the_end();
            }

            switch (ending) {
                case Ending::Ok: EXPECT_TRUE(answer.ok()); break;
                case Ending::NeedsSignIn:
                    EXPECT_EQ(answer.error(), "Your session expired — please sign in again.");
                    break;
                case Ending::ApiKeyRejected: EXPECT_EQ(answer.error(), API_KEY_REJECTED_TEXT); break;
                default: EXPECT_EQ(answer.error(), "HTTP 500: boom"); break;
            }

            std::optional<Session> want;
            std::size_t expired_events = 0;
            switch (meanwhile) {
                case Meanwhile::Nothing:
                    if (ending == Ending::NeedsSignIn) {
                        expired_events = 1;
                    } else {
                        want = S1_FRESH;  // the refreshed session of the same sign-in is kept
                    }
                    break;
                case Meanwhile::SignOutDuringJob:
                case Meanwhile::SignOutAtTheEndAfterNewSignIn: break;
                case Meanwhile::NewSignInDuringJob: want = S2; break;
                case Meanwhile::SignInCompletesAtTheEnd:
                    want = S2;
                    // The expiry was settled first, then the sign-in completed.
                    if (ending == Ending::NeedsSignIn) expired_events = 1;
                    break;
            }
            EXPECT_EQ(t.state->session_copy(), want) << "application state";
            EXPECT_EQ(stored(), want) << "credential store";
            EXPECT_EQ(t.shell->events_named("session-expired").size(), expired_events);
            platform::set_active_credential_store(nullptr);
        }
    }
}

// A job that panics after a refresh also ends under the rule.
TEST_F(AuthedEndings, APanickedJobAfterASignOutLeavesNothingStored) {
    TestApp t;
    const AppHandle app = t.handle();
    t.state->replace_session(S1);
    auto copy = current_session(app, "organize");
    sign_out_command(app, {});
    AuthedDeps base;
    base.refresh = [](const std::string&) -> core::Result<Session, RefreshFailure> { return S1_FRESH; };
    auto fresh = job_authed_deps(app, copy.value().generation, base).refresh("r1");
    ASSERT_TRUE(fresh.ok()) << "the job goes on with its refreshed session";
    auto answer = finish_authed_job<int>(app, core::err(std::string("task 7 panicked")), copy.value().generation);
    EXPECT_EQ(answer.error(), "task 7 panicked");
    EXPECT_FALSE(t.state->session_copy());
    EXPECT_FALSE(stored());
}

// A refresh the store refuses counts as failed: the state keeps the session it had.
TEST_F(AuthedEndings, ARefreshTheStoreRefusesIsNotKept) {
    class RefusingStore final : public platform::CredentialStore {
    public:
        core::Result<std::string, platform::CredentialError> get(const platform::CredentialEntry&) override {
            return core::err(platform::CredentialError::no_entry());
        }
        core::Status<platform::CredentialError> set(const platform::CredentialEntry&, const std::string&) override {
            return core::err(platform::CredentialError{platform::CredentialError::Case::PlatformFailure, "locked"});
        }
        core::Status<platform::CredentialError> remove(const platform::CredentialEntry&) override { return {}; }
    };
    platform::set_active_credential_store(std::make_shared<RefusingStore>());
    TestApp t;
    const AppHandle app = t.handle();
    t.state->replace_session(S1);
    AuthedDeps base;
    base.refresh = [](const std::string&) -> core::Result<Session, RefreshFailure> { return S1_FRESH; };
    auto fresh = job_authed_deps(app, current_session(app, "upload").value().generation, base).refresh("r1");
    ASSERT_FALSE(fresh.ok());
    EXPECT_FALSE(fresh.error().sign_in_expired);
    EXPECT_NE(fresh.error().text.find("locked"), std::string::npos) << fresh.error().text;
    EXPECT_EQ(t.state->session_copy(), S1);
}
