// The uploads and organize against the backend emulator: seeded takes, real files in a temporary
// library, objects arriving in the emulator's store.
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "devbackend_fixture.hpp"
#include "organize.hpp"
#include "takes_local.hpp"
#include "upload.hpp"
#include "small_mp4.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
using namespace tessolvane_core;
using json = nlohmann::json;
using organize::OrganizeSummary;
using upload::UploadSummary;

namespace {

const std::string kSunset = "tk0123456789abcdefABCDEF";   // cam uploaded, thumb row without object
const std::string kBeach = "tkBeachWalk0000000000001";    // known, no artifact rows
const std::string kLocal = "tkLocalOnly0000000000004";    // unknown to the backend
const std::string kOther = "tkOtherOrg00000000000003";    // another organization's take
// Object keys are built as organization id, take id and file name, so the meta of kSunset lands
// under kOrg + "/" + kSunset + "/meta.json".
const std::string kOrg = "0a0a0a0a-0000-4000-8000-000000000001";

using tarsk_test::mp4_bytes;

// Reads in binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// string, which then shows up as a mismatch in the comparison.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets its own emulator, signed-in session and temporary library. The callbacks handed
// to the code under test append to lines_, now_ and uploaded_, so a test that runs it twice has to
// clear what it compares again.
class DevBackendUploadTest : public ::testing::Test {
protected:
    // The active configuration has to point at the emulator before an upload or organize starts.
    // It begins as the compiled one, with the address, API key and client id replaced.
    void SetUp() override {
        auto cfg = config::compiled_config();
        cfg.base_url = backend_.base_url();
        cfg.api_key = backend_.api_key();
        cfg.oauth_client_id = backend_.client_id();
        config::set_active_config(cfg);
        const json tokens = backend_.session("demo@tarsk.local");
        session_.access_token = tokens.at("access_token");
        session_.refresh_token = tokens.at("refresh_token");
        session_.email = "demo@tarsk.local";
        // The token answer gives a lifetime in seconds while the session holds an absolute time:
        // at time 1000 with expires_in 3600 this stores 4600.
        session_.expires_at = static_cast<std::int64_t>(std::time(nullptr)) + tokens.at("expires_in").get<std::int64_t>();
        // No refresh is due in these tests; keep the credential store out of them.
        deps_.expires_within = [](const Session&, std::int64_t) { return false; };

        fs::create_directories(lib_);
    }
    // The active configuration outlives the fixture, so without the reset a later test in this
    // process would still point at an emulator that is gone.
    void TearDown() override {
        config::reset_active_config();
    }
    // The temporary stream closes at the end of its statement, so the content is on disk before a
    // scan can look for it.
    void put(const std::string& rel, const std::string& content) {
        auto p = lib_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    std::set<std::string> object_keys() {
        std::set<std::string> keys;
        for (auto& o : backend_.objects()) keys.insert(o.at("key").get<std::string>());
        return keys;
    }
    // Takes the filter text as it stands and asks with the signed-in user's token. The status
    // check is an EXPECT because ASSERT cannot be used in a function that returns a value.
    json rows(const std::string& query) {
        auto a = backend_.request("GET", "/rest/v1/take_artifacts?" + query, "",
                                  {{"apikey", backend_.api_key()}, {"Authorization", "Bearer " + session_.access_token}});
        EXPECT_EQ(a.status, 200) << a.body;
        return a.json();
    }
    // Scans the library afresh on each call, so files put there between two calls are seen. The
    // default flag is a new one that nobody sets, which means a run without cancelling.
    AuthedResult<UploadSummary> upload_all(const CancelFlag& cancel = CancelFlag()) {
        return upload::upload_all_takes(
            session_, takes_local::scan_local_takes(lib_), [this](std::string l) { lines_.push_back(std::move(l)); },
            [this](const std::string& id) { now_.push_back(id); },
            [this](const std::string& id, const std::string& k) { uploaded_.emplace_back(id, k); }, progress_, cancel,
            deps_);
    }
    bool has_line(const std::string& line) const {
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }

    tarsk_test::DevBackend backend_;
    Session session_;
    authed::AuthedDeps deps_ = authed::default_authed_deps();
    tarsk_test::TempTree tree_;
    // Built from tree_, so it has to stay declared after it: members are initialized in the order
    // of declaration.
    fs::path lib_ = tree_ / "lib";
    std::vector<std::string> lines_;
    std::vector<std::string> now_;
    std::vector<std::pair<std::string, std::string>> uploaded_;
    std::function<void(std::uint64_t, std::uint64_t)> on_progress_;
    // The shared function is const and fixed at construction, so it looks up on_progress_ at each
    // report. That lets a test install its hook later, or leave it empty.
    UploadProgressFn progress_ = std::make_shared<const std::function<void(std::uint64_t, std::uint64_t)>>(
        [this](std::uint64_t d, std::uint64_t t) {
            if (on_progress_) on_progress_(d, t);
        });
};

// Returns a reference into the result, so the caller must keep that result in a variable while
// using it. Any other outcome throws, which GoogleTest reports as a failure of the test.
template <class T>
const typename AuthedResult<T>::Ok& ok_of(const AuthedResult<T>& r) {
    auto* ok = std::get_if<typename AuthedResult<T>::Ok>(&r.v);
    if (!ok) throw std::runtime_error("the result is not Ok");
    return *ok;
}

}  // namespace

// Covers three states at once: a take with some rows, a take with none, and a take the backend
// does not know. The second run then shows that recorded uploads are not repeated.
TEST_F(DevBackendUploadTest, UploadsSeededTakesIntoTheStore) {
    const std::string beach_cam = mp4_bytes(1280, 720, 3000, 600, 20000);
    put("Raw/" + kSunset + "/cam.mp4", mp4_bytes(1920, 1080, 600, 600, 100));
    put("Raw/" + kSunset + "/meta.json", "{\"take\":1}");
    put("Raw/" + kSunset + "/thumb.jpg", "jpeg-bytes");
    put("Raw/" + kBeach + "/cam.mp4", beach_cam);
    put("Raw/" + kBeach + "/tracking.json", "{}\n{}\n");
    put("Raw/" + kLocal + "/thumb.jpg", "orphan");

    auto r = upload_all();
    const auto& ok = ok_of(r);
    // The four successes are meta and thumb of kSunset plus cam and tracking of kBeach; the one
    // failure is the refused presign of kLocal. That failure does not end the batch.
    EXPECT_EQ(ok.value, (UploadSummary{4, 1})) << ::testing::PrintToString(lines_);
    EXPECT_EQ(now_, (std::vector<std::string>{kSunset, kBeach, kLocal}));

    // Sunset: meta registered, meta and thumb uploaded (cam had its object already).
    // Beach: cam (with its media facts) and tracking registered and uploaded.
    const std::set<std::string> keys = object_keys();
    for (const auto& key : {kOrg + "/" + kSunset + "/meta.json", kOrg + "/" + kSunset + "/thumb.jpg",
                            kOrg + "/" + kBeach + "/cam.mp4", kOrg + "/" + kBeach + "/tracking.json"}) {
        EXPECT_TRUE(keys.count(key)) << key;
    }
    EXPECT_EQ(read_all(backend_.object_path(kOrg + "/" + kBeach + "/cam.mp4")), beach_cam);
    // The duration comes from the file's own units: 3000 at 600 per second is 5 seconds, stored as
    // 5000 ms.
    EXPECT_EQ(rows("take_id=eq." + kBeach + "&kind=eq.cam&select=width,height,duration_ms,size,content_type"),
              json::parse(R"([{"width":1280,"height":720,"duration_ms":5000,"size":)" +
                          std::to_string(beach_cam.size()) + R"(,"content_type":"video/mp4"}])"));
    EXPECT_EQ(rows("take_id=eq." + kSunset + "&kind=eq.meta&select=r2_key"),
              json::parse(R"([{"r2_key":")" + kOrg + "/" + kSunset + R"(/meta.json"}])"));

    EXPECT_TRUE(has_line("Registered meta for " + kSunset + " in the cloud."));
    EXPECT_TRUE(has_line("Registered 2 new artifact row(s) for " + kBeach + "."));
    EXPECT_TRUE(has_line("Can't register artifacts for " + kLocal +
                         " — the take isn't in the cloud yet (or isn't visible to you)."));
    int presign_failed = 0;
    // rfind with position 0 tests for a prefix, and each match adds 1. Only the start is compared
    // because the rest of the line is the backend's error text.
    for (const auto& l : lines_) presign_failed += l.rfind("Presign failed for " + kLocal + ": HTTP 404: ", 0) == 0;
    EXPECT_EQ(presign_failed, 1) << ::testing::PrintToString(lines_);
    EXPECT_EQ(lines_.back(), "Batch upload done: 4 artifact(s) succeeded, 1 failed, across 3 take(s).");
    EXPECT_EQ(uploaded_.size(), 4u);

    // Again: nothing is issued any more.
    lines_.clear();
    r = upload_all();
    // kLocal is still unknown, so its presign fails again and the 1 stays, while the other two
    // takes add nothing.
    EXPECT_EQ(ok_of(r).value, (UploadSummary{0, 1}));
    EXPECT_TRUE(has_line("Nothing to upload for " + kSunset + " — all artifacts already in the cloud."));
    EXPECT_TRUE(has_line("Nothing to upload for " + kBeach + " — all artifacts already in the cloud."));
}

// A cancelled transfer is neither a success nor a failure, so both counts stay 0 and no line
// reports an error.
TEST_F(DevBackendUploadTest, CancelInTheMiddleOfAFileLeavesNoObject) {
    const std::size_t big = 6 * 1024 * 1024;
    put("Raw/" + kBeach + "/cam.mp4", mp4_bytes(640, 480, 600, 600, big));
    CancelFlag cancel;
    on_progress_ = [&](std::uint64_t done, std::uint64_t total) {
        // The mp4 structure around the media bytes makes the total larger than big. The flag goes
        // up after 2 MiB of the 6 MiB, well inside the transfer.
        if (total > big && done > big / 3) cancel.set(true);
    };
    auto r = upload_all(cancel);
    EXPECT_EQ(ok_of(r).value, (UploadSummary{0, 0}));
    EXPECT_TRUE(has_line("Upload of " + kBeach + " done: 0 succeeded, 0 failed."));
    EXPECT_EQ(lines_.back(), "Batch upload done: 0 artifact(s) succeeded, 0 failed, across 1 take(s).");
    EXPECT_TRUE(object_keys().empty());
    // The row is registered before the transfer and cancelling does not take it back. Its null
    // r2_key shows that no object was recorded.
    EXPECT_EQ(rows("take_id=eq." + kBeach + "&select=kind,r2_key"), json::parse(R"([{"kind":"cam","r2_key":null}])"));
    for (const auto& l : lines_) EXPECT_EQ(l.find("failed:"), std::string::npos) << l;
}

TEST_F(DevBackendUploadTest, AFailedArtifactIsCountedAndTheRestGoesOn) {
    put("Raw/" + kSunset + "/meta.json", "{}");
    put("Raw/" + kSunset + "/thumb.jpg", "jpeg");
    // With a count of 1 only the first PUT to the store fails and the second goes through. The
    // checks below don't depend on which of the two kinds was hit.
    backend_.inject_fault({{"path", "/r2/*"}, {"method", "PUT"}, {"count", 1}, {"status", 500}, {"body", "store down"}});
    auto take = takes_local::scan_local_takes(lib_).at(0);
    auto r = upload::upload_one_take(session_, take, [this](std::string l) { lines_.push_back(std::move(l)); },
                                     nullptr, progress_, CancelFlag(), deps_);
    EXPECT_EQ(ok_of(r).value, (UploadSummary{1, 1}));
    int failed_lines = 0;
    // The end line of the take also starts with "Upload of ", so the prefix alone would count it
    // too; the error text tells them apart.
    for (const auto& l : lines_) failed_lines += l.rfind("Upload of ", 0) == 0 && l.find(" failed: HTTP 500: store down") != std::string::npos;
    EXPECT_EQ(failed_lines, 1) << ::testing::PrintToString(lines_);
    EXPECT_EQ(object_keys().size(), 1u);
    EXPECT_EQ(lines_.back(), "Upload of " + kSunset + " done: 1 succeeded, 1 failed.");
}

TEST_F(DevBackendUploadTest, OrganizeMovesKnownTakesAndLeavesOthersInPlace) {
    put("Raw/" + kSunset + "/cam.mp4", "sunset cam");
    put("Raw/" + kSunset + "/meta.json", "{}");
    put("Raw/" + kBeach + "/thumb.jpg", "beach");
    put("Raw/" + kLocal + "/cam.mp4", "local");
    put("Raw/" + kLocal + "/thumb.jpg", "local");
    put("Raw/" + kOther + "/cam.mp4", "not mine");

    auto r = organize::organize_takes(session_, lib_, [this](std::string l) { lines_.push_back(std::move(l)); }, deps_);
    // The first count is the files moved: cam and meta of kSunset and thumb of kBeach. It drops to
    // 0 in the second run, when these are already in place.
    EXPECT_EQ(ok_of(r).value, (OrganizeSummary{3, 3, 0}));
    // The folder and the leading name part do not occur in the local files; they come from the
    // cloud's data on the take. The take id and the file name follow, as in Sunset_<id>_cam.mp4.
    EXPECT_EQ(read_all(lib_ / "Takes/Shoot" / ("Sunset_" + kSunset + "_cam.mp4")), "sunset cam");
    EXPECT_TRUE(fs::exists(lib_ / "Takes/Shoot" / ("Sunset_" + kSunset + "_meta.json")));
    EXPECT_EQ(read_all(lib_ / "Takes/Beach" / ("Walk_" + kBeach + "_thumb.jpg")), "beach");
    // A source directory goes once its last file has been moved out. These two make up the 2 in
    // the closing line.
    EXPECT_FALSE(fs::exists(lib_ / "Raw" / kSunset));
    EXPECT_FALSE(fs::exists(lib_ / "Raw" / kBeach));
    EXPECT_TRUE(fs::exists(lib_ / "Raw" / kLocal / "cam.mp4"));
    EXPECT_TRUE(fs::exists(lib_ / "Raw" / kOther / "cam.mp4"));
    EXPECT_TRUE(has_line(kLocal + " — no DB row in cloud (orphan), leaving files in place."));
    // A take of another organization gets the same line as an unknown one, since its row is not
    // visible to this user.
    EXPECT_TRUE(has_line(kOther + " — no DB row in cloud (orphan), leaving files in place."));
    EXPECT_EQ(lines_.back(), "Removed 2 empty source directory(ies).");

    // The organized files are found again, already in place.
    lines_.clear();
    r = organize::organize_takes(session_, lib_, [this](std::string l) { lines_.push_back(std::move(l)); }, deps_);
    EXPECT_EQ(ok_of(r).value, (OrganizeSummary{0, 3, 0}));
    for (const auto& l : lines_) EXPECT_EQ(l.rfind("Moved", 0), std::string::npos) << l;
}
