// The take upload against a scripted backend on 127.0.0.1 (rows, presign, object store, key
// recording, with failures switched on per kind); the batch and the main paths also against the
// backend emulator.
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "scripted_backend.hpp"
#include "upload.hpp"
#include "small_mp4.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
using namespace tessolvane_core;
using upload::UploadSummary;
using json = nlohmann::json;

namespace {

const std::string kA = "tkAAAAAAAAAAAAAAAAAAAAAA";
const std::string kB = "tkBBBBBBBBBBBBBBBBBBBBBB";
const std::string kC = "tkCCCCCCCCCCCCCCCCCCCCCC";

using tarsk_test::mp4_bytes;

// Runs single attempts and whole batches against a backend whose rows, issued kinds and failures
// each test sets through backend_. That script, the recorded lines, kinds and reports, and the
// cancel flag last for the whole test, so a second attempt meets what the first one left behind
// unless the test clears it.
class UploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto cfg = config::compiled_config();
        cfg.base_url = backend_.base();
        config::set_active_config(cfg);
        // The report is stored before the hook runs, so the one that makes a hook cancel is in
        // reports_ as well.
        progress_ = std::make_shared<const std::function<void(std::uint64_t, std::uint64_t)>>(
            [this](std::uint64_t d, std::uint64_t t) {
                reports_.emplace_back(d, t);
                if (on_progress_) on_progress_(d, t);
            });
    }
    void TearDown() override {
        config::reset_active_config();
    }

    // Builds the take by hand instead of scanning. Files are named after their kind with the
    // ending .bin, so a content type such as video/mp4 for cam.bin cannot come from the file's
    // ending.
    takes_local::LocalTake make_take(const std::string& id, const std::map<std::string, std::string>& files) {
        takes_local::LocalTake t{id, {}};
        for (auto& [kind, content] : files) {
            auto p = lib_ / "Raw" / id / (kind + ".bin");
            fs::create_directories(p.parent_path());
            std::ofstream(p, std::ios::binary) << content;
            t.files[kind] = p;
        }
        return t;
    }

    // Runs the upload once, without the wrapper that refreshes sessions, so a 401 comes back to
    // the test as an error. It uses the fixture's cancel_: once set, the flag also holds for the
    // next attempt in the same test.
    Result<UploadSummary, cloud::CloudError> attempt(const takes_local::LocalTake& take) {
        auto client = cloud::HttpClient::create();
        EXPECT_TRUE(client.ok());
        Session s;
        s.access_token = "token";
        return upload::upload_take_artifacts(client.value(), s, take, log_fn(), kind_fn(), progress_, cancel_);
    }
    LogFn log_fn() {
        return [this](std::string l) { lines_.push_back(std::move(l)); };
    }
    KindUploadedForTakeFn kind_fn() {
        return [this](const std::string& k) { kinds_.push_back(k); };
    }

    tarsk_test::ScriptedBackend backend_;
    tarsk_test::TempTree tree_;
    fs::path lib_ = tree_ / "lib";
    std::vector<std::string> lines_;
    std::vector<std::string> kinds_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports_;
    std::function<void(std::uint64_t, std::uint64_t)> on_progress_;
    UploadProgressFn progress_;
    CancelFlag cancel_;
};

}  // namespace

