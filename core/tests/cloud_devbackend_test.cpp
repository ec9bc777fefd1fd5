// The cloud status check and a file upload against the local backend emulator, with the real
// token refresh and an in-memory credential store.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "authed.hpp"
#include "cloud.hpp"
#include "config.hpp"
#include "devbackend_fixture.hpp"
#include "platform/credential_store.hpp"
#include "session_store.hpp"
#include "temp_tree.hpp"

using namespace tessolvane_core;
using namespace tessolvane_core::authed;
using tarsk_test::DevBackend;
namespace cfg = tessolvane_core::config;

namespace {

constexpr const char* kDemo = "demo@tarsk.local";
constexpr const char* kSunset = "tk0123456789abcdefABCDEF";
constexpr const char* kBeach = "tkBeachWalk0000000000001";
constexpr const char* kStudio = "tkStudioLight00000000002";
constexpr const char* kOther = "tkOtherOrg00000000000003";
constexpr const char* kLocalOnly = "tkLocalOnly0000000000004";

// Wall-clock seconds, since check passes no clock of its own and expires_at has to lie a known
// distance from the real present.
std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

using Kinds = std::unordered_set<std::string>;
using Checked = AuthedResult<CloudKindSets>;

class CloudDevBackend : public ::testing::Test {
protected:
    void SetUp() override {
        // A refreshed session gets saved through session_store, so the store is replaced before a
        // test can refresh; the in-memory one keeps test sessions out of the system's credentials.
        platform::set_active_credential_store(platform::make_memory_credential_store());
        point_at_backend(backend_.api_key());
    }
    void TearDown() override { cfg::reset_active_config(); }

    void point_at_backend(const std::string& api_key) {
        // RejectedApiKey calls this a second time with a wrong key; address, client id and ref
        // stay the same, so the key is the one difference.
        cfg::set_active_config(
            {backend_.base_url(), cfg::compiled_config().staging_ref, backend_.client_id(), api_key});
    }

    // A session from the emulator; `token_lifetime` < 0 gives an access token that is already
    // refused while `expires_at` claims `expires_in` more seconds.
    Session session(long long token_lifetime = 3600, std::int64_t expires_in = 3600) {
        // The two numbers are independent: token_lifetime goes to the emulator, expires_in is what
        // the client believes. With -120 and 3600 the token is refused although the session looks
        // good for an hour.
        const auto tokens = backend_.session(kDemo, token_lifetime);
        return Session{tokens.at("access_token").get<std::string>(), tokens.at("refresh_token").get<std::string>(),
                       "11111111-1111-4111-8111-111111111111", kDemo, now_secs() + expires_in};
    }

    Checked check(const Session& s) {
        const LocalKindMap local = {
            {kSunset, {"cam", "meta", "thumb"}},
            {kBeach, {"cam", "thumb", "tracking"}},
            {kStudio, {"cam", "meta"}},
            {kLocalOnly, {"cam"}},
        };
        // kOther is requested but has no local entry, and kLocalOnly has a local entry but is
        // unknown to the backend. The callback just counts, so a test can check that a successful
        // run reported nothing.
        return check_cloud_status(s, {kSunset, kBeach, kStudio, kOther, kLocalOnly}, local,
                                  [this](std::string) { ++log_calls_; });
    }

    DevBackend backend_;
    int log_calls_ = 0;
};

}  // namespace

TEST_F(CloudDevBackend, SeededTakes) {
    const Checked r = check(session());
    auto* ok = std::get_if<Checked::Ok>(&r.v);
    ASSERT_NE(ok, nullptr);
    EXPECT_FALSE(ok->refreshed.has_value());
    EXPECT_EQ(ok->value, (CloudKindSets{
                             {kSunset, Kinds{"cam"}},          // its thumb row has no object key
                             {kBeach, Kinds{}},                // known, nothing uploaded
                             {kStudio, Kinds{"cam", "meta"}},  // its uploaded thumb is not local
                         }))
        << "another organization's take and the local-only take are unknown";
    EXPECT_EQ(log_calls_, 0);
}

TEST_F(CloudDevBackend, RefusedAccessTokenIsRefreshedOnceAndRetried) {
    const Session stale = session(-120);
    const Checked r = check(stale);
    auto* ok = std::get_if<Checked::Ok>(&r.v);
    ASSERT_NE(ok, nullptr) << (std::holds_alternative<Checked::Failed>(r.v) ? std::get<Checked::Failed>(r.v).message : "");
    ASSERT_TRUE(ok->refreshed.has_value());
    // A refresh replaces both tokens, so a caller has to take over the whole returned session.
    EXPECT_NE(ok->refreshed->access_token, stale.access_token);
    EXPECT_NE(ok->refreshed->refresh_token, stale.refresh_token);
    EXPECT_EQ(ok->value.at(kStudio), (Kinds{"cam", "meta"}));
    // The refresh must also save the new session; a store still holding the old one would offer a
    // replaced refresh token next time.
    auto stored = session_store::load_session();
    ASSERT_TRUE(stored.ok() && stored.value().has_value());
    EXPECT_EQ(*stored.value(), *ok->refreshed);
}

TEST_F(CloudDevBackend, SessionAboutToExpireIsRefreshedFirst) {
    // The access token itself is good for an hour; the 60 seconds on expires_at lie inside the
    // refresh window, so a changed refresh token shows that the clock, not a 401, caused the
    // refresh.
    const Session old = session(3600, 60);
    const Checked r = check(old);
    auto* ok = std::get_if<Checked::Ok>(&r.v);
    ASSERT_NE(ok, nullptr);
    ASSERT_TRUE(ok->refreshed.has_value());
    EXPECT_NE(ok->refreshed->refresh_token, old.refresh_token);
}

TEST_F(CloudDevBackend, RevokedSignInNeedsSignIn) {
    // Taken before the revocation, so both ways in are closed: the access token is refused and the
    // refresh that follows is refused too.
    const Session stale = session(-120);
    backend_.revoke_sessions(kDemo);
    const Checked r = check(stale);
    EXPECT_TRUE(std::holds_alternative<Checked::NeedsSignIn>(r.v));
}

TEST_F(CloudDevBackend, RejectedApiKey) {
    point_at_backend("not-the-app-key");
    // session() asks the emulator object directly and does not read the configured key, so it
    // still works after the key was changed.
    const Checked r = check(session());
    EXPECT_TRUE(std::holds_alternative<Checked::ApiKeyRejected>(r.v));
}

TEST_F(CloudDevBackend, PutFileToAPresignedUrl) {
    const Session s = session();
    auto client = cloud_http_client();
    ASSERT_TRUE(client.ok());
    auto issued = cloud::presign(client.value(), s.access_token, kSunset, {"thumb"});
    ASSERT_TRUE(issued.ok()) << cloud::fmt_cloud_error(issued.error());
    ASSERT_EQ(issued.value().urls.count("thumb"), 1u) << "the seed has a thumb row without an object";
    // A reference into issued, which must stay alive until the last use of target.
    const auto& target = issued.value().urls.at("thumb");

    tarsk_test::TempTree t;
    const std::string content(300000, 'j');
    const auto file = t.file("thumb.jpg", content);
    auto put = cloud::put_file(client.value(), target.upload_url, file, target.content_type, 0, content.size(), nullptr,
                               CancelFlag{});
    ASSERT_TRUE(put.ok()) << cloud::fmt_cloud_error(put.error());
    std::ifstream in(backend_.object_path(target.key), std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(in)), {});
    // Compared through EXPECT_TRUE so that a mismatch does not print 300000 bytes.
    EXPECT_TRUE(stored == content);
}
