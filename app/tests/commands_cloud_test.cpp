// The cloud check commands through the dispatcher, against the local backend emulator.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "commands_cloud.hpp"
#include "commands_session.hpp"
#include "config.hpp"
#include "devbackend_fixture.hpp"
#include "memory_shell.hpp"
#include "platform/credential_store.hpp"
#include "session_store.hpp"
#include "temp_tree.hpp"

using namespace tarsk_app;
using tarsk_test::call;
using tarsk_test::DevBackend;
using tarsk_test::TempTree;
using tarsk_test::TestApp;
using tessolvane_core::Session;
namespace cfg = tessolvane_core::config;
namespace platform = tessolvane_core::platform;

namespace {

// The expected maps below rest on these ids matching the emulator's seed; kLocalOnly exists on
// disk alone.
constexpr const char* kDemo = "demo@tarsk.local";
constexpr const char* kSunset = "tk0123456789abcdefABCDEF";
constexpr const char* kBeach = "tkBeachWalk0000000000001";
constexpr const char* kStudio = "tkStudioLight00000000002";
constexpr const char* kLocalOnly = "tkLocalOnly0000000000004";

// Wall-clock seconds since the epoch, the form `expires_at` is compared in; a steady clock would
// have no fixed relation to it.
std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A signed-in session from the emulator. `token_lifetime` < 0 gives an access token the backend
// already refuses, while `expires_at` still claims an hour, so only a 401 reveals it.
Session demo_session(const DevBackend& backend, long long token_lifetime = 3600) {
    const auto tokens = backend.session(kDemo, token_lifetime);
    return Session{tokens.at("access_token").get<std::string>(), tokens.at("refresh_token").get<std::string>(),
                   "11111111-1111-4111-8111-111111111111", kDemo, now_secs() + 3600};
}

// The demo library: the seed's four local takes, as Raw files.
void make_library(const TempTree& t) {
    // The file name without its extension is the kind a check reports, so cam.mp4 counts as "cam".
    // kStudio's three files are the ones expected back in full.
    const std::vector<std::pair<std::string, std::vector<std::string>>> takes = {
        {kSunset, {"cam.mp4", "meta.json", "thumb.jpg"}},
        {kBeach, {"cam.mp4", "tracking.json", "thumb.jpg"}},
        {kStudio, {"cam.mp4", "meta.json", "thumb.jpg"}},
        {kLocalOnly, {"cam.mp4", "thumb.jpg"}},
    };
    for (const auto& [id, files] : takes) {
        for (const auto& f : files) t.file("Raw/" + id + "/" + f);
    }
}

using KindSets = std::map<std::string, std::set<std::string>>;

// Turns the answer into sets so that the order of kinds does not matter. A set would hide a
// repeated kind, so the sizes are compared first: ["cam","cam"] gives 1 against 2 and fails.
// EXPECT is used because ASSERT cannot stand in a function that returns a value.
KindSets as_sets(const nlohmann::json& map) {
    KindSets out;
    for (const auto& [id, kinds] : map.items()) {
        std::set<std::string> s;
        for (const auto& k : kinds) s.insert(k.get<std::string>());
        EXPECT_EQ(s.size(), kinds.size()) << "a kind listed twice";
        out[id] = s;
    }
    return out;
}

// Each test gets its own backend, library and application. Members are destroyed in reverse order,
// so app_ goes before the backend it talks to. The active configuration is process-wide, which is
// why TearDown resets it.
class CloudCommands : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = platform::make_memory_credential_store();
        // A new in-memory store for each test, so a session one test saves cannot be loaded by the
        // next.
        platform::set_active_credential_store(store_);
        point_at_backend();
        make_library(library_);
    }
    void TearDown() override { cfg::reset_active_config(); }

    // An empty `api_key` means the backend's own key. A test may call this again after SetUp to
    // replace just the key, as the address and client id come out the same.
    void point_at_backend(const std::string& api_key = {}) {
        cfg::set_active_config({backend_.base_url(), cfg::compiled_config().staging_ref, backend_.client_id(),
                                api_key.empty() ? backend_.api_key() : api_key});
    }
    tarsk_test::CallOutcome check(const nlohmann::json& args, const std::string& command = "check_cloud") {
        return call(app_.handle(), command, args);
    }
    nlohmann::json dest() const { return {{"dest", library_.root().string()}}; }

    DevBackend backend_;
    std::shared_ptr<platform::CredentialStore> store_;
    TempTree library_;
    TestApp app_;
};

}  // namespace