TEST_F(UploadTest, RegistersMissingRowsWithMediaFactsThenUploadsAndRecords) {
    // 90000 units at 30000 per second make 3 seconds, which is the duration_ms of 3000 expected in
    // the row.
    const std::string cam = mp4_bytes(1920, 1080, 90000, 30000, 5000);
    auto take = make_take(kA, {{"cam", cam}, {"meta", "{\"a\":1}"}, {"thumb", "jpg"}});
    backend_.takes[kA].rows = {"thumb"};  // thumb registered already
    // Only issued kinds are uploaded. thumb is on disk and registered but not issued, so it
    // appears in the presign request and nowhere in the counts.
    backend_.issue[kA] = {"cam", "meta"};

    auto r = attempt(take);
    ASSERT_TRUE(r.ok()) << cloud::fmt_cloud_error(r.error());
    EXPECT_EQ(r.value(), (UploadSummary{2, 0}));

    ASSERT_EQ(backend_.inserts.size(), 2u);
    // Compares the whole row, so an additional or a missing field fails here too.
    EXPECT_EQ(backend_.inserts[0],
              json({{"content_type", "video/mp4"}, {"duration_ms", 3000}, {"filename", "cam.bin"}, {"height", 1080},
                    {"kind", "cam"}, {"organization_id", "org-1"}, {"size", cam.size()}, {"take_id", kA},
                    {"width", 1920}}));
    EXPECT_EQ(backend_.inserts[1]["kind"], "meta");
    // Width and duration are media facts of a video; a meta row goes in without them.
    EXPECT_TRUE(backend_.inserts[1]["width"].is_null());
    EXPECT_TRUE(backend_.inserts[1]["duration_ms"].is_null());
    EXPECT_EQ(backend_.inserts[1]["content_type"], "application/json");
    // Presign asks for every local kind, ascending.
    EXPECT_EQ(backend_.presign_bodies.at(0), json({{"kinds", {"cam", "meta", "thumb"}}, {"takeId", kA}}));
    EXPECT_EQ(backend_.store[kA + "/cam"], cam);
    EXPECT_EQ(backend_.store[kA + "/meta"], "{\"a\":1}");
    // The stored object has the type type/cam while the row says video/mp4: the two values are
    // independent of each other.
    EXPECT_EQ(backend_.content_types["cam"], "type/cam");
    EXPECT_EQ(backend_.takes[kA].keys["cam"], kA + "/cam");
    // Compared as a set, so the order in which the two uploads finish does not matter here.
    EXPECT_EQ(std::set<std::string>(kinds_.begin(), kinds_.end()), (std::set<std::string>{"cam", "meta"}));

    // Lines: registration, then per issued kind (in the answer's order), then the end line.
    ASSERT_GE(lines_.size(), 3u);
    EXPECT_EQ(lines_[0], "Registered cam for " + kA + " in the cloud.");
    EXPECT_EQ(lines_[1], "Registered meta for " + kA + " in the cloud.");
    EXPECT_EQ(lines_[2], "Registered 2 new artifact row(s) for " + kA + ".");
    for (const char* kind : {"cam", "meta"}) {
        EXPECT_NE(std::find(lines_.begin(), lines_.end(), std::string("Uploading ") + kind + " → cloud…"), lines_.end());
        EXPECT_NE(std::find(lines_.begin(), lines_.end(), std::string("Recorded ") + kind + " → " + kA + "/" + kind),
                  lines_.end());
    }
    EXPECT_EQ(lines_.back(), "Upload of " + kA + " done: 2 succeeded, 0 failed.");

    // Progress: (0, total) first, rising to the total.
    const std::uint64_t total = cam.size() + 7;
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_.front(), std::make_pair(std::uint64_t{0}, total));
    EXPECT_EQ(reports_.back(), std::make_pair(total, total));
    // Equal neighbours are allowed, as a report may repeat a count, but the count must not fall
    // when the next file starts.
    for (std::size_t i = 1; i < reports_.size(); ++i) EXPECT_GE(reports_[i].first, reports_[i - 1].first);
}

TEST_F(UploadTest, EveryRowPresentSkipsRegistration) {
    auto take = make_take(kA, {{"cam", "x"}, {"meta", "y"}});
    backend_.takes[kA].rows = {"cam", "meta"};
    backend_.issue[kA] = {};
    // One recorded key is enough for the "already in the cloud" line. Without any key the other
    // wording appears, as the next test shows.
    backend_.takes[kA].keys = {{"cam", "k"}};
    auto r = attempt(take);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), (UploadSummary{0, 0}));
    // The organization is needed only to insert rows, so with nothing to register it is not asked
    // for.
    EXPECT_EQ(backend_.org_queries, 0);
    EXPECT_EQ(lines_, (std::vector<std::string>{"Nothing to upload for " + kA +
                                                " — all artifacts already in the cloud."}));
    EXPECT_TRUE(reports_.empty()) << "no progress report when nothing is issued";
}

