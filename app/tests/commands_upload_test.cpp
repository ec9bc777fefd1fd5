// The upload, cancel and organize commands through the dispatcher and the in-memory shell, against
// a scripted backend on 127.0.0.1.
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands_organize.hpp"
#include "commands_upload.hpp"
#include "config.hpp"
#include "memory_shell.hpp"
#include "scripted_backend.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
using namespace tarsk_app;
using json = nlohmann::json;
using tarsk_test::call;

namespace {

const std::string kA = "tkAAAAAAAAAAAAAAAAAAAAAA";
const std::string kB = "tkBBBBBBBBBBBBBBBBBBBBBB";
const std::string kC = "tkCCCCCCCCCCCCCCCCCCCCCC";

// A shell that asks for a cancel, through the dispatcher, once an upload's progress passes a mark.
class CancellingShell : public tarsk_test::MemoryShell {
public:
    // Records the event in the base class first, so the test sees the report that triggered the
    // cancel as well. The test on the event name comes before the parse because other events carry
    // payloads of a different shape.
    void emit(const std::string& event, const std::string& payload) override {
        MemoryShell::emit(event, payload);
        if (event != "upload-progress" || fired_.load()) return;
        auto p = json::parse(payload);
        // With a total of 300000 the mark is reached at 120000 bytes. The total picks out one
        // take's upload, and the default of 0 matches no upload that has bytes to send.
        if (p["bytesTotal"] == cancel_total && p["pct"].get<int>() >= 40) {
            // Set before the call, so a report that arrives while the cancel is being answered
            // stops at the check above and does not ask again.
            fired_ = true;
            auto answer = call(app, "cancel_upload");
            cancel_answered = answer.answered && answer.answer.ok;
        }
    }
    // Filled in by SetUp, because a handle needs the shell to exist first.
    AppHandle app;
    std::uint64_t cancel_total = 0;
    std::atomic<bool> cancel_answered{false};

private:
    std::atomic<bool> fired_{false};
};

// Gives each test its own backend, state, shell and library folder. The commands find the backend
// through the active configuration, which SetUp points at it and TearDown resets. A test starts
// signed out and calls sign_in when it needs a session.
class UploadCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(lib_);
        auto cfg = tessolvane_core::config::compiled_config();
        cfg.base_url = backend_.base();
        tessolvane_core::config::set_active_config(cfg);
        shell_->app = handle();
    }
    void TearDown() override {
        // The shell's handle holds the shell itself: drop it, or neither is ever freed.
        shell_->app = {};
        tessolvane_core::config::reset_active_config();
    }
    // Each handle shares the same state and shell, so a test can look at state_ and shell_ after a
    // command has run through any of them.
    AppHandle handle() { return {state_, shell_}; }
    void sign_in() {
        tessolvane_core::Session s;
        s.access_token = "access";
        s.refresh_token = "refresh";
        s.email = "user@example.com";
        s.expires_at = static_cast<std::int64_t>(std::time(nullptr)) + 3600;
        state_->replace_session(s);
    }
    void put(const std::string& rel, const std::string& content) {
        auto p = lib_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    // Without a take the takeId key is left out altogether, which is the form upload_all and
    // organize are called with.
    json args(std::optional<std::string> take = std::nullopt) {
        json a = {{"dest", lib_.string()}};
        if (take) a["takeId"] = *take;
        return a;
    }
    std::vector<json> payloads(const std::string& event) {
        std::vector<json> out;
        for (auto& e : shell_->events_named(event)) out.push_back(json::parse(e.payload));
        return out;
    }

    tarsk_test::ScriptedBackend backend_;
    std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
    std::shared_ptr<CancellingShell> shell_ = std::make_shared<CancellingShell>();
    tarsk_test::TempTree tree_;
    // Built from tree_, so it has to stay declared after it: members are initialized in order of
    // declaration.
    fs::path lib_ = tree_ / "lib";
};

}  // namespace