TEST_F(CloudCommands, SeededTakesShowTheirUploadedLocalKinds) {
    app_.state->replace_session(demo_session(backend_));

    auto all = check(dest());
    ASSERT_TRUE(all.answered && all.answer.ok) << all.answer.error;
    // Comparing whole maps also checks the keys: a take the backend knows keeps its key with an
    // empty set, while an unknown one has no key at all.
    EXPECT_EQ(as_sets(all.value()), (KindSets{
                                        {kSunset, {"cam"}},                   // thumb has a row but no object
                                        {kBeach, {}},                         // known, nothing uploaded
                                        {kStudio, {"cam", "meta", "thumb"}},  // all uploaded
                                    }));                                      // the local-only take is unknown

    auto one = check({{"dest", library_.root().string()}, {"takeId", kStudio}}, "check_cloud_one");
    ASSERT_TRUE(one.answered && one.answer.ok) << one.answer.error;
    EXPECT_EQ(as_sets(one.value()), (KindSets{{kStudio, {"cam", "meta", "thumb"}}}));

    std::string other_case = kStudio;
    other_case[3] = 'T';  // tkSTudio…: the comparison is exact
    auto missing = check({{"dest", library_.root().string()}, {"takeId", other_case}}, "check_cloud_one");
    ASSERT_TRUE(missing.answered && missing.answer.ok);
    // An id that matches nothing is a successful empty answer, not an error.
    EXPECT_EQ(missing.answer.value_json, "{}");

    EXPECT_TRUE(app_.shell->log_lines().empty()) << "a cloud check writes no line";
}

TEST_F(CloudCommands, StaleAccessTokenIsRefreshedOnceAndKept) {
    // The access token ended 120 seconds ago for the backend, so the check has to meet the
    // refusal, refresh and try again before it can answer.
    const Session stale = demo_session(backend_, -120);
    app_.state->replace_session(stale);

    auto out = check(dest());
    ASSERT_TRUE(out.answered && out.answer.ok) << out.answer.error;
    EXPECT_EQ(as_sets(out.value()).at(kStudio), (std::set<std::string>{"cam", "meta", "thumb"}));

    const auto now = app_.state->session_copy();
    ASSERT_TRUE(now.has_value());
    EXPECT_NE(now->access_token, stale.access_token);
    // Both tokens must change, because a refresh uses up the refresh token it presents.
    EXPECT_NE(now->refresh_token, stale.refresh_token);
    // The store must hold the same new token as the state; otherwise the next start would present
    // one that is already used up.
    auto stored = tessolvane_core::session_store::load_session();
    ASSERT_TRUE(stored.ok() && stored.value().has_value());
    EXPECT_EQ(stored.value()->refresh_token, now->refresh_token);
}

TEST_F(CloudCommands, RevokedSignInSignsOut) {
    app_.state->replace_session(demo_session(backend_, -120));
    // The order matters: the session is issued first and then revoked. With the access token
    // already refused, the check falls back on the refresh, and that is refused too, which ends
    // the sign-in with a single event.
    backend_.revoke_sessions(kDemo);

    auto out = check(dest());
    ASSERT_TRUE(out.answered);
    EXPECT_FALSE(out.answer.ok);
    EXPECT_EQ(out.answer.error, SESSION_EXPIRED_TEXT);
    EXPECT_FALSE(app_.state->session_copy().has_value());
    EXPECT_EQ(app_.shell->events_named("session-expired").size(), 1u);
}