// When nothing is issued, a further check for uploaded rows picks the wording. No recorded key
// means the take was probably never registered properly from the user's point of view; a check
// that fails is not an error of the attempt, it just selects the plain line.
TEST_F(UploadTest, NothingIssuedLines) {
    auto take = make_take(kA, {{"meta", "y"}});
    backend_.takes[kA].rows = {"meta"};
    auto r = attempt(take);  // no uploaded rows at all
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(lines_, (std::vector<std::string>{"Nothing to upload for " + kA +
                                                " — it has no take_artifacts rows in the cloud (recorded before the "
                                                "app wrote them, or needs a backfill)."}));
    lines_.clear();
    backend_.fail_uploaded = 500;  // a failing check gives the first line
    r = attempt(take);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(lines_, (std::vector<std::string>{"Nothing to upload for " + kA + " — all artifacts already in the cloud."}));
}

TEST_F(UploadTest, TakeNotVisibleAndKindsWithoutMediaFacts) {
    auto take = make_take(kA, {{"cam", "not an mp4"}, {"depthraw", "short"}, {"tracking", "t"}});
    // Without a visible organization no row can be inserted, since each row carries an
    // organization_id. The attempt still goes on and asks presign for all three kinds.
    backend_.takes[kA].org = std::nullopt;
    auto r = attempt(take);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(lines_.front(), "Can't register artifacts for " + kA +
                                  " — the take isn't in the cloud yet (or isn't visible to you).");
    EXPECT_TRUE(backend_.inserts.empty());
    EXPECT_EQ(backend_.presign_bodies.at(0)["kinds"], json({"cam", "depthraw", "tracking"}));

    // Visible now: cam and depthraw lack their facts and are not registered; tracking needs none.
    lines_.clear();
    backend_.takes[kA].org = "org-9";
    r = attempt(take);
    ASSERT_TRUE(r.ok());
    // Files whose media facts can't be read are reported and passed over one by one, and the loop
    // goes on to tracking. The lines come in ascending order of kind.
    EXPECT_EQ(lines_[0], "Couldn't read cam dimensions for " + kA + " — skipping registration (it won't upload).");
    EXPECT_EQ(lines_[1], "Couldn't read depthraw dimensions for " + kA + " — skipping registration (it won't upload).");
    EXPECT_EQ(lines_[2], "Registered tracking for " + kA + " in the cloud.");
    ASSERT_EQ(backend_.inserts.size(), 1u);
    // The id is the one the take has in the backend at this moment, not a value kept from the
    // earlier attempt.
    EXPECT_EQ(backend_.inserts[0]["organization_id"], "org-9");
}

TEST_F(UploadTest, FilenameFallsBackToKindAndMissingSizeIsZero) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows names are UTF-16: a file name that is not UTF-8 cannot exist there";
#endif
    takes_local::LocalTake take{kA, {}};
    fs::create_directories(lib_);
    // The byte 0xff does not occur in valid UTF-8, so this name cannot go into a JSON string and
    // the row gets the kind, "meta", as its filename.
    const fs::path odd = lib_ / std::string("bad\xff name.json");
    std::ofstream(odd) << "{}";
    take.files["meta"] = odd;
    take.files["tracking"] = lib_ / "gone.json";  // no file: size 0
    // The bare index creates the entry: a visible take with no rows, so both kinds are due for
    // registration.
    backend_.takes[kA];
    auto r = attempt(take);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(backend_.inserts.size(), 2u);
    EXPECT_EQ(backend_.inserts[0]["filename"], "meta");
    EXPECT_EQ(backend_.inserts[1]["filename"], "gone.json");
    EXPECT_EQ(backend_.inserts[1]["size"], 0);
}

