// The window closes while a refresh of the session waits for the token endpoint: the process (the
// program's start-up and exit path, with a shell whose window closes when the endpoint has the
// request) lets the answer arrive and be stored. Serial: it owns the system keyring's session
// entries.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "auth.hpp"
#include "config.hpp"
#include "exit_probe/probe_run.hpp"
#include "platform/credential_store.hpp"
#include "scripted_http_server.hpp"
#include "session_store.hpp"
#include "startup.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A token endpoint that rotates refresh tokens the moment a request arrives, as the backend does:
// the token presented is used up at once and only the one it answers with is good afterwards; a
// used one is refused as the backend refuses it. The first refresh's answer is held back for
// `hold_first` after `on_first` ran; with `unavailable_first` the very first request is answered
// 503 instead, touching nothing.
class RotatingTokenEndpoint {
public:
    RotatingTokenEndpoint(std::string first_token, std::function<void()> on_first, std::chrono::milliseconds hold_first,
                          bool unavailable_first)
        : good_(std::move(first_token)), on_first_(std::move(on_first)), hold_first_(hold_first),
          unavailable_(unavailable_first) {}
    std::string base_url() const { return server_.base_url(); }

private:
    std::string answer(const tarsk_test::RawRequest& request) {
        std::string presented;
        const auto at = request.body.find("refresh_token=");
        if (at != std::string::npos) presented = request.body.substr(at + 14, request.body.find('&', at) - at - 14);
        bool first;
        std::string issued;
        {
            std::lock_guard lock(mutex_);
            if (std::exchange(unavailable_, false)) {
                return tarsk_test::raw_response(503, "Service Unavailable", "{}", "Content-Type: application/json\r\n");
            }
            if (presented.empty() || presented != good_) {
                return tarsk_test::raw_response(
                    400, "Bad Request",
                    R"({"code":400,"error_code":"refresh_token_already_used","msg":"Invalid Refresh Token: Already Used"})",
                    "Content-Type: application/json\r\n");
            }
            good_ = issued = "rotated-" + std::to_string(++issued_count_);
            first = issued_count_ == 1;
        }
        if (first) {
            on_first_();
            std::this_thread::sleep_for(hold_first_);
        }
        // An access token of a minute, so that every start refreshes again.
        const std::string payload = R"({"sub":"user","email":"demo@tarsk.local","exp":)" +
                                    std::to_string(std::time(nullptr) + 60) + "}";
        const std::string jwt =
            "eyJhbGciOiJIUzI1NiJ9." +
            tessolvane_core::auth::base64url_encode(reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) +
            ".sig";
        return tarsk_test::raw_response(200, "OK",
                                        R"({"access_token":")" + jwt +
                                            R"(","token_type":"bearer","expires_in":60,"refresh_token":")" + issued + "\"}",
                                        "Content-Type: application/json\r\n");
    }

    std::mutex mutex_;
    std::string good_;
    int issued_count_ = 0;
    std::function<void()> on_first_;
    std::chrono::milliseconds hold_first_;
    bool unavailable_;
    tarsk_test::ScriptedHttpServer server_{[this](const tarsk_test::RawRequest& r) { return answer(r); }};
};

}  // namespace

// The window closes while a refresh waits for the token endpoint, which has already used up the
// stored refresh token: the exit lets the answer arrive and be stored, so the next start is signed
// in (its own refresh presents the rotated token). The refresh is the start-up's, or a cloud
// check's when the start-up's found the endpoint unavailable.
TEST(ExitDuringRefresh, TheAnswerIsStoredAndTheNextStartSignedIn) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the keyring daemon: run through scripts/run-tests.sh";
    namespace store = tessolvane_core::session_store;
    namespace config = tessolvane_core::config;
    tessolvane_core::platform::set_active_credential_store(nullptr);  // the system's store
    const auto compiled = config::compiled_config();
    for (const bool in_a_job : {false, true}) {
        SCOPED_TRACE(in_a_job ? "a job's refresh" : "the start-up's refresh");
        ASSERT_TRUE(store::clear_session());
        tarsk_test::TempTree tree;
        const fs::path close_file = tree.root() / "close";
        const fs::path library = tree.root() / "library";
        fs::create_directories(library / "Raw" / "tk0123456789abcdefABCDEF");
        std::ofstream(library / "Raw" / "tk0123456789abcdefABCDEF" / "thumb.jpg") << "jpeg";
        RotatingTokenEndpoint endpoint("stored-refresh", [&] { std::ofstream(close_file) << "now"; }, 400ms, in_a_job);

        const auto run = tarsk_test::run_probe({"close-during-refresh", close_file.string(), in_a_job ? library.string() : "",
                                        endpoint.base_url(), compiled.api_key, compiled.oauth_client_id, "old-access",
                                        "stored-refresh", "demo@tarsk.local"},
                                       tree.root());
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
        EXPECT_NE(run.out.find("window closed during the refresh"), std::string::npos) << run.out;

        // The next start.
        auto c = compiled;
        c.base_url = endpoint.base_url();
        config::set_active_config(c);
        const auto restored = tarsk_app::restore_session();
        config::reset_active_config();
        EXPECT_TRUE(restored.has_value()) << "the next start is signed out";
        if (restored) {
            EXPECT_EQ(restored->refresh_token, "rotated-2");
        }
    }
    (void)store::clear_session();
}
