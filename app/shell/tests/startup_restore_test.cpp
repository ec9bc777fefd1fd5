// Restoring the session at start-up: an in-memory credential store and a scripted token endpoint.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "config.hpp"
#include "memory_shell.hpp"
#include "platform/credential_store.hpp"
#include "scripted_http_server.hpp"
#include "session_store.hpp"
#include "startup.hpp"
#include "temp_tree.hpp"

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

// An access token of the stored session's user, expiring at `exp`.
std::string access_token(std::int64_t exp) {
    return b64url(R"({"alg":"HS256"})") + "." +
           b64url(R"({"sub":"user-1","email":"demo@tarsk.local","exp":)" + std::to_string(exp) + "}") + ".sig";
}

// The token endpoint's answer to a refresh: a new session with `jwt` and the refresh token "new-refresh".
std::string refresh_answer(const std::string& jwt) {
    return tarsk_test::raw_response(
        200, "OK", R"({"access_token":")" + jwt + R"(","token_type":"bearer","expires_in":3600,"refresh_token":"new-refresh"})",
        "Content-Type: application/json\r\n");
}

// A desktop shell whose run() is the test's: it plays the page's first commands while start-up's
// session restore runs beside it.
class ScriptedDesktop : public tarsk_app::DesktopShell {
public:
    using Page = std::function<void(const tarsk_app::CommandHandler&)>;
    explicit ScriptedDesktop(Page page) : page_(std::move(page)) {}
    std::shared_ptr<tarsk_app::ShellPort> port() override { return port_; }
    void install(std::shared_ptr<tarsk_app::AppState>, tarsk_app::CommandHandler handler) override {
        handler_ = std::move(handler);
    }
    void prepare_assets() override {}
    void build_context() override {}
    tessolvane_core::Status<std::string> run() override {
        page_(handler_);
        return {};
    }

private:
    Page page_;
    tarsk_app::CommandHandler handler_;
    std::shared_ptr<tarsk_test::MemoryShell> port_ = std::make_shared<tarsk_test::MemoryShell>();
};

int run_with_page(ScriptedDesktop::Page page) {
    static char* argv[] = {const_cast<char*>("tarsk-orvel"), nullptr};
    return tarsk_app::run(1, argv, [&page](int, char**) { return std::make_unique<ScriptedDesktop>(page); });
}

// Sends one command the way the window does (from the window's thread) and gives its answer to
// come. Fails when the call itself does not return at once: the window's thread must never wait
// for the restore.
std::future<tarsk_app::Answer> send(const tarsk_app::CommandHandler& handler, const std::string& name,
                                    nlohmann::json args = nlohmann::json::object()) {
    auto answer = std::make_shared<std::promise<tarsk_app::Answer>>();
    auto call = std::async(std::launch::async, [&handler, name, args, answer] {
        return handler(name, args, [answer](tarsk_app::Answer a) { answer->set_value(a); });
    });
    EXPECT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << name << " blocked the caller's thread";
    EXPECT_TRUE(call.get());
    return answer->get_future();
}