TEST_F(UploadCommandsTest, SignedOutCommandsRefuseWithoutTouchingAnything) {
    // A local file and a name in the cloud are both ready, so a command that got past the sign-in
    // check would have work to do and would show up in the checks below.
    put("Raw/" + kA + "/meta.json", "{}");
    backend_.naming[kA] = {"F", "P_" + kA};
    struct Case {
        std::string name;
        json args;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{{"upload_take", args(kA), "Sign in to upload."},
                                            {"upload_all", args(), "Sign in to upload."},
                                            {"organize", args(), "Sign in to organize."}}) {
        auto out = call(handle(), c.name, c.args);
        ASSERT_TRUE(out.answered) << c.name;
        EXPECT_FALSE(out.answer.ok);
        EXPECT_EQ(out.answer.error, c.text);
    }
    EXPECT_TRUE(backend_.presign_bodies.empty());
    EXPECT_TRUE(backend_.naming_bodies.empty());
    EXPECT_TRUE(fs::exists(lib_ / "Raw" / kA / "meta.json"));
}

TEST_F(UploadCommandsTest, UploadTakeEmitsKindsAndFilteredProgress) {
    sign_in();
    put("Raw/" + kA + "/cam.mp4", std::string(200000, 'c'));
    put("Raw/" + kA + "/meta.json", "{\"m\":1}");
    // A second take that must stay untouched: the two stored objects and the byte total below
    // leave no room for it.
    put("Raw/" + kB + "/meta.json", "{}");
    backend_.takes[kA].rows = {"cam", "meta"};
    backend_.issue[kA] = {"cam", "meta"};

    auto out = call(handle(), "upload_take", args(kA));
    ASSERT_TRUE(out.answered);
    ASSERT_TRUE(out.answer.ok) << out.answer.error;
    EXPECT_EQ(out.answer.value_json, "{\"ok\":2,\"fail\":0}");

    std::set<std::string> kinds;
    for (auto& e : shell_->events_named("kind-uploaded")) {
        auto p = json::parse(e.payload);
        // Checks the raw text because the key order is lost in parsing: the parsed object sorts
        // its keys, which would put kind before takeId.
        EXPECT_EQ(e.payload.find("{\"takeId\":"), 0u) << e.payload;
        EXPECT_EQ(p["takeId"], kA);
        kinds.insert(p["kind"]);
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"cam", "meta"}));
    // This event belongs to upload_all, where the page has to be told which take is in progress.
    EXPECT_TRUE(shell_->events_named("now-uploading").empty());

    auto progress = shell_->events_named("upload-progress");
    ASSERT_GE(progress.size(), 2u);
    // The total covers both files: 200000 bytes of cam and 7 of meta.
    EXPECT_EQ(progress.front().payload, "{\"bytesDone\":0,\"bytesTotal\":200007,\"pct\":0}");
    EXPECT_EQ(json::parse(progress.back().payload)["pct"], 100);
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_NE(json::parse(progress[i].payload)["pct"], json::parse(progress[i - 1].payload)["pct"]);
    }
    // Whole percents from 0 to 100 give 101 values, so more events than that would mean the
    // percentage went back.
    EXPECT_LE(progress.size(), 101u);
    auto lines = shell_->log_lines();
    EXPECT_EQ(lines.back(), "Upload of " + kA + " done: 2 succeeded, 0 failed.");
    EXPECT_EQ(backend_.store.size(), 2u);
}

TEST_F(UploadCommandsTest, NotFoundAndEmptyLibraryKeepAPendingCancel) {
    sign_in();
    put("Raw/" + kA + "/meta.json", "{}");
    state_->cancel.set(true);
    // Three ids that must not match: a well-formed one with no files, kA's with its first two
    // letters in capitals, and an empty one.
    for (const std::string& id : {kB, std::string("TK") + kA.substr(2), std::string()}) {
        auto out = call(handle(), "upload_take", args(id));
        ASSERT_TRUE(out.answered);
        EXPECT_EQ(out.answer.error, "Local take " + id + " not found.");
    }
    // This folder is never created, so a missing library is answered like one without takes.
    auto out = call(handle(), "upload_all", {{"dest", (lib_ / "empty").string()}});
    ASSERT_TRUE(out.answered);
    EXPECT_EQ(out.answer.error, "No local takes to upload.");
    // These failures come before the point where an upload clears the flag, so the earlier cancel
    // is still pending.
    EXPECT_TRUE(state_->cancel.is_set());
    EXPECT_TRUE(backend_.presign_bodies.empty());
}