TEST_F(UploadTest, InsertFailures) {
    auto take = make_take(kA, {{"meta", "m"}, {"thumb", "t"}, {"tracking", "k"}});
    backend_.fail_insert = {{"meta", 409}};
    backend_.takes[kA].rows = {};
    auto r = attempt(take);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(lines_[0], "Couldn't register meta for " + kA + ": HTTP 409: scripted failure");
    EXPECT_EQ(lines_[3], "Registered 2 new artifact row(s) for " + kA + ".");

    // A 400 or a 401 ends the attempt before presign.
    for (int code : {400, 401}) {
        backend_.takes[kA].rows.clear();
        // The list still holds the request of the earlier attempt. Cleared here, it shows by
        // staying empty that the attempt ended before presign.
        backend_.presign_bodies.clear();
        backend_.fail_insert = {{"meta", code}};
        r = attempt(take);
        ASSERT_FALSE(r.ok()) << code;
        EXPECT_EQ(r.error().status, code);
        EXPECT_TRUE(backend_.presign_bodies.empty());
    }
    // An existing row is no line and no count.
    lines_.clear();
    backend_.fail_insert.clear();
    // Only tracking is left to register, so the count line says 1.
    backend_.takes[kA].rows = {"meta", "thumb"};
    r = attempt(take);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(lines_[0], "Registered tracking for " + kA + " in the cloud.");
    EXPECT_EQ(lines_[1], "Registered 1 new artifact row(s) for " + kA + ".");
}

TEST_F(UploadTest, PresignAndRowQueryFailures) {
    auto take = make_take(kA, {{"meta", "m"}});
    backend_.takes[kA].rows = {"meta"};
    backend_.fail_presign = 500;
    auto r = attempt(take);
    ASSERT_TRUE(r.ok());
    // A presign answer of 500 is counted as a failure and the attempt itself still returns
    // normally. With 400 or 401 the error is handed to the caller instead.
    EXPECT_EQ(r.value(), (UploadSummary{0, 1}));
    EXPECT_EQ(lines_, (std::vector<std::string>{"Presign failed for " + kA + ": HTTP 500: scripted failure"}));
    for (int code : {400, 401}) {
        backend_.fail_presign = code;
        r = attempt(take);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().status, code);
    }
    // Presign works again from here, so the error that follows can only come from the query for
    // existing rows. There even a 503 ends the attempt, before a line is written.
    backend_.fail_presign = 0;
    backend_.fail_existing = 503;
    lines_.clear();
    r = attempt(take);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(cloud::fmt_cloud_error(r.error()), "HTTP 503: scripted failure");
    EXPECT_TRUE(lines_.empty());
}

// Of four issued kinds cam and meta succeed, comp is refused by the store and depth has no local
// file, which makes 2 and 2.
TEST_F(UploadTest, FailedPutMovesTheBaseOnAndMissingLocalFileCountsFailed) {
    auto take = make_take(kA, {{"cam", std::string(3000, 'c')}, {"comp", std::string(5000, 'p')}, {"meta", "mm"}});
    backend_.takes[kA].rows = {"cam", "comp", "meta"};
    backend_.issue[kA] = {"cam", "comp", "meta", "depth"};  // depth has no local file
    backend_.fail_put = {"comp"};
    auto r = attempt(take);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), (UploadSummary{2, 2}));
    EXPECT_NE(std::find(lines_.begin(), lines_.end(), "Local file for depth not found in take " + kA + " — skipping."),
              lines_.end());
    EXPECT_NE(std::find(lines_.begin(), lines_.end(), "Upload of comp failed: HTTP 503: scripted failure"), lines_.end());
    EXPECT_EQ(lines_.back(), "Upload of " + kA + " done: 2 succeeded, 2 failed.");
    // The total leaves out depth; the counts end at the total although comp failed.
    EXPECT_EQ(reports_.front().second, 8002u);
    EXPECT_EQ(reports_.back().first, 8002u);
    // No key is recorded for a file the store refused, so the row does not claim an object that
    // isn't there.
    EXPECT_FALSE(backend_.takes[kA].keys.count("comp"));
}

