// The authed wrapper's refresh-and-retry rules, and the cloud status check against a scripted
// backend on 127.0.0.1.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "authed.hpp"
#include "config.hpp"
#include "local_http_server.hpp"

using namespace tessolvane_core;
using namespace tessolvane_core::authed;
using cloud::CloudError;

namespace {

// Fixed clock for this file. Expiry times are built from it and both fakes of expires_within
// subtract it, so the time left in a session is exact and cannot drift while a test runs.
constexpr std::int64_t kNow = 1'800'000'000;

// The refresh token is derived from the access token: "old" gets "refresh-old". A recorded refresh
// token therefore tells which session the wrapper refreshed from.
Session session_expiring_in(std::int64_t secs, const std::string& token = "old") {
    return Session{token, "refresh-" + token, "user-1", "u@example.com", kNow + secs};
}

// Entry i answers call i. A call past the end of its list reads as "unscripted", which no branch
// in run names, so an attempt falls through to the 500 and a refresh to the plain failure.
struct Script {
    std::vector<std::string> attempts;   // per attempt: ok | 401 | 401key | 500 | 302
    std::vector<std::string> refreshes;  // per refresh: ok | expired | fail
};

struct Outcome {
    AuthedResult<int> result;
    std::vector<std::string> tokens_seen;     // access token of each attempt
    std::vector<std::string> refreshed_with;  // refresh token of each refresh
};

Outcome run(const Session& s, const Script& script) {
    Outcome out{AuthedResult<int>::failed("unset"), {}, {}};
    AuthedDeps deps;
    deps.make_client = [] { return cloud::HttpClient::create(); };
    // Strictly less: with 300 seconds left and a window of 300, 300 < 300 is false and the session
    // counts as good.
    deps.expires_within = [](const Session& s, std::int64_t secs) { return s.expires_at - kNow < secs; };
    deps.refresh = [&](const std::string& rt) -> Result<Session, RefreshFailure> {
        const std::size_t i = out.refreshed_with.size();
        out.refreshed_with.push_back(rt);
        const std::string what = i < script.refreshes.size() ? script.refreshes[i] : "unscripted";
        // The new token carries the call's number, counting failed calls too: after {"fail", "ok"}
        // the session is "new2", not "new1".
        if (what == "ok") return session_expiring_in(3600, "new" + std::to_string(i + 1));
        // The flag separates a refused sign-in from other failures: after a 401, true ends in
        // NeedsSignIn and false ends in Failed with the text below inside its message.
        if (what == "expired") return err(RefreshFailure{true, "sign-in expired"});
        return err(RefreshFailure{false, "token endpoint unreachable"});
    };
    out.result = run_authed<int>(
        s,
        [&](cloud::HttpClient&, const Session& cur) -> Result<int, CloudError> {
            const std::size_t i = out.tokens_seen.size();
            out.tokens_seen.push_back(cur.access_token);
            const std::string what = i < script.attempts.size() ? script.attempts[i] : "unscripted";
            if (what == "ok") return 42;
            // Both scripted 401s have the same status, so the wrapper can tell a stale token from
            // a refused API key by the body alone.
            if (what == "401") return err(CloudError::status_error(401, R"({"code":"PGRST303","message":"JWT expired"})"));
            if (what == "401key") return err(CloudError::status_error(401, R"({"message":"Invalid API key"})"));
            if (what == "302") return err(CloudError::status_error(302, ""));
            return err(CloudError::status_error(500, "boom"));
        },
        deps);
    return out;
}

// Flattens the variant to one string, so a case states its expected result as a literal. The
// refreshed token is appended when a new session is reported, which makes a bare "Ok 42" also a
// check that none was.
std::string describe(const AuthedResult<int>& r) {
    using R = AuthedResult<int>;
    if (auto* ok = std::get_if<R::Ok>(&r.v)) {
        return "Ok " + std::to_string(ok->value) + (ok->refreshed ? " refreshed=" + ok->refreshed->access_token : "");
    }
    if (std::holds_alternative<R::NeedsSignIn>(r.v)) return "NeedsSignIn";
    if (std::holds_alternative<R::ApiKeyRejected>(r.v)) return "ApiKeyRejected";
    return "Failed " + std::get<R::Failed>(r.v).message;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(AuthedWrapper, RefreshAndRetryRules) {
    struct Case {
        const char* what;
        std::int64_t expires_in;
        Script script;
        std::string want;
        Strings tokens;     // tokens the attempts used
        Strings refreshes;  // refresh tokens the refreshes used
    };
    // The second and third cases fix the window: 300 seconds left is not refreshed and 299 is,
    // which with the strict comparison in run means the wrapper asks for 300. In "second refresh
    // wins", refresh-old yields new1, the attempt with new1 gets the 401, refresh-new1 yields
    // new2, and new2 succeeds. A failed pre-refresh keeps the old session, so the refresh after
    // the 401 uses refresh-old again.
    const std::vector<Case> cases = {
        {"fresh session, success", 3600, {{"ok"}, {}}, "Ok 42", {"old"}, {}},
        {"300 seconds left is not refreshed first", 300, {{"ok"}, {}}, "Ok 42", {"old"}, {}},
        {"299 seconds left is refreshed first", 299, {{"ok"}, {"ok"}}, "Ok 42 refreshed=new1", {"new1"}, {"refresh-old"}},
        {"failed pre-refresh leaves no trace", 10, {{"ok"}, {"fail"}}, "Ok 42", {"old"}, {"refresh-old"}},
        {"failed pre-refresh, 401, refresh once more", 10, {{"401", "ok"}, {"fail", "ok"}}, "Ok 42 refreshed=new2",
         {"old", "new2"}, {"refresh-old", "refresh-old"}},
        {"pre-refresh, 401, second refresh wins", 10, {{"401", "ok"}, {"ok", "ok"}}, "Ok 42 refreshed=new2",
         {"new1", "new2"}, {"refresh-old", "refresh-new1"}},
        {"401 about the API key: no refresh", 3600, {{"401key"}, {}}, "ApiKeyRejected", {"old"}, {}},
        {"401, refresh refused", 3600, {{"401"}, {"expired"}}, "NeedsSignIn", {"old"}, {"refresh-old"}},
        {"401, refresh fails otherwise", 3600, {{"401"}, {"fail"}},
         "Failed session refresh failed (token endpoint unreachable) — check your connection and retry", {"old"},
         {"refresh-old"}},
        {"401, refresh, 401 again: no second refresh", 3600, {{"401", "401"}, {"ok"}}, "NeedsSignIn", {"old", "new1"},
         {"refresh-old"}},
        {"401, refresh, API key refused", 3600, {{"401", "401key"}, {"ok"}}, "ApiKeyRejected", {"old", "new1"},
         {"refresh-old"}},
        {"401, refresh, other failure", 3600, {{"401", "500"}, {"ok"}}, "Failed HTTP 500: boom", {"old", "new1"},
         {"refresh-old"}},
        {"500 is no reason to refresh", 3600, {{"500"}, {}}, "Failed HTTP 500: boom", {"old"}, {}},
        {"302 is no reason to refresh", 3600, {{"302"}, {}}, "Failed HTTP 302: ", {"old"}, {}},
    };
    for (const auto& c : cases) {
        const Outcome r = run(session_expiring_in(c.expires_in), c.script);
        // The result alone would not show a needless call, so the tokens of attempts and refreshes
        // are compared too, in order.
        EXPECT_EQ(describe(r.result), c.want) << c.what;
        EXPECT_EQ(r.tokens_seen, c.tokens) << c.what;
        EXPECT_EQ(r.refreshed_with, c.refreshes) << c.what;
    }
}

TEST(AuthedWrapper, ClientSetupFailureStopsEverything) {
    AuthedDeps deps;
    // Set by each of the three callbacks that must not run once make_client has failed.
    bool touched = false;
    deps.make_client = []() -> Result<cloud::HttpClient, std::string> {
        return err(std::string("HTTP client setup failed: no TLS"));
    };
    // The assignment's value is returned, so this call is recorded and also reports the session as
    // expiring, which would lead on to a refresh if the wrapper carried on.
    deps.expires_within = [&](const Session&, std::int64_t) { return touched = true; };
    deps.refresh = [&](const std::string&) -> Result<Session, RefreshFailure> {
        touched = true;
        return err(RefreshFailure{});
    };
    auto r = run_authed<int>(session_expiring_in(0),
                             [&](cloud::HttpClient&, const Session&) -> Result<int, CloudError> {
                                 touched = true;
                                 return 1;
                             },
                             deps);
    EXPECT_EQ(describe(r), "Failed HTTP client setup failed: no TLS");
    EXPECT_FALSE(touched);
}

TEST(CloudStatus, UploadedLocalKinds) {
    // The result is the intersection: depth is in the first set alone and meta in the second
    // alone, so both drop out.
    EXPECT_EQ(uploaded_local_kinds({"cam", "comp", "depth"}, {"comp", "cam", "meta"}),
              (std::unordered_set<std::string>{"cam", "comp"}));
    EXPECT_TRUE(uploaded_local_kinds({}, {"cam"}).empty());
}

// A scripted backend that knows tkA, tkB and tkC, and has uploaded objects for some kinds.
class CloudStatusBackend : public ::testing::Test {
protected:
    void SetUp() override {
        srv_.server().Post("/rest/v1/rpc/take_naming", [this](const httplib::Request& req, httplib::Response& res) {
            note(req);
            if (req.get_header_value("Authorization") == "Bearer stale") {
                res.status = 401;
                res.set_content(R"({"code":"PGRST303","details":null,"hint":null,"message":"JWT expired"})",
                                "application/json");
                return;
            }
            auto ids = nlohmann::json::parse(req.body).at("p_take_ids");
            nlohmann::json rows = nlohmann::json::array();
            for (const auto& id : ids) {
                if (id == "tkA" || id == "tkB" || id == "tkC") {
                    rows.push_back({{"take_id", id}, {"folder", "F"}, {"name_prefix", "P"}});
                }
            }
            res.set_content(rows.dump(), "application/json");
        });
        // Answers the same rows whatever was asked, including one for tkX, which the tests never
        // request. Such a row must not turn up in the result.
        srv_.server().Get("/rest/v1/take_artifacts", [this](const httplib::Request& req, httplib::Response& res) {
            note(req);
            res.set_content(R"([{"take_id":"tkA","kind":"cam"},{"take_id":"tkA","kind":"meta"},)"
                            R"({"take_id":"tkC","kind":"cam"},{"take_id":"tkX","kind":"cam"}])",
                            "application/json");
        });
        config::set_active_config({srv_.base(), "ref", "client", "key"});
    }
    // The active configuration is shared state outside the fixture, so it is reset here, before
    // the server it names goes away.
    void TearDown() override { config::reset_active_config(); }

    void note(const httplib::Request& req) {
        // Handlers run on the server's threads while the test body reads the list, so both sides
        // take the lock.
        std::lock_guard lock(mutex_);
        requests_.push_back(req.method + " " + req.get_header_value("Authorization"));
    }
    Strings requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    AuthedDeps deps() {
        AuthedDeps d;
        d.make_client = [] { return cloud_http_client(); };
        d.expires_within = [](const Session& s, std::int64_t secs) { return s.expires_at - kNow < secs; };
        d.refresh = [](const std::string&) -> Result<Session, RefreshFailure> {
            return session_expiring_in(3600, "fresh");
        };
        return d;
    }

    std::mutex mutex_;
    Strings requests_;
    testsupport::LocalHttpServer srv_;  // last: its threads stop before what they touch is gone
};

TEST_F(CloudStatusBackend, KnownTakesGetTheirUploadedLocalKinds) {
    int log_calls = 0;
    LogFn log = [&](std::string) { ++log_calls; };
    LocalKindMap local{{"tkA", {"cam", "comp"}}, {"tkB", {"cam"}}, {"tkZ", {"cam"}}};
    // tkA is asked for twice and tkZ is unknown to the backend; the result still has one entry per
    // known take.
    auto r = check_cloud_status(session_expiring_in(3600, "good"), {"tkA", "tkB", "tkC", "tkZ", "tkA"}, local, log,
                                deps());
    using R = AuthedResult<CloudKindSets>;
    auto* ok = std::get_if<R::Ok>(&r.v);
    ASSERT_NE(ok, nullptr);
    EXPECT_FALSE(ok->refreshed.has_value());
    EXPECT_EQ(ok->value, (CloudKindSets{
                             {"tkA", {"cam"}},  // meta is uploaded but not local; comp is local but not uploaded
                             {"tkB", {}},       // known, nothing uploaded
                             {"tkC", {}},       // known and uploaded, but not in the local map
                         }));  // tkZ: unknown to the backend
    EXPECT_EQ(log_calls, 0);
    EXPECT_EQ(requests(), (Strings{"POST Bearer good", "GET Bearer good"}));
}

TEST_F(CloudStatusBackend, StaleTokenIsRefreshedOnceAndRetried) {
    int log_calls = 0;
    LogFn log = [&](std::string) { ++log_calls; };
    // The session claims an hour left, so no refresh happens up front and the 401 alone triggers
    // it.
    auto r = check_cloud_status(session_expiring_in(3600, "stale"), {"tkA"}, {{"tkA", {"cam"}}}, log, deps());
    using R = AuthedResult<CloudKindSets>;
    auto* ok = std::get_if<R::Ok>(&r.v);
    ASSERT_NE(ok, nullptr);
    ASSERT_TRUE(ok->refreshed.has_value());
    EXPECT_EQ(ok->refreshed->access_token, "fresh");
    EXPECT_EQ(ok->value, (CloudKindSets{{"tkA", {"cam"}}}));
    // The 401 came from the naming request, so the artifact request was not sent with the old
    // token; the retry runs the check again from its first request.
    EXPECT_EQ(requests(), (Strings{"POST Bearer stale", "POST Bearer fresh", "GET Bearer fresh"}));
    EXPECT_EQ(log_calls, 0);
}
