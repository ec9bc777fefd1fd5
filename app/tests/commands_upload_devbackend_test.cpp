// The upload and organize commands end to end: dispatcher, jobs, core and the backend emulator.
#include <ctime>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "devbackend_fixture.hpp"
#include "memory_shell.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using tarsk_test::call;

namespace {

// The emulator's own data has to know kSunset and must not know kLocal, since the counts below
// depend on both. kOrg is the first part of the stored object keys.
const std::string kSunset = "tk0123456789abcdefABCDEF";
const std::string kLocal = "tkLocalOnly0000000000004";
const std::string kOrg = "0a0a0a0a-0000-4000-8000-000000000001";

}  // namespace

TEST(UploadCommandsDevBackend, UploadAllThenOrganize) {
    tarsk_test::DevBackend backend;
    // Starts from the compiled configuration and replaces three fields, so the others keep their
    // values. The active configuration is shared by the process, hence the reset at the end.
    auto cfg = tessolvane_core::config::compiled_config();
    cfg.base_url = backend.base_url();
    cfg.api_key = backend.api_key();
    cfg.oauth_client_id = backend.client_id();
    tessolvane_core::config::set_active_config(cfg);

    tarsk_test::TestApp app;
    // Takes tokens straight from the emulator, which spares this test the browser sign-in. The
    // expiry is set an hour ahead so that the session counts as current.
    const json tokens = backend.session("demo@tarsk.local");
    tessolvane_core::Session s;
    s.access_token = tokens.at("access_token");
    s.refresh_token = tokens.at("refresh_token");
    s.email = "demo@tarsk.local";
    s.expires_at = static_cast<std::int64_t>(std::time(nullptr)) + 3600;
    app.state->replace_session(s);

    const tarsk_test::TempTree tree;
    const fs::path lib = tree / "lib";
    for (const auto& [rel, content] : std::vector<std::pair<std::string, std::string>>{
             {"Raw/" + kSunset + "/meta.json", "{\"m\":1}"},
             {"Raw/" + kSunset + "/thumb.jpg", std::string(40000, 'j')},
             {"Raw/" + kLocal + "/thumb.jpg", "orphan"}}) {
        fs::create_directories((lib / rel).parent_path());
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before a command reads it.
        std::ofstream(lib / rel, std::ios::binary) << content;
    }

    auto out = call(app.handle(), "upload_take", {{"dest", lib.string()}, {"takeId", kSunset}});
    ASSERT_TRUE(out.answered);
    ASSERT_TRUE(out.answer.ok) << out.answer.error;
    EXPECT_EQ(out.answer.value_json, "{\"ok\":2,\"fail\":0}");
    // A set, because the order in which the kinds finish is not part of the check.
    std::set<std::string> kinds;
    for (auto& e : app.shell->events_named("kind-uploaded")) kinds.insert(json::parse(e.payload)["kind"]);
    EXPECT_EQ(kinds, (std::set<std::string>{"meta", "thumb"}));
    EXPECT_EQ(json::parse(app.shell->events_named("upload-progress").back().payload)["pct"], 100);
    std::set<std::string> keys;
    for (auto& o : backend.objects()) keys.insert(o.at("key"));
    // Each key is organization, take and file name, and the orphan's file is not among them:
    // upload_take handles one take.
    EXPECT_EQ(keys, (std::set<std::string>{kOrg + "/" + kSunset + "/meta.json", kOrg + "/" + kSunset + "/thumb.jpg"}));

    out = call(app.handle(), "organize", {{"dest", lib.string()}});
    ASSERT_TRUE(out.answered);
    ASSERT_TRUE(out.answer.ok) << out.answer.error;
    // Moved are the meta and thumb files of kSunset. Skipped is the orphan's thumb, which stays in
    // Raw.
    EXPECT_EQ(out.answer.value_json, "{\"moved\":2,\"skipped\":1,\"failed\":0}");
    EXPECT_TRUE(fs::exists(lib / "Takes/Shoot" / ("Sunset_" + kSunset + "_thumb.jpg")));
    EXPECT_TRUE(fs::exists(lib / "Raw" / kLocal / "thumb.jpg"));
    // The source folder goes once its files have moved out.
    EXPECT_FALSE(fs::exists(lib / "Raw" / kSunset));

    // The organized take uploads from its new place: nothing is left to upload.
    out = call(app.handle(), "upload_all", {{"dest", lib.string()}});
    ASSERT_TRUE(out.answer.ok) << out.answer.error;
    EXPECT_EQ(out.answer.value_json, "{\"ok\":0,\"fail\":1}");  // the orphan's presign fails
    auto lines = app.shell->log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Nothing to upload for " + kSunset + " — all artifacts already in the cloud."),
              lines.end());
    // Both takes are counted, including the one that had nothing left to upload.
    EXPECT_EQ(lines.back(), "Batch upload done: 0 artifact(s) succeeded, 1 failed, across 2 take(s).");

    tessolvane_core::config::reset_active_config();
}