TEST_F(UploadTest, RecordingFailures) {
    auto take = make_take(kA, {{"meta", "m"}, {"thumb", "t"}});
    backend_.takes[kA].rows = {"meta", "thumb"};
    backend_.issue[kA] = {"meta"};
    // The second number limits the failure to one request, so the next attempt records without a
    // reset of the script.
    backend_.fail_patch = {{"meta", {500, 1}}};
    auto r = attempt(take);
    ASSERT_TRUE(r.ok());
    // The file did reach the store, but an upload counts only once its key is recorded. The kind
    // callback stays silent for the same reason.
    EXPECT_EQ(r.value(), (UploadSummary{0, 1}));
    EXPECT_NE(std::find(lines_.begin(), lines_.end(), "Recording meta key failed: HTTP 500: nope"), lines_.end());
    EXPECT_TRUE(kinds_.empty());

    // A key already set still counts as uploaded.
    lines_.clear();
    backend_.takes[kA].keys["meta"] = "old";
    r = attempt(take);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), (UploadSummary{1, 0}));
    EXPECT_NE(std::find(lines_.begin(), lines_.end(), "Recorded meta → " + kA + "/meta"), lines_.end());

    // A 401 ends the attempt with no end line.
    lines_.clear();
    backend_.fail_patch = {{"meta", {401, 1}}};
    r = attempt(take);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 401);
    // The last line is the start of the transfer: neither a failure line for meta nor the end line
    // follows the 401.
    EXPECT_TRUE(lines_.back().rfind("Uploading", 0) == 0);
}

TEST_F(UploadTest, CancelInTheMiddleOfAFile) {
    // Three files of one size each; the flag goes up while the second is being read.
    constexpr std::size_t size = 100000;
    auto take = make_take(kA, {{"cam", std::string(size, 'a')}, {"comp", std::string(size, 'b')},
                               {"depth", std::string(size, 'c')}});
    backend_.takes[kA].rows = {"cam", "comp", "depth"};
    backend_.issue[kA] = {"cam", "comp", "depth"};
    // The threshold of 120000 lies 20000 bytes into the second file, after the first has added its
    // 100000. size needs no capture because it is a constant used only for its value.
    on_progress_ = [this](std::uint64_t done, std::uint64_t) {
        if (done > size + 20000) cancel_.set(true);
    };
    auto r = attempt(take);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), (UploadSummary{1, 0}));
    EXPECT_EQ(lines_.back(), "Upload of " + kA + " done: 1 succeeded, 0 failed.");
    EXPECT_EQ(kinds_.size(), 1u);
    EXPECT_EQ(backend_.store.size(), 1u) << "the cancelled file never completed";
    // An upper bound, because the request that was cut off may or may not show up among the
    // recorded ones.
    EXPECT_LE(backend_.puts.size(), 2u) << "the third file was never tried";
    // Two complete files would make 200000. A cancelled file does not move the count on to its
    // full size, unlike a failed one.
    EXPECT_LT(reports_.back().first, 2 * size);
    for (const auto& l : lines_) EXPECT_EQ(l.find("failed:"), std::string::npos) << l;

    // A flag set before the take: the loop stops before the first file.
    lines_.clear();
    backend_.store.clear();
    // cancel_ is still set from the first half, which is what makes this the case of a flag raised
    // before the take.
    r = attempt(take);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), (UploadSummary{0, 0}));
    EXPECT_TRUE(backend_.store.empty());
    EXPECT_EQ(lines_.back(), "Upload of " + kA + " done: 0 succeeded, 0 failed.");
}

// Kinds are missing when they are local but not among the registered ones, so "other" has no
// effect, and the result is in ascending order. In the total, a path without a file and a kind the
// take doesn't have add 0 each instead of failing.
TEST(UploadHelpers, MissingKindsAndTotal) {
    takes_local::LocalTake t{kA, {{"cam", "/nope/cam.mp4"}, {"meta", "/nope/meta.json"}, {"thumb", "/nope/t"}}};
    auto m = upload::missing_kinds(t, {"meta", "other"});
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].first, "cam");
    EXPECT_EQ(m[1].first, "thumb");
    EXPECT_EQ(upload::total_upload_bytes({"cam", "x"}, t), 0u);
}