TEST_F(CloudCommands, RejectedApiKeyKeepsTheSession) {
    const Session s = demo_session(backend_);
    app_.state->replace_session(s);
    // Changes the key after the sign-in, so the user's tokens are still good and only the
    // application's key is refused. That must not cost the user the session.
    point_at_backend("not-the-app-key");

    auto out = check(dest());
    ASSERT_TRUE(out.answered);
    EXPECT_FALSE(out.answer.ok);
    EXPECT_EQ(out.answer.error, API_KEY_REJECTED_TEXT);
    EXPECT_EQ(app_.state->session_copy(), std::optional<Session>(s));
}

TEST_F(CloudCommands, NothingToCheckNeverReachesTheBackend) {
    TempTree empty;
    const nlohmann::json empty_dest = {{"dest", empty.root().string()}};

    // Signed out, even an empty library gets the sign-in error rather than "{}", so the session is
    // looked at before the takes.
    auto signed_out = check(empty_dest);
    ASSERT_TRUE(signed_out.answered);
    EXPECT_EQ(signed_out.answer.error, "Sign in to check cloud status.");
    auto signed_out_one = check({{"dest", library_.root().string()}, {"takeId", kStudio}}, "check_cloud_one");
    EXPECT_EQ(signed_out_one.answer.error, "Sign in to check cloud status.");

    // The session has to be fetched before the backend stops, since its tokens come from there.
    app_.state->replace_session(demo_session(backend_));
    backend_.stop();  // any request would now fail
    auto none = check(empty_dest);
    ASSERT_TRUE(none.answered && none.answer.ok) << none.answer.error;
    EXPECT_EQ(none.answer.value_json, "{}");

    // The counterpart to the empty library: the same command with takes to check does fail, which
    // shows that the backend is really out of reach and that the success above made no request.
    auto down = check(dest());
    ASSERT_TRUE(down.answered);
    EXPECT_FALSE(down.answer.ok);
    // rfind with position 0 tests for a prefix; the address that follows differs between runs.
    EXPECT_EQ(down.answer.error.rfind("HTTP: error sending request for url (", 0), 0u) << down.answer.error;
}

TEST(CloudKindMaps, LocalKindsAndTheirPageForm) {
    using tessolvane_core::takes_local::LocalTake;
    const std::vector<LocalTake> takes = {
        {"tkA", {{"thumb", "/l/Raw/tkA/thumb.jpg"}, {"cam", "/l/Raw/tkA/cam.mp4"}}},
        {"tkB", {}},
    };
    // The take lists thumb first, yet cam must come first in the result, as vectors compare in
    // order.
    EXPECT_EQ(take_kind_names(takes[0]), (std::vector<std::string>{"cam", "thumb"}));
    EXPECT_EQ(local_take_ids(takes), (std::vector<std::string>{"tkA", "tkB"}));
    // A take without files keeps its entry with no kinds.
    EXPECT_EQ(build_local_kind_map(takes),
              (LocalKindMap{{"tkA", {"cam", "thumb"}}, {"tkB", {}}}));

    const CloudKindMap lists = kind_sets_to_lists({{"tkA", {"cam", "comp"}}, {"tkB", {}}});
    ASSERT_EQ(lists.size(), 2u);
    // Compared as sets, so the test does not fix an order for the list.
    EXPECT_EQ(std::set<std::string>(lists.at("tkA").begin(), lists.at("tkA").end()),
              (std::set<std::string>{"cam", "comp"}));
    EXPECT_TRUE(lists.at("tkB").empty());
    // No kinds must be written as an empty array, not as null or a missing key, so the page can
    // tell a known take from an unknown one.
    EXPECT_EQ(cloud_kind_map_json({{"tkB", {}}}), R"({"tkB":[]})");
    EXPECT_EQ(cloud_kind_map_json({}), "{}");
}
