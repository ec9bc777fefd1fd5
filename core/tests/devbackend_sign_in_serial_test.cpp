// The whole sign-in against the local backend emulator: the test browser follows the authorize
// redirect to the loopback listener, the code is exchanged, then the session is refreshed, and a
// refresh with a rotated-out token is refused as an expired sign-in. Serial: binds port 53682.
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth.hpp"
#include "config.hpp"
#include "devbackend_fixture.hpp"
#include "loopback.hpp"
#include "platform/browser.hpp"
#include "platform/credential_store.hpp"
#include "test_browser.hpp"

namespace auth = tessolvane_core::auth;
namespace cfg = tessolvane_core::config;
namespace cs = tessolvane_core::platform;
namespace lb = tessolvane_core::loopback;
namespace ss = tessolvane_core::session_store;
using tessolvane_core::Session;
using C = auth::AuthError::Case;

class DevBackendSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        // The real keyring when the test session has one (scripts/run-tests.sh), else memory.
        cs::set_active_credential_store(std::getenv("DBUS_SESSION_BUS_ADDRESS") ? nullptr
                                                                                : cs::make_memory_credential_store());
        cfg::set_active_config({backend_.base_url(), "tarskdevbackendlocal", backend_.client_id(), backend_.api_key()});
        cs::set_browser_opener(browser_.opener());
    }
    void TearDown() override {
        browser_.join();
        (void)ss::clear_session();
        cs::set_browser_opener(nullptr);
        cfg::reset_active_config();
        cs::set_active_credential_store(nullptr);
    }

    // Rotated-out refresh tokens are refused at once.
    tarsk_test::DevBackend backend_{tarsk_test::DevBackendOptions::with_args({"--refresh-reuse", "0"})};
    tarsk_test::TestBrowser browser_;
};

TEST_F(DevBackendSignIn, SignInRefreshAndRefusedRefresh) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto first = auth::run_sign_in();
    ASSERT_TRUE(first) << auth::fmt_auth_error(first.error()) << "\n" << backend_.log_text();
    EXPECT_EQ(first.value().email, "demo@tarsk.local");
    EXPECT_EQ(first.value().user_id, "11111111-1111-4111-8111-111111111111");
    EXPECT_NEAR(static_cast<double>(first.value().expires_at), static_cast<double>(now + 3600), 60.0);
    EXPECT_FALSE(first.value().refresh_token.empty());
    EXPECT_EQ(*ss::load_session().value(), first.value());
    EXPECT_EQ(browser_.pages().back().body, lb::SUCCESS_PAGE);

    auto second = auth::refresh_session(first.value().refresh_token);
    ASSERT_TRUE(second) << auth::fmt_auth_error(second.error());
    EXPECT_NE(second.value().refresh_token, first.value().refresh_token) << "the refresh token rotates";
    EXPECT_EQ(second.value().user_id, first.value().user_id);
    EXPECT_EQ(*ss::load_session().value(), second.value());

    // The rotated-out token: the backend answers 400 refresh_token_already_used.
    auto replay = auth::refresh_session(first.value().refresh_token);
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().kind, C::SignInExpired) << auth::fmt_auth_error(replay.error());
    const std::string text = auth::fmt_auth_error(replay.error());
    EXPECT_EQ(text.rfind("sign-in expired: 400 Bad Request: ", 0), 0u) << text;
    EXPECT_NE(text.find("refresh_token_already_used"), std::string::npos) << text;
    EXPECT_EQ(*ss::load_session().value(), second.value()) << "a refused refresh leaves the store alone";

    // The replay revoked the whole family: the newest token is refused too, and so is one never issued.
    for (const std::string& token : {second.value().refresh_token, std::string("never-issued-token")}) {
        auto refused = auth::refresh_session(token);
        ASSERT_FALSE(refused) << token;
        EXPECT_EQ(refused.error().kind, C::SignInExpired) << auth::fmt_auth_error(refused.error());
    }
}

TEST_F(DevBackendSignIn, RefusedAtTheAuthorizePage) {
    backend_.refuse_sign_in();
    auto r = auth::run_sign_in();
    ASSERT_FALSE(r);
    EXPECT_EQ(auth::fmt_auth_error(r.error()), "OAuth provider returned an error: User denied the request");
    EXPECT_EQ(browser_.pages().back().body, lb::FAILURE_PAGE);
    EXPECT_FALSE(ss::load_session().value());
}