namespace {

// What the callbacks of one batch run reported. It is kept apart from the fixture's own records so
// that a test can reset it as a whole.
struct BatchRun {
    std::vector<std::string> lines;
    std::vector<std::string> now;
    std::vector<std::pair<std::string, std::string>> kinds;
};

}  // namespace

TEST_F(UploadTest, BatchAddsUpTakesAndStopsOnCancel) {
    auto a = make_take(kA, {{"meta", "aa"}});
    auto b = make_take(kB, {{"cam", std::string(50000, 'b')}, {"comp", std::string(50000, 'c')}});
    auto c = make_take(kC, {{"meta", "cc"}});
    for (auto* id : {&kA, &kB, &kC}) backend_.takes[*id].rows = {"meta", "cam", "comp"};
    backend_.issue[kA] = {"meta"};
    backend_.issue[kB] = {"cam", "comp"};
    backend_.issue[kC] = {"meta"};
    on_progress_ = [this](std::uint64_t done, std::uint64_t total) {
        // The total is per take, and only kB has 100000 bytes, so the flag cannot go up during kA.
        // At 60000 the first file of kB is complete and the second is under way.
        if (total == 100000 && done > 60000) cancel_.set(true);
    };
    BatchRun run;
    auto r = upload::upload_all_takes(
        Session{}, {a, b, c}, [&](std::string l) { run.lines.push_back(std::move(l)); },
        [&](const std::string& id) { run.now.push_back(id); },
        [&](const std::string& id, const std::string& k) { run.kinds.emplace_back(id, k); }, progress_, cancel_);
    auto* ok = std::get_if<AuthedResult<UploadSummary>::Ok>(&r.v);
    ASSERT_NE(ok, nullptr);
    // One success from kA and one from kB; the file cut off by the flag adds to neither count.
    EXPECT_EQ(ok->value, (UploadSummary{2, 0}));
    EXPECT_FALSE(ok->refreshed.has_value());
    // The flag is looked at before a take is announced, so kC does not appear.
    EXPECT_EQ(run.now, (std::vector<std::string>{kA, kB}));
    EXPECT_EQ(run.lines.front(), "[1/3] Uploading " + kA + "…");
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "[2/3] Uploading " + kB + "…"), run.lines.end());
    EXPECT_EQ(run.lines[run.lines.size() - 2], "Upload of " + kB + " done: 1 succeeded, 0 failed.");
    // The number of takes is the length of the list, not how many were started: it says 3 although
    // kC was left out.
    EXPECT_EQ(run.lines.back(), "Batch upload done: 2 artifact(s) succeeded, 0 failed, across 3 take(s).");
    EXPECT_EQ(run.kinds.front(), std::make_pair(kA, std::string("meta")));
    EXPECT_EQ(run.kinds.size(), 2u);
    EXPECT_EQ(run.kinds.back().first, kB);
}