TEST_F(UploadCommandsTest, CancelWithNothingRunningThenUploadRunsToTheEnd) {
    auto out = call(handle(), "cancel_upload");
    ASSERT_TRUE(out.answered);
    EXPECT_TRUE(out.answer.ok);
    EXPECT_EQ(out.answer.value_json, "null");
    EXPECT_TRUE(state_->cancel.is_set());
    EXPECT_EQ(shell_->log_lines(), (std::vector<std::string>{"Cancelling upload…"}));

    sign_in();
    put("Raw/" + kA + "/meta.json", "{}");
    backend_.takes[kA].rows = {"meta"};
    backend_.issue[kA] = {"meta"};
    // The flag left by the cancel above is still set here. The upload has to clear it before it
    // starts, or it would stop without sending the file.
    out = call(handle(), "upload_take", args(kA));
    ASSERT_TRUE(out.answer.ok) << out.answer.error;
    EXPECT_EQ(out.answer.value_json, "{\"ok\":1,\"fail\":0}");
}

TEST_F(UploadCommandsTest, UploadAllAnnouncesTakesAndStopsOnCancel) {
    sign_in();
    put("Raw/" + kA + "/meta.json", "{\"a\":1}");
    put("Raw/" + kB + "/cam.mp4", std::string(300000, 'b'));
    put("Raw/" + kC + "/meta.json", "{}");
    for (auto* id : {&kA, &kB, &kC}) backend_.takes[*id].rows = {"meta", "cam"};
    backend_.issue = {{kA, {"meta"}}, {kB, {"cam"}}, {kC, {"meta"}}};
    shell_->cancel_total = 300000;  // cancel in the middle of the second take's file

    auto out = call(handle(), "upload_all", args());
    ASSERT_TRUE(out.answered);
    ASSERT_TRUE(out.answer.ok) << out.answer.error;
    // Take A's meta is the one success. Take B's interrupted file counts as neither a success nor
    // a failure, and take C is never started.
    EXPECT_EQ(out.answer.value_json, "{\"ok\":1,\"fail\":0}");
    EXPECT_TRUE(shell_->cancel_answered.load());
    // The payload is the bare take id as a JSON string. C is missing because the batch stops
    // before announcing it.
    EXPECT_EQ(payloads("now-uploading"), (std::vector<json>{kA, kB}));
    EXPECT_EQ(payloads("kind-uploaded"), (std::vector<json>{{{"takeId", kA}, {"kind", "meta"}}}));
    auto lines = shell_->log_lines();
    // The last number counts the takes found, not those reached, so it is 3 although C was not
    // begun.
    EXPECT_EQ(lines.back(), "Batch upload done: 1 artifact(s) succeeded, 0 failed, across 3 take(s).");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Cancelling upload…"), lines.end());
    EXPECT_EQ(backend_.store.count(kB + "/cam"), 0u);
    // One progress callback serves the whole command: the second take's first report (pct 0)
    // follows the first take's 100.
    auto progress = payloads("upload-progress");
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress[0]["pct"], 0);
    EXPECT_EQ(progress[1]["pct"], 100);
    EXPECT_EQ(progress[2], json({{"bytesDone", 0}, {"bytesTotal", 300000}, {"pct", 0}}));
}

TEST_F(UploadCommandsTest, RejectedApiKeyAnswersItsText) {
    sign_in();
    put("Raw/" + kA + "/meta.json", "{}");
    backend_.takes[kA].rows = {"meta"};
    // A 401 with this message means the key was refused, not that the session expired. The user
    // therefore stays signed in, as the last check shows.
    backend_.fail_presign_for[kA] = {401, "{\"message\":\"Invalid API key\"}"};
    auto out = call(handle(), "upload_take", args(kA));
    ASSERT_TRUE(out.answered);
    EXPECT_EQ(out.answer.error,
              "Your app's API key was rejected — the app may need updating. (Signing out won't help.)");
    EXPECT_TRUE(state_->session_copy().has_value());
}