// The in-memory store, with each deletion taking 5 to 20 ms, as the Secret Service's do.
class SlowDeletingStore : public cs::CredentialStore {
public:
    tessolvane_core::Result<std::string, cs::CredentialError> get(const cs::CredentialEntry& entry) override {
        return inner_->get(entry);
    }
    tessolvane_core::Status<cs::CredentialError> set(const cs::CredentialEntry& entry, const std::string& secret) override {
        return inner_->set(entry, secret);
    }
    tessolvane_core::Status<cs::CredentialError> remove(const cs::CredentialEntry& entry) override {
        int ms;
        {
            std::lock_guard lock(mutex_);
            ms = std::uniform_int_distribution<int>(5, 20)(random_);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return inner_->remove(entry);
    }

private:
    std::shared_ptr<cs::CredentialStore> inner_ = cs::make_memory_credential_store();
    std::mutex mutex_;
    std::minstd_rand random_{std::random_device{}()};
};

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
    // A token endpoint that answers a refresh (with a new session of the same user) only once the
    // test lets it.
    struct HeldRefresh {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        tarsk_test::ScriptedHttpServer server{[f = released](const tarsk_test::RawRequest&) {
            f.wait();
            return refresh_answer(access_token(now() + 3600));
        }};
    };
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
    std::string jwt = access_token(exp);
    tarsk_test::ScriptedHttpServer server([&](const tarsk_test::RawRequest&) { return refresh_answer(jwt); });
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

// The restore runs while the page loads; the page's first session command is answered only
// once it has ended, with the restored (here: refreshed) session, never with the signed-out state
// the application starts in.
TEST_F(Restore, ThePagesFirstSessionCommandSeesTheRestoredSession) {
    HeldRefresh endpoint;
    point_at(endpoint.server.base_url());
    stored(299);
    std::string first_answer;
    EXPECT_EQ(run_with_page([&](const tarsk_app::CommandHandler& handler) {
                  auto answer = send(handler, "auth_status");
                  const bool early = answer.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
                  EXPECT_FALSE(early) << "answered before the restore ended";
                  endpoint.release.set_value();
                  first_answer = answer.get().value_json;
              }),
              0);
    EXPECT_EQ(first_answer, R"({"email":"demo@tarsk.local"})");
    EXPECT_EQ(store::load_session().value()->refresh_token, "new-refresh");
}

// A sign-out sent while the restore refreshes the stored session comes after it: the refreshed
// session the restore stores is the one the sign-out deletes, so the next start is signed out.
TEST_F(Restore, ASignOutDuringTheRestoreComesAfterIt) {
    HeldRefresh endpoint;
    point_at(endpoint.server.base_url());
    stored(299);
    std::string signed_out, status;
    EXPECT_EQ(run_with_page([&](const tarsk_app::CommandHandler& handler) {
                  auto out = send(handler, "sign_out");
                  endpoint.release.set_value();
                  signed_out = out.get().value_json;
                  status = send(handler, "auth_status").get().value_json;
              }),
              0);
    EXPECT_EQ(signed_out, "null");
    EXPECT_EQ(status, "null");
    EXPECT_FALSE(store::load_session().value().has_value()) << "the refresh stored its session after the sign-out";
}

// Commands take effect in the order the page sent them, also when they wait for the restore: a
// cloud check sent after a sign-out, while the restore still runs and the store is slow to delete,
// finds the user signed out and never reaches the backend.
TEST_F(Restore, ACommandAfterASignOutDuringTheRestoreSeesTheSignOut) {
    cs::set_active_credential_store(std::make_shared<SlowDeletingStore>());
    tarsk_test::TempTree library;
    std::filesystem::create_directories(library / "Raw" / "tk0123456789abcdefABCDEF");
    std::ofstream(library / "Raw" / "tk0123456789abcdefABCDEF" / "cam.mp4") << "frames";
    HeldRefresh endpoint;
    point_at(endpoint.server.base_url());
    stored(299);
    tarsk_app::Answer checked;
    std::string signed_out;
    EXPECT_EQ(run_with_page([&](const tarsk_app::CommandHandler& handler) {
                  auto out = send(handler, "sign_out");
                  auto check = send(handler, "check_cloud", {{"dest", library.root().string()}});
                  endpoint.release.set_value();
                  signed_out = out.get().value_json;
                  checked = check.get();
              }),
              0);
    EXPECT_EQ(signed_out, "null");
    EXPECT_FALSE(checked.ok);
    EXPECT_EQ(checked.error, "Sign in to check cloud status.");
    EXPECT_EQ(endpoint.server.requests().size(), 1u) << "only the restore's refresh reached the backend";
    EXPECT_FALSE(store::load_session().value().has_value());
}