TEST_F(UploadTest, BatchTotalsAndEarlyEnd) {
    auto a = make_take(kA, {{"meta", "aa"}});
    auto b = make_take(kB, {{"meta", "bb"}});
    auto c = make_take(kC, {{"meta", "cc"}});
    for (auto* id : {&kA, &kB, &kC}) backend_.takes[*id].rows = {"meta"};
    backend_.issue[kA] = {"meta"};
    backend_.fail_presign_for[kB] = {500, "down"};  // counts {0, 1}
    // kC: nothing issued, {0, 0}
    BatchRun run;
    // Empties the record first, so the checks after each call see the lines and ids of that run
    // alone.
    auto go = [&](const std::vector<takes_local::LocalTake>& list) {
        run = {};
        return upload::upload_all_takes(
            Session{}, list, [&](std::string l) { run.lines.push_back(std::move(l)); },
            [&](const std::string& id) { run.now.push_back(id); },
            [&](const std::string& id, const std::string& k) { run.kinds.emplace_back(id, k); }, progress_, cancel_);
    };
    auto r = go({a, b, c});
    auto* ok = std::get_if<AuthedResult<UploadSummary>::Ok>(&r.v);
    ASSERT_NE(ok, nullptr);
    // The success is from kA and the failure from kB. A refused presign with status 500 does not
    // keep the batch from going on to kC.
    EXPECT_EQ(ok->value, (UploadSummary{1, 1}));
    EXPECT_EQ(run.lines.back(), "Batch upload done: 1 artifact(s) succeeded, 1 failed, across 3 take(s).");

    // An empty list: the end line only.
    r = go({});
    // The pointer led into the old value of r, so it has to be fetched again after the assignment.
    ok = std::get_if<AuthedResult<UploadSummary>::Ok>(&r.v);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->value, (UploadSummary{0, 0}));
    EXPECT_EQ(run.lines, (std::vector<std::string>{"Batch upload done: 0 artifact(s) succeeded, 0 failed, across 0 take(s)."}));

    // The second take's API key is refused: the batch ends with that result, no end line, the
    // third take is not started.
    backend_.fail_presign_for[kB] = {401, "{\"message\":\"Invalid API key\"}"};
    r = go({a, b, c});
    EXPECT_TRUE(std::holds_alternative<AuthedResult<UploadSummary>::ApiKeyRejected>(r.v));
    // A take is announced before its first request, so kB is listed although its presign was
    // refused.
    EXPECT_EQ(run.now, (std::vector<std::string>{kA, kB}));
    for (const auto& l : run.lines) EXPECT_EQ(l.rfind("Batch upload done", 0), std::string::npos) << l;
}

namespace {

// Wrapper collaborators that refresh without a token endpoint: each refresh hands out the next
// token, or refuses the sign-in.
struct ScriptedRefresh {
    std::vector<std::string> refreshed_from;
    bool refuse = false;
    // The returned refresh function holds a pointer to this object, which must therefore outlive
    // the upload call that uses it.
    authed::AuthedDeps deps() {
        authed::AuthedDeps d = authed::default_authed_deps();
        d.refresh = [this](const std::string& refresh_token) -> Result<Session, authed::RefreshFailure> {
            // Noted before the refusal is checked, so refused refreshes are in the list too. Its
            // length numbers the tokens: the first refresh gives fresh1 and r1, the second fresh2
            // and r2.
            refreshed_from.push_back(refresh_token);
            if (refuse) return err(authed::RefreshFailure{true, "expired"});
            Session s;
            s.access_token = "fresh" + std::to_string(refreshed_from.size());
            s.refresh_token = "r" + std::to_string(refreshed_from.size());
            return s;
        };
        // No token counts as about to expire, so a refresh happens only in answer to a 401.
        d.expires_within = [](const Session&, std::int64_t) { return false; };
        return d;
    }
};

// The token "old" is what a test can have the backend reject, and "r0" is what the first refresh
// is then expected to present.
Session old_session() {
    Session s;
    s.access_token = "old";
    s.refresh_token = "r0";
    return s;
}

}  // namespace

TEST_F(UploadTest, RefreshedSessionCarriesOnToLaterTakes) {
    auto a = make_take(kA, {{"meta", "aa"}});
    auto b = make_take(kB, {{"meta", "bb"}});
    for (auto* id : {&kA, &kB}) backend_.takes[*id].rows = {"meta"};
    backend_.issue = {{kA, {"meta"}}, {kB, {"meta"}}};
    // Rejects by token and not by request, so the first take fails until it is refreshed, and a
    // later take would fail too if it still used the old session.
    backend_.reject_401 = [](const httplib::Request& req) { return req.get_header_value("Authorization") == "Bearer old"; };
    ScriptedRefresh refresh;
    BatchRun run;
    auto r = upload::upload_all_takes(
        old_session(), {a, b}, [&](std::string l) { run.lines.push_back(std::move(l)); }, nullptr, nullptr, progress_,
        cancel_, refresh.deps());
    auto* ok = std::get_if<AuthedResult<UploadSummary>::Ok>(&r.v);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->value, (UploadSummary{2, 0}));
    ASSERT_TRUE(ok->refreshed.has_value());
    EXPECT_EQ(ok->refreshed->access_token, "fresh1");
    // A second entry here would mean that kB had begun with the old token and needed a refresh of
    // its own.
    EXPECT_EQ(refresh.refreshed_from, (std::vector<std::string>{"r0"})) << "the second take starts from the new session";
    EXPECT_EQ(backend_.tokens_seen.back(), "Bearer fresh1");
}

