// The window closes while a job runs: the process (the program's start-up and exit path, with a
// shell whose window closes at the job's first moved bytes) ends with code 0, without a crash and
// without running static destructors under the live job, and leaves nothing damaged behind: the
// upload's object is absent or complete, each pulled take folder absent or complete, and a sign-out
// made before the close stays in force. Serial: one test owns the system keyring's session entries.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devbackend_fixture.hpp"
#include "exit_probe/probe_run.hpp"
#include "platform/credential_store.hpp"
#include "session_store.hpp"
#include "phonesim_fixture.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarsk_test::ProbeRun;
using tarsk_test::read_file;
using tarsk_test::run_probe;

namespace {

void write_file(const fs::path& p, std::size_t size, char seed) {
    fs::create_directories(p.parent_path());
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i * 13 + (i >> 12));
    std::ofstream(p, std::ios::binary) << data;
}

void expect_clean_exit(const ProbeRun& run) {
    EXPECT_TRUE(WIFEXITED(run.status)) << "ended by signal " << (WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0)
                                       << "\n" << run.err;
    if (WIFEXITED(run.status)) {
        EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;
    }
    EXPECT_EQ(run.err.find("static destructors ran"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("window closed during the job"), std::string::npos) << run.out;
}

const std::string kSunset = "tk0123456789abcdefABCDEF";
const std::string kOrg = "0a0a0a0a-0000-4000-8000-000000000001";

}  // namespace

TEST(ExitDuringJob, CloseDuringAnUpload) {
    tarsk_test::DevBackend backend;
    tarsk_test::TempTree tree;
    const fs::path root = tree.root();
    const fs::path library = root / "library";
    const fs::path thumb = library / "Raw" / kSunset / "thumb.jpg";
    write_file(thumb, 96u << 20, 'u');
    const auto tokens = backend.session("demo@tarsk.local");

    const ProbeRun run = run_probe({"upload", library.string(), kSunset, backend.base_url(), backend.api_key(),
                                    backend.client_id(), tokens.at("access_token").get<std::string>(),
                                    tokens.at("refresh_token").get<std::string>(), "demo@tarsk.local"},
                                   root);
    expect_clean_exit(run);

    // The object is absent or complete (the emulator renames a finished body into place).
    std::this_thread::sleep_for(500ms);
    const fs::path object = backend.object_path(kOrg + "/" + kSunset + "/thumb.jpg");
    if (fs::exists(object)) {
        EXPECT_TRUE(read_file(object) == read_file(thumb)) << "a partial object";
    }
    EXPECT_TRUE(fs::exists(thumb)) << "the local file stays";
}

// The user signs out during a batch upload whose takes each refresh the session (the backend's
// sessions last two minutes, less than the margin of a pre-refresh), then closes the window while
// a later take uploads: the next start finds nothing in the credential store (the real keyring).
TEST(ExitDuringJob, CloseAfterASignOutDuringABatch) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the keyring daemon: run through scripts/run-tests.sh";
    namespace store = tessolvane_core::session_store;
    tessolvane_core::platform::set_active_credential_store(nullptr);  // the system's store
    ASSERT_TRUE(store::clear_session());
    tarsk_test::DevBackend backend(tarsk_test::DevBackendOptions::with_args({"--token-lifetime", "120"}));
    tarsk_test::TempTree tree;
    const fs::path root = tree.root();
    const fs::path library = root / "library";
    for (const std::string& take : {kSunset, std::string("tkBeachWalk0000000000001")}) {
        write_file(library / "Raw" / take / "thumb.jpg", 24u << 20, take[2]);
    }
    const auto tokens = backend.session("demo@tarsk.local");

    const ProbeRun run = run_probe({"upload-all-sign-out", library.string(), backend.base_url(), backend.api_key(),
                                    backend.client_id(), tokens.at("access_token").get<std::string>(),
                                    tokens.at("refresh_token").get<std::string>(), "demo@tarsk.local"},
                                   root);
    expect_clean_exit(run);
    EXPECT_NE(run.out.find("signed out: null"), std::string::npos) << run.out;

    auto stored = store::load_session();
    ASSERT_TRUE(stored.ok()) << stored.error().text();
    EXPECT_FALSE(stored.value().has_value()) << "the next start signs the user in again";
    (void)store::clear_session();
}

TEST(ExitDuringJob, CloseDuringAPull) {
    tarsk_test::TempTree tree;
    const fs::path root = tree.root();
    const fs::path recordings = root / "container" / "Documents" / "Recordings";
    const std::vector<std::string> takes = {"tkAAAAAAAAAAAAAAAAAAAAAA", "tkBBBBBBBBBBBBBBBBBBBBBB"};
    for (std::size_t i = 0; i < takes.size(); ++i) {
        write_file(recordings / takes[i] / "cam.mp4", 6u << 20, static_cast<char>('a' + i));
        write_file(recordings / takes[i] / "meta.json", 100, static_cast<char>('m' + i));
    }
    tarsk_test::PhoneSim sim(root / "container", {"--rate-mbps", "8"});
    const fs::path library = root / "library";

    const ProbeRun run = run_probe({"pull", library.string()}, root);
    expect_clean_exit(run);

    // Each take folder under its id is absent or complete; temporary names may stay behind.
    if (fs::exists(library / "Raw")) {
        for (const auto& entry : fs::directory_iterator(library / "Raw")) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".")) continue;
            SCOPED_TRACE(name);
            ASSERT_NE(std::find(takes.begin(), takes.end(), name), takes.end());
            for (const char* file : {"cam.mp4", "meta.json"}) {
                EXPECT_TRUE(read_file(entry.path() / file) == read_file(recordings / name / file)) << file;
            }
        }
    }
}