TEST(UploadProgressCallback, EmitsOnlyWhenTheWholePercentChanges) {
    tarsk_test::TestApp t;
    auto cb = upload_progress_callback(t.handle());
    // An empty total counts as 100, and the second {0, 0} is dropped as a repeat. {0, 3} drops to
    // 0 and is sent, since any change counts. {1, 3} gives 33, and {2, 6} is also 33, so it is
    // dropped although its bytes differ. {2, 3} is cut to 66, {5, 3} is capped at 100 with its
    // byte counts left as they are, and {3, 3} repeats 100.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> reports = {
        {0, 0}, {0, 0}, {0, 3}, {1, 3}, {2, 6}, {2, 3}, {5, 3}, {3, 3}};
    for (auto [d, total] : reports) (*cb)(d, total);
    std::vector<std::string> got;
    for (auto& e : t.shell->events_named("upload-progress")) got.push_back(e.payload);
    EXPECT_EQ(got, (std::vector<std::string>{
                       "{\"bytesDone\":0,\"bytesTotal\":0,\"pct\":100}",
                       "{\"bytesDone\":0,\"bytesTotal\":3,\"pct\":0}",
                       "{\"bytesDone\":1,\"bytesTotal\":3,\"pct\":33}",
                       "{\"bytesDone\":2,\"bytesTotal\":3,\"pct\":66}",
                       "{\"bytesDone\":5,\"bytesTotal\":3,\"pct\":100}",
                   }));
    // A second command's callback starts afresh.
    auto cb2 = upload_progress_callback(t.handle());
    (*cb2)(3, 3);
    // Five events from the first callback and one more: the new callback remembers no percentage,
    // so its 100 is sent although the last one sent was 100 too.
    EXPECT_EQ(t.shell->events_named("upload-progress").size(), 6u);
}

TEST_F(UploadCommandsTest, OrganizeMovesKnownTakesAndAnswersTheCounts) {
    sign_in();
    put("Raw/" + kA + "/cam.mp4", "cam");
    put("Raw/" + kA + "/meta.json", "{}");
    put("Raw/" + kB + "/thumb.jpg", "jpg");
    // Names kA alone, which leaves kB without a row in the cloud.
    backend_.naming[kA] = {"Shoot", "Sunset_" + kA};

    auto out = call(handle(), "organize", args());
    ASSERT_TRUE(out.answered);
    ASSERT_TRUE(out.answer.ok) << out.answer.error;
    EXPECT_EQ(out.answer.value_json, "{\"moved\":2,\"skipped\":1,\"failed\":0}");
    EXPECT_TRUE(fs::exists(lib_ / "Takes/Shoot" / ("Sunset_" + kA + "_cam.mp4")));
    EXPECT_TRUE(fs::exists(lib_ / "Takes/Shoot" / ("Sunset_" + kA + "_meta.json")));
    EXPECT_FALSE(fs::exists(lib_ / "Raw" / kA));
    EXPECT_TRUE(fs::exists(lib_ / "Raw" / kB / "thumb.jpg"));
    auto lines = shell_->log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), kB + " — no DB row in cloud (orphan), leaving files in place."),
              lines.end());
    // Just kA's folder is emptied and removed; kB's still holds its thumb.
    EXPECT_EQ(lines.back(), "Removed 1 empty source directory(ies).");
    EXPECT_TRUE(shell_->events_named("upload-progress").empty());

    // A backend failure is the command's failure text.
    backend_.fail_naming = 500;
    backend_.fail_naming_body = "down";
    // kB's file is still in Raw, so this second run has a take to ask the backend about and meets
    // the failure. The answer joins the status and the body.
    out = call(handle(), "organize", args());
    EXPECT_EQ(out.answer.error, "HTTP 500: down");
}