TEST_F(UploadTest, ExpiredSignInDuringTheSecondTakeEndsTheBatch) {
    auto a = make_take(kA, {{"meta", "aa"}});
    auto b = make_take(kB, {{"meta", "bb"}});
    auto c = make_take(kC, {{"meta", "cc"}});
    for (auto* id : {&kA, &kB, &kC}) backend_.takes[*id].rows = {"meta"};
    backend_.issue = {{kA, {"meta"}}, {kB, {"meta"}}, {kC, {"meta"}}};
    // Rejects the queries for kB whatever token they carry, so kA goes through first and the
    // refusal falls in the middle of the batch.
    backend_.reject_401 = [](const httplib::Request& req) {
        return req.method == "GET" && req.has_param("take_id") && req.get_param_value("take_id") == "eq." + kB;
    };
    ScriptedRefresh refresh;
    // The 401 leads to a refresh, the refresh is refused, and the batch ends with NeedsSignIn. kC
    // is not announced and no end line is written.
    refresh.refuse = true;
    BatchRun run;
    auto r = upload::upload_all_takes(
        old_session(), {a, b, c}, [&](std::string l) { run.lines.push_back(std::move(l)); },
        [&](const std::string& id) { run.now.push_back(id); }, nullptr, progress_, cancel_, refresh.deps());
    EXPECT_TRUE(std::holds_alternative<AuthedResult<UploadSummary>::NeedsSignIn>(r.v));
    EXPECT_EQ(run.now, (std::vector<std::string>{kA, kB}));
    EXPECT_EQ(backend_.store.count(kA + "/meta"), 1u) << "what the first take did stays done";
    for (const auto& l : run.lines) EXPECT_EQ(l.rfind("Batch upload done", 0), std::string::npos) << l;
}

// The 401 comes after the file has been sent, at the recording step. The take is then run again
// from the start with the fresh token, and the script's single failure is used up by that time.
TEST_F(UploadTest, StaleTokenWhileRecordingStartsTheTakeAgain) {
    auto take = make_take(kA, {{"meta", "mm"}});
    backend_.takes[kA].rows = {"meta"};
    backend_.issue[kA] = {"meta"};
    backend_.fail_patch = {{"meta", {401, 1}}};
    ScriptedRefresh refresh;
    std::vector<std::string> lines;
    auto r = upload::upload_one_take(old_session(), take, [&](std::string l) { lines.push_back(std::move(l)); },
                                     kind_fn(), progress_, cancel_, refresh.deps());
    auto* ok = std::get_if<AuthedResult<UploadSummary>::Ok>(&r.v);
    ASSERT_NE(ok, nullptr);
    // Only the attempt that went through is counted, so the result is 1 and not 2 although the
    // file was sent twice.
    EXPECT_EQ(ok->value, (UploadSummary{1, 0}));
    EXPECT_EQ(ok->refreshed->access_token, "fresh1");
    EXPECT_EQ(backend_.puts.size(), 2u) << "the file is sent again when the kind is issued again";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Uploading meta → cloud…"), 2);
    EXPECT_EQ(lines.back(), "Upload of " + kA + " done: 1 succeeded, 0 failed.");
    // Progress starts again with (0, total) for the second attempt.
    EXPECT_EQ(std::count(reports_.begin(), reports_.end(), std::make_pair(std::uint64_t{0}, std::uint64_t{2})), 2);
}
