// Restoring the session at start-up: an in-memory credential store and a scripted token endpoint.
#include <chrono>

#include <gtest/gtest.h>

#include "config.hpp"
#include "platform/credential_store.hpp"
#include "scripted_http_server.hpp"
#include "session_store.hpp"
#include "startup.hpp"

namespace cs = tessolvane_core::platform;
namespace store = tessolvane_core::session_store;
namespace config = tessolvane_core::config;
using tessolvane_core::Session;

namespace {

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string b64url(const std::string& s) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned val = 0;
    int bits = -6;
    for (unsigned char c : s) {
        val = (val << 8) + c;
        bits += 8;
        while (bits >= 0) {
            out += k[(val >> bits) & 0x3F];
            bits -= 6;
        }
    }
    if (bits > -6) out += k[((val << 8) >> (bits + 8)) & 0x3F];
    return out;
}

class Restore : public ::testing::Test {
protected:
    void SetUp() override { cs::set_active_credential_store(cs::make_memory_credential_store()); }
    void TearDown() override {
        cs::set_active_credential_store(nullptr);
        config::reset_active_config();
    }
    void point_at(const std::string& base_url) {
        auto c = config::compiled_config();
        c.base_url = base_url;
        config::set_active_config(c);
    }
    Session stored(std::int64_t expires_in) {
        Session s{"old-access", "old-refresh", "user-1", "demo@tarsk.local", now() + expires_in};
        EXPECT_TRUE(store::save_session(s));
        return s;
    }
};

}  // namespace

TEST_F(Restore, NothingStoredStartsSignedOut) {
    EXPECT_FALSE(tarsk_app::restore_session().has_value());
}

TEST_F(Restore, ASessionFarFromExpiryIsUsedAsLoaded) {
    tarsk_test::ScriptedHttpServer server([](const tarsk_test::RawRequest&) {
        return tarsk_test::raw_response(500, "Internal Server Error", "{}");
    });
    point_at(server.base_url());
    Session s = stored(302);
    EXPECT_EQ(tarsk_app::restore_session(), s);
    EXPECT_TRUE(server.requests().empty()) << "no refresh";
}

TEST_F(Restore, ASessionAboutToExpireIsRefreshedOnce) {
    std::int64_t exp = now() + 3600;
    std::string jwt = b64url(R"({"alg":"HS256"})") + "." +
                      b64url(R"({"sub":"user-1","email":"demo@tarsk.local","exp":)" + std::to_string(exp) + "}") + ".sig";
    tarsk_test::ScriptedHttpServer server([&](const tarsk_test::RawRequest&) {
        return tarsk_test::raw_response(
            200, "OK", R"({"access_token":")" + jwt + R"(","token_type":"bearer","expires_in":3600,"refresh_token":"new-refresh"})",
            "Content-Type: application/json\r\n");
    });
    point_at(server.base_url());
    stored(299);
    auto restored = tarsk_app::restore_session();
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(restored->access_token, jwt);
    EXPECT_EQ(restored->refresh_token, "new-refresh");
    EXPECT_EQ(restored->expires_at, exp);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(store::load_session().value(), restored) << "the refreshed session is the stored one";
}

TEST_F(Restore, ARefreshRefusedAsExpiredDeletesTheStoredSession) {
    tarsk_test::ScriptedHttpServer server([](const tarsk_test::RawRequest&) {
        return tarsk_test::raw_response(400, "Bad Request", R"({"error":"invalid_grant","error_description":"gone"})",
                                        "Content-Type: application/json\r\n");
    });
    point_at(server.base_url());
    stored(10);
    EXPECT_FALSE(tarsk_app::restore_session().has_value());
    EXPECT_FALSE(store::load_session().value().has_value());
}

TEST_F(Restore, ARefreshWithoutNetworkKeepsTheLoadedSession) {
    int port;
    {
        tarsk_test::ScriptedHttpServer gone([](const tarsk_test::RawRequest&) { return std::string(); });
        port = gone.port();
    }
    point_at("http://127.0.0.1:" + std::to_string(port));
    Session s = stored(10);
    EXPECT_EQ(tarsk_app::restore_session(), s);
    EXPECT_EQ(store::load_session().value(), s);
}
