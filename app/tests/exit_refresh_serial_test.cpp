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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

namespace store = tessolvane_core::session_store;

// The system's credential store (the tests' own keyring daemon) holds the session; each test
// leaves it empty. Token endpoints are kept to the end of the test, so that an answer still held
// back when the probe has ended does not hold the test up in between.
class ExitDuringRefresh : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the keyring daemon: run through scripts/run-tests.sh";
        tessolvane_core::platform::set_active_credential_store(nullptr);  // the system's store
        ASSERT_TRUE(store::clear_session());
    }
    void TearDown() override {
        if (!IsSkipped()) (void)store::clear_session();
    }

    // One start of the program whose stored session (about to expire, refresh token
    // "stored-refresh") is refreshed at start-up against a rotating token endpoint that holds its
    // answer for `hold`; the window closes as soon as the request reached the endpoint, with the
    // probe's `options`.
    tarsk_test::ProbeRun start_and_close(std::chrono::milliseconds hold, const std::vector<std::string>& options) {
        const auto compiled = tessolvane_core::config::compiled_config();
        tarsk_test::TempTree tree;
        const fs::path close_file = tree.root() / "close";
        endpoints_.push_back(std::make_unique<RotatingTokenEndpoint>(
            "stored-refresh", [close_file] { std::ofstream(close_file) << "now"; }, hold, false));
        std::vector<std::string> args = {"close-during-refresh", close_file.string(),  "",
                                         endpoints_.back()->base_url(), compiled.api_key, compiled.oauth_client_id,
                                         "old-access", "stored-refresh", "demo@tarsk.local"};
        args.insert(args.end(), options.begin(), options.end());
        return tarsk_test::run_probe(args, tree.root());
    }

    std::vector<std::unique_ptr<RotatingTokenEndpoint>> endpoints_;
};

// The window closes while a refresh waits for the token endpoint, which has already used up the
// stored refresh token: the exit lets the answer arrive and be stored, so the next start is signed
// in (its own refresh presents the rotated token). The refresh is the start-up's, or a cloud
// check's when the start-up's found the endpoint unavailable.
TEST_F(ExitDuringRefresh, TheAnswerIsStoredAndTheNextStartSignedIn) {
    namespace config = tessolvane_core::config;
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
}

// The page signs out while the start-up's refresh waits for the token endpoint, and the window
// closes at once: the sign-out is carried out (the stored session cleared) without waiting for the
// answer, and the answer is never stored after it, so the next start is signed out. With the
// answer held for a second (the exit once let the stored answer win over the queued sign-out, now
// and then: hence the many runs), and held past the exit's bound for answers.
TEST_F(ExitDuringRefresh, ASignOutSentBeforeTheCloseIsCarriedOut) {
    struct Case {
        const char* name;
        std::chrono::milliseconds hold;
        int runs;
        std::vector<std::string> options;
    };
    for (const Case& c : {Case{"an answer held for a second", 1000ms, 30, {"sign-out"}},
                          Case{"an answer held past the bound", 3000ms, 1, {"sign-out", "answer-wait=1000"}}}) {
        SCOPED_TRACE(c.name);
        int signed_in = 0;
        for (int run = 0; run < c.runs; ++run) {
            ASSERT_TRUE(store::clear_session());
            const auto probe = start_and_close(c.hold, c.options);
            EXPECT_TRUE(WIFEXITED(probe.status) && WEXITSTATUS(probe.status) == 0) << probe.err;
            const auto next = store::load_session();
            ASSERT_TRUE(next.ok()) << next.error().text();
            if (next.value()) ++signed_in;
        }
        EXPECT_EQ(signed_in, 0) << "of " << c.runs << " runs, the next start was signed in";
    }
}

// The window closes while the start-up's refresh waits for its answer, and the keyring is slow to
// write: an answer in hand before the exit's bound for answers is stored whole (its write is let
// end, within a bound of its own), one that comes after it is not stored at all, and a write
// blocked as on a keyring prompt is left when its bound is up, without changing the store. The next
// start always loads a session, never a store error.
TEST_F(ExitDuringRefresh, AStoreWriteUnderWayIsNeverCutOff) {
    struct Case {
        const char* name;
        std::chrono::milliseconds hold;
        std::vector<std::string> options;
        const char* stored;  // the refresh token the next start finds
    };
    for (const Case& c : {
             Case{"an answer just before the bound, its write slow", 1200ms, {"answer-wait=1500", "slow-store=500"},
                  "rotated-1"},
             Case{"an answer just after the bound", 1800ms, {"answer-wait=1500", "slow-store=500"}, "stored-refresh"},
             Case{"a write blocked past its bound", 0ms, {"answer-wait=1500", "write-wait=1000", "stuck-store=60000"},
                  "stored-refresh"},
         }) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store::clear_session());
        const auto probe = start_and_close(c.hold, c.options);
        EXPECT_TRUE(WIFEXITED(probe.status) && WEXITSTATUS(probe.status) == 0) << probe.err;
        const auto next = store::load_session();
        ASSERT_TRUE(next.ok()) << next.error().text();
        ASSERT_TRUE(next.value().has_value()) << "the next start is signed out";
        // On a slow machine the first answer may come after the bound: then the old session stays.
        const std::string token = next.value()->refresh_token;
        const bool answer_came_late = std::string(c.stored) == "rotated-1" && token == "stored-refresh";
        if (!answer_came_late) {
            EXPECT_EQ(token, c.stored);
        }
    }
}
