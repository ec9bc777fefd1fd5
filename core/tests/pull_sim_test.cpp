// The pull through the real libimobiledevice against the phone simulator.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "phonesim_fixture.hpp"
#include "platform/local_file.hpp"
#include "pull_recorder.hpp"
#include "pull.hpp"
#include "takes_local.hpp"

namespace fs = std::filesystem;
using namespace tessolvane_core::pull;
using tessolvane_core::PullProgressReport;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tarsk_test::PhoneSim;

namespace {

constexpr const char* kPresent = "tk0123456789abcdefABCDEF";
constexpr const char* kTakeA = "tkAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kTakeB = "tkBBBBBBBBBBBBBBBBBBBBBB";
constexpr const char* kOrganized = "tkORGANIZED0000000000000";
constexpr std::uint64_t kMtime = 1714979289123456789ull;  // 2024-05-06 07:08:09.123456789 UTC

void write_file(const fs::path& p, const std::string& content, std::uint64_t mtime_ns = kMtime) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    timespec t[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime_ns / 1000000000), static_cast<long>(mtime_ns % 1000000000)}};
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

void set_mtime(const fs::path& p, std::uint64_t mtime_ns) {
    timespec t[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime_ns / 1000000000), static_cast<long>(mtime_ns % 1000000000)}};
    ::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

std::uint64_t mtime_ns(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

using Recorder = tarsk_test::PullRecorder;
constexpr auto pattern = &tarsk_test::byte_pattern;
constexpr auto leftovers = &tarsk_test::pull_leftovers;

class PullSim : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pulltest-XXXXXX";
        base = ::mkdtemp(tmpl);
        container = base / "container";
        recordings = container / "Documents" / "Recordings";
        library = base / "library";
        fs::create_directories(recordings);
    }
    void TearDown() override { fs::remove_all(base); }

    fs::path base, container, recordings, library;
};

}  // namespace

TEST_F(PullSim, MainPathCopiesNewTakesSkipsPresentOnesAndKeepsPhoneTimes) {
    const std::string cam = pattern(1536 * 1024 + 3, 1);  // more than one read chunk
    const std::string meta = "{\"take\":\"A\"}\n";
    write_file(recordings / kTakeA / "cam.mp4", cam);
    write_file(recordings / kTakeA / "meta.json", meta);
    write_file(recordings / kPresent / "cam.mp4", "phone copy");
    write_file(recordings / "2024" / kPresent / "cam.mp4", "deeper copy");
    write_file(recordings / "2024" / "clip.txt", "new clip");
    write_file(recordings / "2023" / kPresent / "cam.mp4", "deeper copy");
    write_file(recordings / "notes.txt", "phone notes");
    write_file(recordings / kOrganized / "cam.mp4", "organized on the PC");
    fs::create_symlink("notes.txt", recordings / "link");
    set_mtime(recordings / kTakeA, kMtime + 5);
    // The library already holds the present take, and a same-size notes file with other contents.
    write_file(library / "Raw" / kPresent / "cam.mp4", "local copy");
    write_file(library / "Raw" / "notes.txt", "local notes", 1000000000);
    write_file(library / "Raw" / "2024" / "clip.txt", "an older, longer clip");
    write_file(library / "Takes" / "Shoot" / (std::string("Scene_") + kOrganized + "_cam.mp4"), "organized");

    // Replies capped at 64 KiB: each 1 MiB read comes back short and the copy must go on to 0.
    PhoneSim sim(container, {"--read-cap", "65536"});
    ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());

    Recorder rec;
    auto pulled = pull_from_phone(library.string(), rec.log(), rec.progress());
    ASSERT_TRUE(pulled.ok()) << pulled.error().message;

    const std::string A = kTakeA, P = kPresent;
    EXPECT_THAT(rec.lines,
                ElementsAre("Destination: " + library.string(), "Connecting to iPhone over USB…", "Lockdown handshake…",
                            "Starting house_arrest service…", "Vending Documents for com.tessolvanetech.tarskcam…",
                            "Connected.", "2 take(s) already present locally — those will be skipped.",
                            "To pull: 1 take(s), 3 file(s), 1.5 MiB.", "  dir   2023/",
                            "  skip  " + P + "/  (take already pulled/organized)", "  dir   2024/",
                            "  pull  2024/clip.txt  (8 B)",
                            "  skip  " + P + "/  (take already pulled/organized)", "  skip  link (not a regular file)",
                            "  skip  notes.txt  (already present)", "  skip  " + P + "/  (take already pulled/organized)",
                            "  dir   " + A + "/", "  pull  " + A + "/cam.mp4  (1.5 MiB)",
                            "  pull  " + A + "/meta.json  (13 B)",
                            "  skip  " + std::string(kOrganized) + "/  (take already pulled/organized)",
                            "Finished — 3 pulled (1.5 MiB), 1 already present. 4 take(s) skipped (already "
                            "pulled/organized)."));

    const std::uint64_t total = cam.size() + meta.size() + 8;
    ASSERT_GE(rec.reports.size(), 4u);
    auto same = [](const PullProgressReport& r, std::uint64_t b, std::uint64_t bt, std::uint64_t t, std::uint64_t tt) {
        return r.bytes_done == b && r.bytes_total == bt && r.takes_done == t && r.takes_total == tt;
    };
    EXPECT_TRUE(same(rec.reports.front(), 0, total, 0, 1));
    EXPECT_TRUE(same(rec.reports[1], 8, total, 0, 1));  // 2024/clip.txt
    EXPECT_TRUE(same(rec.reports[2], 8, total, 1, 1));
    EXPECT_TRUE(same(rec.reports.back(), total, total, 1, 1));
    // One report per chunk that arrived: at least one per 64 KiB of the big file.
    EXPECT_GE(rec.reports.size(), 3 + cam.size() / 65536);
    for (std::size_t i = 1; i < rec.reports.size(); ++i) EXPECT_GE(rec.reports[i].bytes_done, rec.reports[i - 1].bytes_done);

    EXPECT_EQ(read_file(library / "Raw" / kTakeA / "cam.mp4"), cam);
    EXPECT_EQ(read_file(library / "Raw" / kTakeA / "meta.json"), meta);
    EXPECT_EQ(mtime_ns(library / "Raw" / kTakeA / "cam.mp4"), kMtime);
    EXPECT_EQ(mtime_ns(library / "Raw" / kTakeA), kMtime + 5);
    // Same size counts as present: not overwritten, but its times are set again.
    EXPECT_EQ(read_file(library / "Raw" / "notes.txt"), "local notes");
    EXPECT_EQ(mtime_ns(library / "Raw" / "notes.txt"), kMtime);
    EXPECT_EQ(read_file(library / "Raw" / kPresent / "cam.mp4"), "local copy");
    // A local file of another size is replaced from the start.
    EXPECT_EQ(read_file(library / "Raw" / "2024" / "clip.txt"), "new clip");
    // A folder whose entries are all skipped still gets its local folder; a skipped take does not.
    EXPECT_TRUE(fs::is_directory(library / "Raw" / "2023"));
    EXPECT_FALSE(fs::exists(library / "Raw" / "2024" / kPresent));
    EXPECT_FALSE(fs::exists(library / "Raw" / "link"));
    EXPECT_FALSE(fs::exists(library / "Raw" / kOrganized));
    EXPECT_TRUE(leftovers(library).empty());

    // A second pull finds everything in place.
    Recorder again;
    ASSERT_TRUE(pull_from_phone(library.string(), again.log(), again.progress()).ok());
    EXPECT_THAT(again.lines, Contains("3 take(s) already present locally — those will be skipped."));
    EXPECT_THAT(again.lines, Contains("To pull: 0 take(s), 0 file(s), 0 B."));
}

TEST_F(PullSim, EmptyRecordingsCreatesRawAndReportsZeroTwice) {
    PhoneSim sim(container, {}, PhoneSim::Transport::Tcp);  // usbmuxd at 127.0.0.1:<port> this time
    ASSERT_EQ(sim.address().rfind("127.0.0.1:", 0), 0u);
    ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());
    Recorder rec;
    fs::path fresh = library / "not-yet";
    ASSERT_TRUE(pull_from_phone(fresh.string(), rec.log(), rec.progress()).ok());
    EXPECT_THAT(rec.lines, Contains("To pull: 0 take(s), 0 file(s), 0 B."));
    EXPECT_EQ(rec.lines.back(), "Finished — 0 pulled (0 B), 0 already present.");
    ASSERT_EQ(rec.reports.size(), 2u);
    for (const auto& r : rec.reports) EXPECT_EQ(r.bytes_done + r.bytes_total + r.takes_done + r.takes_total, 0u);
    EXPECT_TRUE(fs::is_directory(fresh / "Raw"));
}

TEST_F(PullSim, RecordingsFolderProbesInOrderAndExplainsWhatItSaw) {
    struct Case {
        std::vector<std::string> sim_args;
        std::vector<std::string> documents;  // files directly in Documents
        bool recordings;
        std::string answer;  // folder or failure text
        std::vector<std::string> lines;
    };
    const std::string no_folder =
        "could not find a Recordings/ folder in the app's Documents container ({}). If empty, record a take in the "
        "Tarsk app first; if a folder is named differently, tell me what you see.";
    auto failure = [&](const std::string& what) { return no_folder.substr(0, no_folder.find("{}")) + what + no_folder.substr(no_folder.find("{}") + 2); };
    const std::vector<Case> cases = {
        {{}, {}, true, "Documents/Recordings", {"  probe /: 1 entries [Documents]", "  probe .: 1 entries [Documents]", "  probe : 1 entries [Documents]", "  probe Documents: 1 entries [Recordings]"}},
        {{"--documents-only"}, {}, true, "Documents/Recordings",
         {"  probe /: cannot read / (afc error 10)", "  probe .: cannot read . (afc error 10)",
          "  probe : cannot read  (afc error 10)", "  probe Documents: 1 entries [Recordings]"}},
        {{}, {"a", "b"}, false, failure("top-level entries found: a, b"), {}},
        {{"--documents-only"}, {}, false, failure("the container appears empty"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        fs::remove_all(container);
        fs::create_directories(container / "Documents");
        if (c.recordings) fs::create_directories(recordings);
        for (const auto& f : c.documents) write_file(container / "Documents" / f, "x");
        PhoneSim sim(container, c.sim_args);
        ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());
        Recorder rec;
        auto opened = open_app_container(rec.log(), false);
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        DeviceHandles h = std::move(opened).value();
        rec.lines.clear();
        auto found = find_recordings_folder(real_device_api(), h.afc, rec.log(), true);
        release_device_handles(h);
        EXPECT_EQ(found.ok() ? found.value() : found.error(), c.answer);
        if (!c.lines.empty()) {
            EXPECT_EQ(rec.lines, c.lines);
        }
    }
}

TEST_F(PullSim, ConnectionFailuresGiveTheirTextsAndStopThere) {
    write_file(recordings / kTakeA / "cam.mp4", "x");
    const std::string no_recordings =
        "could not find a Recordings/ folder in the app's Documents container (the container appears empty). If "
        "empty, record a take in the Tarsk app first; if a folder is named differently, tell me what you see.";
    struct Case {
        std::vector<std::string> args;
        std::string message;
        std::string never;  // no request the simulator saw contains this
    };
    const std::vector<Case> cases = {
        {{"--fault", "no-device"}, "no device found (idevice error -3) — is an iPhone connected and unlocked?",
         "lockdown"},
        {{"--fault", "lockdown-refused"},
         "lockdown handshake failed (lockdownd error -8). If the phone is unlocked and trusted, check the "
         "libimobiledevice debug lines printed to stderr just above this.",
         "lockdown QueryType"},
        {{"--session-error", "InvalidHostID"},
         "lockdown handshake failed (lockdownd error -21). If the phone is unlocked and trusted, check the "
         "libimobiledevice debug lines printed to stderr just above this.",
         "lockdown StartService"},
        {{"--service-error", "ServiceProhibited"}, "could not start the house_arrest service (error -34)", "house_arrest"},
        {{"--fault", "service-refused"}, "could not create the house_arrest client", "house_arrest"},
        {{"--vend-error", "InstallationLookupFailed"},
         "house_arrest VendDocuments failed — result: <?xml version=\"1.0\" encoding=\"UTF-8\"?> <!DOCTYPE plist "
         "PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"> <plist "
         "version=\"1.0\"> <dict> <key>Error</key> <string>InstallationLookupFailed</string> </dict> </plist>",
         "afc"},
        // The session closes right after VendDocuments: every probe of the container fails.
        {{"--fault", "no-afc"}, no_recordings, "afc GET_FILE_INFO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        PhoneSim sim(container, c.args);
        Recorder rec;
        auto pulled = pull_from_phone(library.string(), rec.log(), rec.progress());
        ASSERT_FALSE(pulled.ok());
        EXPECT_EQ(pulled.error().message, c.message);
        EXPECT_EQ(rec.lines.back(), "ERROR: " + c.message);
        EXPECT_TRUE(rec.reports.empty());
        EXPECT_THAT(sim.trace(), ::testing::Not(Contains(HasSubstr(c.never))));
    }
}

TEST_F(PullSim, DisconnectMidFileLeavesNoTakeBehindAndTheNextPullCompletesIt) {
    const std::string cam = pattern(2 * 1048576 + 17, 2);
    const std::string depth = pattern(3 * 1048576 + 5, 3);
    write_file(recordings / kTakeB / "cam.mp4", cam);
    write_file(recordings / kTakeB / "depth.mp4", depth);
    {
        PhoneSim sim(container, {"--fault", "disconnect-mid-file", "--fault-file", "depth.mp4", "--fault-after",
                                 std::to_string(1048576 + 100)});
        ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());
        Recorder rec;
        auto pulled = pull_from_phone(library.string(), rec.log(), rec.progress());
        ASSERT_FALSE(pulled.ok());
        EXPECT_EQ(pulled.error().message, std::string("read error on Documents/Recordings/") + kTakeB + "/depth.mp4");
        EXPECT_EQ(rec.lines.back(), "ERROR: " + pulled.error().message);
    }
    // Nothing under a final name: no take folder, no partly written depth.mp4; the take is not present.
    EXPECT_FALSE(fs::exists(library / "Raw" / kTakeB));
    EXPECT_TRUE(tessolvane_core::takes_local::scan_local_takes(library).empty());
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(library, ec)) {
        if (e.is_regular_file()) {
            const auto name = e.path().filename().string();
            EXPECT_TRUE(name == "cam.mp4") << e.path();  // the one file that was complete
            EXPECT_EQ(fs::file_size(e.path()), cam.size());
        }
    }

    PhoneSim sim(container);
    Recorder rec;
    auto pulled = pull_from_phone(library.string(), rec.log(), rec.progress());
    ASSERT_TRUE(pulled.ok()) << pulled.error().message;
    EXPECT_THAT(rec.lines, Contains(std::string("  skip  ") + kTakeB + "/cam.mp4  (already present)"));
    EXPECT_THAT(rec.lines, Contains(std::string("  pull  ") + kTakeB + "/depth.mp4  (3.0 MiB)"));
    EXPECT_EQ(read_file(library / "Raw" / kTakeB / "cam.mp4"), cam);
    EXPECT_EQ(read_file(library / "Raw" / kTakeB / "depth.mp4"), depth);
    EXPECT_TRUE(leftovers(library).empty());
}

TEST_F(PullSim, ReadErrorClosesTheDeviceFileAndRemovesThePartialCopy) {
    const std::string big = pattern(1048576 * 2, 4);
    write_file(recordings / "loose.bin", big);
    write_file(library / "Raw" / "loose.bin", "older, other size");
    PhoneSim sim(container, {"--fault", "read-error", "--fault-file", "loose.bin", "--fault-after", "1048576"});
    Recorder rec;
    auto pulled = pull_from_phone(library.string(), rec.log(), rec.progress());
    ASSERT_FALSE(pulled.ok());
    EXPECT_EQ(pulled.error().message, "read error on Documents/Recordings/loose.bin");
    auto trace = sim.trace();
    auto err = std::find(trace.begin(), trace.end(), "read error in Documents/Recordings/loose.bin");
    ASSERT_NE(err, trace.end());
    ASSERT_NE(err + 1, trace.end());
    EXPECT_EQ(*(err + 1), "afc FILE_CLOSE");
    // The earlier local file is untouched; no partial copy is left.
    EXPECT_EQ(read_file(library / "Raw" / "loose.bin"), "older, other size");
    EXPECT_TRUE(leftovers(library).empty());
}

TEST_F(PullSim, NamesThatAreNotOnePathComponentNeverReachALocalPath) {
    write_file(container / "Documents" / "escape", "outside Recordings");
    write_file(recordings / "ok.txt", "fine");
    PhoneSim sim(container, {"--extra-in", "Documents/Recordings", "--extra-name", "../escape", "--extra-name",
                             "/escape", "--extra-name", "sub/../../escape"});
    ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());
    Recorder rec;
    auto pulled = pull_from_phone(library.string(), rec.log(), rec.progress());
    ASSERT_TRUE(pulled.ok()) << pulled.error().message;
    EXPECT_THAT(rec.lines, Contains("  skip  ../escape  (not a plain file or folder name)"));
    EXPECT_THAT(rec.lines, Contains("  skip  /escape  (not a plain file or folder name)"));
    EXPECT_THAT(rec.lines, Contains("  skip  sub/../../escape  (not a plain file or folder name)"));
    EXPECT_THAT(rec.lines, Contains("To pull: 0 take(s), 1 file(s), 4 B."));
    EXPECT_FALSE(fs::exists(library / "escape"));
    EXPECT_FALSE(fs::exists(base / "escape"));
    EXPECT_EQ(read_file(library / "Raw" / "ok.txt"), "fine");
    EXPECT_THAT(sim.trace(), ::testing::Not(Contains(HasSubstr("escape"))));
}

// A take folder that is there without counting as a take (it holds none of the artifact names)
// keeps the user's files through an interrupted pull, a pull that no longer sees the take, and the
// pull that completes it; the artifact files appear in it only once all of them are in.
TEST_F(PullSim, AnExistingTakeFolderKeepsTheUsersFilesThroughEveryPull) {
    const std::string T = kTakeB;
    const std::string cam = pattern(2 * 1048576 + 17, 7), depth = pattern(3 * 1048576 + 5, 8);
    write_file(recordings / T / "cam.mp4", cam);
    write_file(recordings / T / "depth.mp4", depth);
    write_file(recordings / T / "frames" / "f1.bin", "frame one");
    set_mtime(recordings / T / "frames", kMtime + 7);
    const fs::path mine = library / "Raw" / T;
    write_file(mine / "notes.txt", "my notes");
    write_file(mine / "cam.mp4.txt", "not an artifact name");
    write_file(mine / "frames" / "mine.txt", "my frame notes");

    {
        PhoneSim sim(container, {"--fault", "disconnect-mid-file", "--fault-file", "depth.mp4", "--fault-after", "1000"});
        ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());
        Recorder rec;
        ASSERT_FALSE(pull_from_phone(library.string(), rec.log(), rec.progress()).ok());
    }
    // The user's folder stayed where it was, and holds no half take.
    EXPECT_EQ(read_file(mine / "notes.txt"), "my notes");
    EXPECT_FALSE(fs::exists(mine / "cam.mp4"));
    EXPECT_TRUE(tessolvane_core::takes_local::scan_local_takes(library).empty());

    // The user adds a file (or makes the folder again), and the phone no longer lists the take.
    write_file(mine / "more.txt", "added later");
    fs::rename(recordings / T, container / T);
    {
        PhoneSim sim(container);
        Recorder rec;
        auto pulled = pull_from_phone(library.string(), rec.log(), rec.progress());
        ASSERT_TRUE(pulled.ok()) << pulled.error().message;
    }
    EXPECT_EQ(read_file(mine / "notes.txt"), "my notes");
    EXPECT_EQ(read_file(mine / "more.txt"), "added later");

    // The take is back on the phone: the next pull completes it beside the user's files.
    fs::rename(container / T, recordings / T);
    PhoneSim sim(container);
    Recorder rec;
    auto pulled = pull_from_phone(library.string(), rec.log(), rec.progress());
    ASSERT_TRUE(pulled.ok()) << pulled.error().message;
    EXPECT_THAT(rec.lines, Contains("  skip  " + T + "/cam.mp4  (already present)"));
    EXPECT_THAT(rec.lines, Contains("Finished — 2 pulled (3.0 MiB), 1 already present."));
    EXPECT_EQ(read_file(mine / "notes.txt"), "my notes");
    EXPECT_EQ(read_file(mine / "more.txt"), "added later");
    EXPECT_EQ(read_file(mine / "cam.mp4.txt"), "not an artifact name");
    EXPECT_TRUE(read_file(mine / "cam.mp4") == cam);
    EXPECT_TRUE(read_file(mine / "depth.mp4") == depth);
    EXPECT_EQ(mtime_ns(mine / "depth.mp4"), kMtime);
    EXPECT_EQ(read_file(mine / "frames" / "f1.bin"), "frame one");
    EXPECT_EQ(read_file(mine / "frames" / "mine.txt"), "my frame notes");
    EXPECT_EQ(mtime_ns(mine / "frames"), kMtime + 7);
    EXPECT_TRUE(leftovers(library).empty());
    EXPECT_EQ(tessolvane_core::takes_local::scan_local_takes(library).size(), 1u);
}

// Local things in the way stop the pull with their own error, before the contents they would
// refuse cross the cable, and are left as they are.
TEST_F(PullSim, ThingsInTheWayAreFoundBeforeTheCopyAndLeftAlone) {
    const std::string T = kTakeA;
    write_file(recordings / T / "cam.mp4", pattern(1048576, 9));
    write_file(recordings / "clip.mov", pattern(2 * 1048576, 10));
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string message;
        std::string never_read;  // the device file whose contents must not be read
    };
    const fs::path raw = library / "Raw";
    const std::vector<Case> cases = {
        {"a file where the phone has a take folder", [&] { write_file(raw / T, "mine"); },
         "mkdir " + (raw / T).string() + ": File exists (os error 17)", T + "/cam.mp4"},
        {"a folder where the phone has a file", [&] { write_file(raw / "clip.mov" / "inside.txt", "mine"); },
         "create " + (raw / "clip.mov").string() + ": Is a directory (os error 21)", "clip.mov"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(library);
        c.prepare();
        PhoneSim sim(container);
        ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());
        Recorder rec;
        auto pulled = pull_from_phone(library.string(), rec.log(), rec.progress());
        ASSERT_FALSE(pulled.ok());
        EXPECT_EQ(pulled.error().message, c.message);
        EXPECT_THAT(sim.trace(), ::testing::Not(Contains("afc FILE_READ Documents/Recordings/" + c.never_read)));
        EXPECT_TRUE(leftovers(library).empty());
    }
    EXPECT_EQ(read_file(raw / "clip.mov" / "inside.txt"), "mine");
    fs::remove_all(library);
    write_file(raw / T, "mine");
    {
        PhoneSim sim(container);
        Recorder rec;
        ASSERT_FALSE(pull_from_phone(library.string(), rec.log(), rec.progress()).ok());
    }
    EXPECT_EQ(read_file(raw / T), "mine");
}

// A folder that appears where a file is being copied makes the final rename fail: the message
// carries that rename's own error, and the temporary copy is gone.
TEST_F(PullSim, AFailedRenameReportsItsOwnError) {
    write_file(recordings / "big.bin", pattern(3 * 1048576, 11));
    const fs::path raw = library / "Raw";
    PhoneSim sim(container, {"--rate-mbps", "10"});  // paced: the reports keep up with the reads
    ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());
    Recorder rec;
    bool made = false;
    auto progress = [&](const PullProgressReport& r) {
        if (r.bytes_done > 0 && !made) made = fs::create_directories(raw / "big.bin" / "inner");
    };
    auto pulled = pull_from_phone(library.string(), rec.log(), progress);
    ASSERT_FALSE(pulled.ok());
    EXPECT_EQ(pulled.error().message, "rename " + (raw / partial_file_name("big.bin")).string() + " to " +
                                          (raw / "big.bin").string() + ": Is a directory (os error 21)");
    EXPECT_TRUE(leftovers(library).empty());
    EXPECT_TRUE(fs::is_directory(raw / "big.bin" / "inner"));
}

// Names as long as a file system allows (255 bytes) are copied; the temporary name still fits. On
// Linux a backslash is an ordinary character.
TEST_F(PullSim, LongNamesAndBackslashesAreCopied) {
    std::string accented;
    while (accented.size() + 2 <= 254) accented += "\xC3\xA9";  // é
    accented += "x";
    const std::vector<std::string> names = {std::string(237, 'n') + ".mp4", std::string(251, 'l') + ".mp4",
                                            std::string(250, 'l') + ".mp4", accented, "a\\b.txt"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_LE(names[i].size(), 255u);
        write_file(recordings / names[i], pattern(1000 + i, 20 + static_cast<unsigned>(i)));
    }
    PhoneSim sim(container);
    ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());
    Recorder rec;
    auto pulled = pull_from_phone(library.string(), rec.log(), rec.progress());
    ASSERT_TRUE(pulled.ok()) << pulled.error().message;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(read_file(library / "Raw" / names[i]) == pattern(1000 + i, 20 + static_cast<unsigned>(i))) << i;
    }
    EXPECT_TRUE(leftovers(library).empty());
}

// A write that fails while later chunks are already being read (here: the file-size limit of the
// process, set in a child so the test runner keeps its own) ends the pull with the write's error:
// the device file is closed, the temporary copy removed, and only written bytes were reported.
TEST_F(PullSim, AFailedWriteEndsThePullWithItsErrorAndLeavesNothing) {
    write_file(recordings / kTakeA / "big.bin", pattern(5 * 1048576, 12));
    // Read while big.bin's chunks are still being written: nothing of it may come out after the failure.
    write_file(recordings / kTakeA / "next.txt", "after the big one");
    PhoneSim sim(container);
    ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());
    const fs::path result = base / "result.txt";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{2 * 1048576 + 1000, 2 * 1048576 + 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::uint64_t last = 0;
        bool ordered = true;
        std::vector<std::string> lines;
        auto pulled = pull_from_phone(library.string(), [&](std::string l) { lines.push_back(std::move(l)); },
                                      [&](const PullProgressReport& r) {
            ordered = ordered && r.bytes_done >= last;
            last = r.bytes_done;
        });
        std::ofstream(result) << (pulled.ok() ? std::string("ok") : pulled.error().message) << "\n"
                              << last << "\n" << ordered << "\n" << lines.at(lines.size() - 2) << "\n";
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::ifstream in(result);
    std::string message, last, ordered, before_error;
    std::getline(in, message);
    std::getline(in, last);
    std::getline(in, ordered);
    std::getline(in, before_error);
    EXPECT_EQ(before_error, std::string("  pull  ") + kTakeA + "/big.bin  (5.0 MiB)");
    // Named as the user will find it: in the take folder, not in the take's hidden workspace.
    EXPECT_EQ(message, "write " + (library / "Raw" / kTakeA / "big.bin").string() + ": File too large (os error 27)");
    EXPECT_LE(std::stoull(last), 2u * 1048576);
    EXPECT_EQ(ordered, "1");
    for (const auto& left : leftovers(library)) EXPECT_EQ(left.find(".tarsk-partial"), std::string::npos) << left;
    EXPECT_FALSE(fs::exists(library / "Raw" / kTakeA));
    auto trace = sim.trace();
    auto last_read =
        std::find(trace.rbegin(), trace.rend(), std::string("afc FILE_READ Documents/Recordings/") + kTakeA + "/big.bin");
    ASSERT_NE(last_read, trace.rend());
    EXPECT_NE(std::find(trace.rbegin(), last_read, "afc FILE_CLOSE"), last_read);
}

namespace {

// The real device library, each call handed on; tests change single calls.
class ForwardingApi : public DeviceApi {
public:
    void set_debug_level(int level) override { real_.set_debug_level(level); }
    int device_new(idevice_t* d) override { return real_.device_new(d); }
    int lockdown_new_with_handshake(idevice_t d, lockdownd_client_t* c, const char* l) override {
        return real_.lockdown_new_with_handshake(d, c, l);
    }
    int lockdown_start_service(lockdownd_client_t c, const char* s, lockdownd_service_descriptor_t* d) override {
        return real_.lockdown_start_service(c, s, d);
    }
    int house_arrest_new(idevice_t d, lockdownd_service_descriptor_t s, house_arrest_client_t* c) override {
        return real_.house_arrest_new(d, s, c);
    }
    int house_arrest_send_command(house_arrest_client_t c, const char* cmd, const char* app) override {
        return real_.house_arrest_send_command(c, cmd, app);
    }
    int house_arrest_get_result(house_arrest_client_t c, plist_t* d) override { return real_.house_arrest_get_result(c, d); }
    int afc_new_from_house_arrest(house_arrest_client_t c, afc_client_t* a) override {
        return real_.afc_new_from_house_arrest(c, a);
    }
    int afc_read_directory(afc_client_t a, const char* p, char*** l) override { return real_.afc_read_directory(a, p, l); }
    int afc_get_file_info(afc_client_t a, const char* p, char*** list) override {
        return real_.afc_get_file_info(a, p, list);
    }
    void afc_dictionary_free(char** l) override { real_.afc_dictionary_free(l); }
    int afc_file_open_read(afc_client_t a, const char* p, std::uint64_t* h) override { return real_.afc_file_open_read(a, p, h); }
    int afc_file_read(afc_client_t a, std::uint64_t h, char* b, std::uint32_t n, std::uint32_t* got) override {
        return real_.afc_file_read(a, h, b, n, got);
    }
    void afc_file_close(afc_client_t a, std::uint64_t h) override { real_.afc_file_close(a, h); }
    void afc_client_free(afc_client_t a) override { real_.afc_client_free(a); }
    void house_arrest_client_free(house_arrest_client_t c) override { real_.house_arrest_client_free(c); }
    void service_descriptor_free(lockdownd_service_descriptor_t d) override { real_.service_descriptor_free(d); }
    void lockdown_client_free(lockdownd_client_t c) override { real_.lockdown_client_free(c); }
    void device_free(idevice_t d) override { real_.device_free(d); }

protected:
    DeviceApi& real_ = real_device_api();
};

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The real device library, except that the phone reports another size for one file than the
// bytes it then serves (as when the file changes between the look and the reads).
class SizeShiftingApi : public ForwardingApi {
public:
    SizeShiftingApi(std::string path_end, long long shift) : end_(std::move(path_end)), shift_(shift) {}
    int afc_get_file_info(afc_client_t a, const char* p, char*** list) override {
        const int rc = real_.afc_get_file_info(a, p, list);
        if (rc != 0 || !*list || !ends_with(p, end_)) return rc;
        for (char** e = *list; e[0] && e[1]; e += 2) {
            if (std::string(e[0]) != "st_size") continue;
            const std::string shifted = std::to_string(std::stoll(e[1]) + shift_);
            std::free(e[1]);
            e[1] = ::strdup(shifted.c_str());
        }
        return rc;
    }

private:
    std::string end_;
    long long shift_;
};

}  // namespace

// A copy whose byte count differs from the size the phone reported is never kept: the pull fails
// naming the file as the user will find it and both counts, the temporary copy is gone, the take
// is not finished, and the next pull copies the file again.
TEST_F(PullSim, ACopyOfAnotherSizeThanReportedFailsAndIsCopiedAgainNextTime) {
    const std::string T = kTakeB;
    const std::string cam = pattern(1048576 + 10, 30), depth = pattern(2 * 1048576 + 3, 31);
    write_file(recordings / T / "cam.mp4", cam);
    write_file(recordings / T / "depth.mp4", depth);
    struct Case {
        std::string name;
        long long shift;        // reported size minus the size served
        std::uint64_t arrived;  // a long copy stops at the first byte past the report
    };
    const Case cases[] = {{"the copy ends short", 7, depth.size()},
                          {"the copy runs long", -7, depth.size() - 6},
                          {"the copy is one byte long", -1, depth.size()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(library);
        PhoneSim sim(container);
        ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());
        SizeShiftingApi api("/depth.mp4", c.shift);
        Recorder rec;
        auto pulled = pull_from_phone(api, library.string(), rec.log(), rec.progress());
        ASSERT_FALSE(pulled.ok());
        const std::uint64_t reported = depth.size() + c.shift;
        EXPECT_EQ(pulled.error().message, "size mismatch for " + (library / "Raw" / T / "depth.mp4").string() +
                                              ": the phone reported " + std::to_string(reported) + " bytes, " +
                                              std::to_string(c.arrived) +
                                              " bytes arrived — the copy was not kept; pull again to copy it anew.");
        EXPECT_EQ(rec.lines.back(), "ERROR: " + pulled.error().message);
        EXPECT_FALSE(fs::exists(library / "Raw" / T));
        EXPECT_TRUE(tessolvane_core::takes_local::scan_local_takes(library).empty());
        for (const auto& left : leftovers(library)) EXPECT_EQ(left.find(".tarsk-partial"), std::string::npos) << left;

        Recorder again;
        ASSERT_TRUE(pull_from_phone(library.string(), again.log(), again.progress()).ok());
        EXPECT_THAT(again.lines, Contains("  pull  " + T + "/depth.mp4  (2.0 MiB)"));
        EXPECT_TRUE(read_file(library / "Raw" / T / "depth.mp4") == depth);
        EXPECT_TRUE(leftovers(library).empty());
    }
}

// A pull ended in the middle of a file (the window closed: the process is gone at once) leaves its
// temporary copy in the take's workspace. When the phone has lost that file by the next pull, the
// take is finished without it, and the temporary copy does not come along.
TEST_F(PullSim, AStaleTemporaryFileNeverReachesTheFinishedTake) {
    const std::string T = kTakeA;
    const std::string cam = pattern(1048576 + 100, 40), depth = pattern(3 * 1048576, 41);
    write_file(recordings / T / "cam.mp4", cam);
    write_file(recordings / T / "depth.mp4", depth);
    {
        // Paced, so that the reports keep up with the reads and the end comes mid-file.
        PhoneSim sim(container, {"--read-cap", "65536", "--rate-mbps", "10"});
        ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            (void)pull_from_phone(library.string(), [](std::string) {}, [&](const PullProgressReport& r) {
                if (r.bytes_done > cam.size() + 2 * 65536) ::raise(SIGKILL);
            });
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
    }
    ASSERT_THAT(leftovers(library), Contains(HasSubstr(".depth.mp4.tarsk-partial")));
    fs::remove(recordings / T / "depth.mp4");

    PhoneSim sim(container);
    Recorder rec;
    auto pulled = pull_from_phone(library.string(), rec.log(), rec.progress());
    ASSERT_TRUE(pulled.ok()) << pulled.error().message;
    EXPECT_THAT(rec.lines, Contains("  skip  " + T + "/cam.mp4  (already present)"));
    EXPECT_TRUE(read_file(library / "Raw" / T / "cam.mp4") == cam);
    EXPECT_TRUE(leftovers(library).empty());
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(library / "Raw" / T)) names.push_back(e.path().filename().string());
    EXPECT_THAT(names, ElementsAre("cam.mp4"));
}

namespace {

// The real device library, except that looking at one path fails, once the copy has closed
// `closes` device files (or after five seconds): the plan fails while the copy is under way.
class LateStatFailureApi : public ForwardingApi {
public:
    LateStatFailureApi(std::string path_end, int closes) : end_(std::move(path_end)), closes_(closes) {}
    int afc_get_file_info(afc_client_t a, const char* p, char*** list) override {
        if (!ends_with(p, end_)) return real_.afc_get_file_info(a, p, list);
        std::unique_lock<std::mutex> lock(mutex_);
        copy_came_first = cv_.wait_for(lock, std::chrono::seconds(5), [this] { return closed_ >= closes_; });
        return 8;  // the object is not found
    }
    void afc_file_close(afc_client_t a, std::uint64_t h) override {
        real_.afc_file_close(a, h);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++closed_;
        }
        cv_.notify_all();
    }
    bool copy_came_first = false;

private:
    std::string end_;
    int closes_;
    int closed_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
};

// The real device library on a phone that gives one AFC session only.
class OneSessionApi : public ForwardingApi {
public:
    int lockdown_start_service(lockdownd_client_t c, const char* s, lockdownd_service_descriptor_t* d) override {
        if (started_.fetch_add(1) > 0) return -1;
        return real_.lockdown_start_service(c, s, d);
    }
    int started() const { return started_.load(); }

private:
    std::atomic<int> started_{0};
};

// A pull whose plan fails at take B once the copy has closed two device files.
auto pull_with_a_late_plan_failure(const fs::path& library, Recorder& rec) {
    LateStatFailureApi api(std::string("/") + kTakeB, 2);
    auto pulled = pull_from_phone(api, library.string(), rec.log(), rec.progress());
    EXPECT_TRUE(api.copy_came_first);
    return pulled;
}

std::vector<std::string> tree_below(const fs::path& root) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// The copy follows the plan as it is made. A plan that fails once the copy has read files still
// ends the pull with its error line alone, and nothing shows under a final name: neither the file
// outside the takes nor the take whose files were all read. The next pull copies everything.
TEST_F(PullSim, APlanThatFailsAfterTheCopyBeganShowsOnlyItsError) {
    write_file(recordings / "a.txt", "top file");
    const std::string cam = pattern(70000, 50);
    write_file(recordings / kTakeA / "cam.mp4", cam);
    write_file(recordings / kTakeB / "cam.mp4", pattern(1000, 51));
    PhoneSim sim(container);
    ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());

    Recorder rec;
    auto pulled = pull_with_a_late_plan_failure(library, rec);
    ASSERT_FALSE(pulled.ok());
    EXPECT_EQ(pulled.error().message, std::string("cannot stat Documents/Recordings/") + kTakeB);
    EXPECT_THAT(rec.lines, ElementsAre("Destination: " + library.string(), "Connecting to iPhone over USB…",
                                       "Lockdown handshake…", "Starting house_arrest service…",
                                       "Vending Documents for com.tessolvanetech.tarskcam…", "Connected.",
                                       "ERROR: " + pulled.error().message));
    EXPECT_TRUE(rec.reports.empty());
    EXPECT_FALSE(fs::exists(library / "Raw" / "a.txt"));
    EXPECT_FALSE(fs::exists(library / "Raw" / kTakeA));
    EXPECT_TRUE(tessolvane_core::takes_local::scan_local_takes(library).empty());

    Recorder again;
    auto second = pull_from_phone(library.string(), again.log(), again.progress());
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(read_file(library / "Raw" / "a.txt"), "top file");
    EXPECT_TRUE(read_file(library / "Raw" / kTakeA / "cam.mp4") == cam);
    EXPECT_TRUE(fs::exists(library / "Raw" / kTakeB / "cam.mp4"));
    EXPECT_TRUE(leftovers(library).empty());
}

// A folder of a take folder that is there without counting as a take (the user's own) keeps its
// times when the plan fails after the copy has gone through that folder: its times are the phone's
// only once the pull shows.
TEST_F(PullSim, APlanThatFailsLeavesAKeptFoldersTimes) {
    write_file(recordings / kTakeA / "frames" / "f1.bin", "frame one");
    write_file(recordings / kTakeA / "frames" / "f2.bin", "frame two");
    write_file(recordings / kTakeB / "cam.mp4", pattern(1000, 54));
    set_mtime(recordings / kTakeA / "frames", kMtime + 7);
    const fs::path frames = library / "Raw" / kTakeA / "frames";
    write_file(frames / "mine.txt", "my frame notes");
    set_mtime(frames, kMtime - 1000000000000ull);
    PhoneSim sim(container);
    ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());

    Recorder rec;
    ASSERT_FALSE(pull_with_a_late_plan_failure(library, rec).ok());
    EXPECT_EQ(mtime_ns(frames), kMtime - 1000000000000ull);
    EXPECT_FALSE(fs::exists(frames / "f1.bin"));
}

// A phone that gives no second session: the plan is made on the copy's session beside the copy,
// with the same lines, reports and files as on two.
TEST_F(PullSim, WithOneSessionThePullGivesTheSameLinesReportsAndFiles) {
    write_file(recordings / "notes.txt", "phone notes");
    write_file(recordings / kTakeA / "cam.mp4", pattern(1048576 + 5, 52));
    write_file(recordings / kTakeA / "meta.json", "{}");
    write_file(recordings / "2024" / kTakeB / "depth.mp4", pattern(3000, 53));
    PhoneSim sim(container);
    ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());

    Recorder two;
    ASSERT_TRUE(pull_from_phone((library / "two").string(), two.log(), two.progress()).ok());
    OneSessionApi api;
    Recorder one;
    auto pulled = pull_from_phone(api, (library / "one").string(), one.log(), one.progress());
    ASSERT_TRUE(pulled.ok()) << pulled.error().message;
    EXPECT_EQ(api.started(), 2);
    ASSERT_EQ(one.lines.size(), two.lines.size());
    EXPECT_TRUE(std::equal(one.lines.begin() + 1, one.lines.end(), two.lines.begin() + 1));
    ASSERT_EQ(one.reports.size(), two.reports.size());
    for (std::size_t i = 0; i < one.reports.size(); ++i) {
        EXPECT_EQ(one.reports[i].bytes_done, two.reports[i].bytes_done) << i;
        EXPECT_EQ(one.reports[i].takes_done, two.reports[i].takes_done) << i;
        EXPECT_EQ(one.reports[i].bytes_total, two.reports[i].bytes_total) << i;
        EXPECT_EQ(one.reports[i].takes_total, two.reports[i].takes_total) << i;
    }
    EXPECT_EQ(tree_below(library / "one"), tree_below(library / "two"));
    EXPECT_EQ(tree_below(library / "one").size(), 8u);
}

namespace {

// The pull's flushes, folder syncs and renames, as the local-file layer sees them.
std::mutex g_events_mutex;
std::vector<tessolvane_core::platform::FileEvent> g_events;
void record_event(const tessolvane_core::platform::FileEvent& e) {
    std::lock_guard<std::mutex> lock(g_events_mutex);
    g_events.push_back(e);
}

// In a child: the pull process ends (as at a power cut or a killed window) just before its
// `g_kill_at`-th rename or folder sync.
std::atomic<int> g_kill_at{0};
std::atomic<int> g_seen{0};
void kill_at_event(const tessolvane_core::platform::FileEvent& e) {
    if (e.kind == tessolvane_core::platform::FileEvent::Kind::Flush) return;
    if (g_seen.fetch_add(1) + 1 == g_kill_at.load()) ::raise(SIGKILL);
}

bool takes_local_workspace(const fs::path& p) {
    return tessolvane_core::takes_local::workspace_name(p.filename().string()).has_value();
}

struct EventHook {
    explicit EventHook(tessolvane_core::platform::FileEventHook hook) { tessolvane_core::platform::set_file_event_hook(hook); }
    ~EventHook() { tessolvane_core::platform::set_file_event_hook(nullptr); }
};

}  // namespace

// A take folder the user already had is completed by moves one at a time. A pull that ends at any
// of its renames or folder syncs leaves either the take not counted (its workspace is still there)
// or every file right; the next pull finishes the take first, also when the phone no longer has it,
// and the user's own files stay as they were.
TEST_F(PullSim, APullEndedWhileCompletingAKeptTakeFolderIsFinishedByTheNext) {
    namespace takes = tessolvane_core::takes_local;
    const std::string T = kTakeB;
    const std::map<std::string, std::string> phone = {{"cam.mp4", pattern(1048576 + 7, 60)},
                                                      {"comp.mp4", pattern(70000, 61)},
                                                      {"meta.json", "{\"take\":\"B\"}"},
                                                      {"frames/f1.bin", pattern(5000, 62)}};
    const std::map<std::string, std::string> mine = {{"notes.txt", "my notes"}, {"frames/mine.txt", "my frame notes"}};
    for (const auto& [name, content] : phone) write_file(recordings / T / name, content);
    const fs::path taken = container / "taken-away";
    const fs::path kept = library / "Raw" / T;
    auto fresh_library = [&] {
        fs::remove_all(library);
        for (const auto& [name, content] : mine) write_file(kept / name, content);
    };
    // Every file of the take folder is right; `complete`: the phone's files are all there.
    auto check = [&](bool complete) {
        for (const auto& [name, content] : mine) EXPECT_EQ(read_file(kept / name), content) << name;
        for (const auto& [name, content] : phone) {
            if (complete || fs::exists(kept / name)) {
                EXPECT_TRUE(read_file(kept / name) == content) << name;
            }
        }
        EXPECT_EQ(takes::scan_local_takes(library).size(), complete ? 1u : 0u);
    };

    // How many renames and syncs a whole pull makes.
    PhoneSim sim(container);
    ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());
    fresh_library();
    {
        EventHook hook(kill_at_event);
        g_seen = 0;
        g_kill_at = 0;
        Recorder rec;
        ASSERT_TRUE(pull_from_phone(library.string(), rec.log(), rec.progress()).ok());
    }
    const int moments = g_seen.load();
    ASSERT_GE(moments, 8);
    check(true);

    for (const bool phone_keeps_it : {true, false}) {
        for (int moment = 1; moment <= moments; ++moment) {
            SCOPED_TRACE((phone_keeps_it ? "the phone keeps the take, ended at " : "the phone's take deleted, ended at ") +
                         std::to_string(moment));
            fresh_library();
            if (fs::exists(taken)) fs::rename(taken, recordings / T);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                tessolvane_core::platform::set_file_event_hook(kill_at_event);
                g_seen = 0;
                g_kill_at = moment;
                (void)pull_from_phone(library.string(), [](std::string) {}, [](const PullProgressReport&) {});
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status));
            // Whatever the moment, no take counts with a file missing.
            const bool counted = !takes::scan_local_takes(library).empty();
            check(counted);

            if (!phone_keeps_it) fs::rename(recordings / T, taken);
            Recorder rec;
            auto pulled = pull_from_phone(library.string(), rec.log(), rec.progress());
            ASSERT_TRUE(pulled.ok()) << pulled.error().message;
            const bool finished = std::find(rec.lines.begin(), rec.lines.end(),
                                            "  done  " + T + "/  (finished from an interrupted pull)") != rec.lines.end();
            // Complete once the copy was: when the phone kept the take, or the moves had begun.
            check(phone_keeps_it || counted || finished);
            if (phone_keeps_it || counted || finished) {
                EXPECT_TRUE(leftovers(library).empty());
            }
            if (finished) {
                EXPECT_FALSE(counted);
            }
        }
    }
    if (fs::exists(taken)) fs::rename(taken, recordings / T);
}

// Pulled bytes and names are on the disk before the pull finishes: each file's data is flushed
// before any rename moves it, every folder a name went into is synced after that rename, and a
// take's workspace is synced before it becomes (or is moved into) the take folder.
TEST_F(PullSim, PulledDataAndNamesAreFlushedBeforeTheyCount) {
    using tessolvane_core::platform::FileEvent;
    write_file(recordings / kTakeA / "cam.mp4", pattern(3 * 1048576 + 5, 70));
    write_file(recordings / kTakeA / "frames" / "f1.bin", pattern(4000, 71));
    write_file(recordings / kTakeB / "meta.json", "{}");
    write_file(recordings / "2024" / "clip.mov", pattern(9000, 72));
    write_file(library / "Raw" / kTakeB / "notes.txt", "mine");  // kept: its files move in one by one
    PhoneSim sim(container);
    ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());
    g_events.clear();
    {
        EventHook hook(record_event);
        Recorder rec;
        auto pulled = pull_from_phone(library.string(), rec.log(), rec.progress());
        ASSERT_TRUE(pulled.ok()) << pulled.error().message;
    }
    const auto& ev = g_events;
    auto find = [&](FileEvent::Kind kind, const fs::path& path, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if (ev[i].kind == kind && ev[i].path == path) return true;
        }
        return false;
    };
    int renamed_files = 0;
    for (std::size_t i = 0; i < ev.size(); ++i) {
        if (ev[i].kind != FileEvent::Kind::Rename) continue;
        SCOPED_TRACE(ev[i].path.string() + " -> " + ev[i].to.string());
        if (ev[i].path.filename().string().find(".tarsk-partial") != std::string::npos) {
            ++renamed_files;
            EXPECT_TRUE(find(FileEvent::Kind::Flush, ev[i].path, 0, i));
        }
        EXPECT_TRUE(find(FileEvent::Kind::SyncFolder, ev[i].to.parent_path(), i + 1, ev.size()));
        // A workspace's own folders are synced before it is renamed.
        if (takes_local_workspace(ev[i].path)) {
            EXPECT_TRUE(find(FileEvent::Kind::SyncFolder, ev[i].path, 0, i));
        }
    }
    EXPECT_EQ(renamed_files, 4);
    EXPECT_EQ(read_file(library / "Raw" / kTakeB / "notes.txt"), "mine");
    EXPECT_EQ(read_file(library / "Raw" / kTakeB / "meta.json"), "{}");
    EXPECT_TRUE(leftovers(library).empty());
}

namespace {

// In a child: the pull ends (as at a power cut) just before the `g_moves_left`-th move into the
// take folder `g_kept`.
fs::path g_kept;
std::atomic<int> g_moves_left{0};
void kill_before_move_into_kept(const tessolvane_core::platform::FileEvent& e) {
    if (e.kind != tessolvane_core::platform::FileEvent::Kind::Rename || e.to.parent_path() != g_kept) return;
    if (g_moves_left.fetch_sub(1) == 1) ::raise(SIGKILL);
}

// Runs `body` in a child process and waits for it to end by a signal.
void in_killed_child(const std::function<void()>& body) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
}

std::vector<std::string> file_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir).generic_string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// A pull ended while it moved a complete workspace into the take folder the user had; the user
// then removed that folder, and with it the files already moved. The workspace holds part of the
// take only: it never becomes the take folder. When the phone still has the take, the next pull
// brings every file back (what the workspace holds counts as present); when it no longer has it,
// each pull names the workspace and what it holds, and leaves it as it is.
TEST_F(PullSim, AWorkspaceWhoseTakeFolderWentAwayIsNeverFinishedWithFilesMissing) {
    const std::string T = kTakeB;
    const std::map<std::string, std::string> phone = {{"cam.mp4", pattern(1048576 + 7, 80)},
                                                      {"comp.mp4", pattern(70000, 81)},
                                                      {"meta.json", "{\"take\":\"B\"}"},
                                                      {"frames/f1.bin", pattern(5000, 82)}};
    for (const auto& [name, content] : phone) write_file(recordings / T / name, content);
    const fs::path kept = library / "Raw" / T;
    const fs::path workspace = library / "Raw" / (".tkBBBBBBBBBBBBBBBBBBBBBB.tarsk-complete");
    const fs::path copying = library / "Raw" / (".tkBBBBBBBBBBBBBBBBBBBBBB.tarsk-pulling");
    const fs::path away = container / "taken-away";
    PhoneSim sim(container);
    ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());

    for (const bool phone_keeps_it : {true, false}) {
        SCOPED_TRACE(phone_keeps_it ? "the phone keeps the take" : "the phone no longer holds the take");
        fs::remove_all(library);
        if (fs::exists(away)) fs::rename(away, recordings / T);
        write_file(kept / "notes.txt", "my notes");
        // Ended after the folder frames/ and one artifact file were moved in.
        in_killed_child([&] {
            g_kept = kept;
            g_moves_left = 3;
            tessolvane_core::platform::set_file_event_hook(kill_before_move_into_kept);
            (void)pull_from_phone(library.string(), [](std::string) {}, [](const PullProgressReport&) {});
        });
        ASSERT_TRUE(fs::is_directory(workspace));
        ASSERT_EQ(file_names(workspace).size(), 2u);
        fs::remove_all(kept);  // the user's folder goes, with the files moved into it
        if (!phone_keeps_it) fs::rename(recordings / T, away);

        for (int pull = 1; pull <= 2; ++pull) {
            Recorder rec;
            auto pulled = pull_from_phone(library.string(), rec.log(), rec.progress());
            ASSERT_TRUE(pulled.ok()) << pulled.error().message;
            EXPECT_THAT(rec.lines, ::testing::Not(Contains(HasSubstr("  done  "))));
            EXPECT_THAT(rec.lines.back(), HasSubstr("Finished — "));
            if (phone_keeps_it) {
                EXPECT_THAT(rec.lines, Contains(HasSubstr("(already present)")));
                break;
            }
            EXPECT_THAT(rec.lines, Contains("  keep  Raw/." + T +
                                            ".tarsk-pulling/  (2 whole file(s) copied by an interrupted pull; the phone "
                                            "no longer holds take " + T + ")"));
        }
        namespace takes = tessolvane_core::takes_local;
        if (phone_keeps_it) {
            std::vector<std::string> all;
            for (const auto& [name, content] : phone) {
                EXPECT_TRUE(read_file(kept / name) == content) << name;
                all.push_back(name);
            }
            EXPECT_EQ(file_names(kept), all);
            EXPECT_TRUE(leftovers(library).empty());
            EXPECT_EQ(takes::scan_local_takes(library).size(), 1u);
        } else {
            EXPECT_FALSE(fs::exists(kept));
            EXPECT_FALSE(fs::exists(workspace));
            EXPECT_EQ(file_names(copying).size(), 2u);
            EXPECT_TRUE(takes::scan_local_takes(library).empty());
        }
    }
    if (fs::exists(away)) fs::rename(away, recordings / T);
}

// A workspace left copying by a pull that ended never hides its take: a take organized into Takes
// still counts and is not copied again. A workspace whose take the phone no longer has stays as it
// is, with the line that names it at each pull.
TEST_F(PullSim, AWorkspaceLeftCopyingHidesNoTakeAndIsNeverRemoved) {
    namespace takes = tessolvane_core::takes_local;
    const std::string O = kOrganized, C = kTakeA;
    write_file(recordings / O / "cam.mp4", pattern(9000, 90));
    write_file(recordings / O / "meta.json", "{}");
    const fs::path organized = library / "Takes" / "Shoot" / ("Dusk_" + O + "_cam.mp4");
    write_file(organized, pattern(9000, 90));
    // An earlier pull ended while copying each of them.
    const fs::path left_o = library / "Raw" / ("." + O + ".tarsk-pulling");
    write_file(left_o / "cam.mp4", pattern(4000, 90));
    const fs::path left_c = library / "Raw" / "2024" / ("." + C + ".tarsk-pulling");
    write_file(left_c / "cam.mp4", "copied whole");
    write_file(left_c / "frames" / "f1.bin", "frame");
    write_file(left_c / ".depth.mp4.tarsk-partial", "half");
    ASSERT_EQ(takes::scan_local_takes(library).size(), 1u);
    PhoneSim sim(container);
    ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());

    for (int pull = 1; pull <= 2; ++pull) {
        Recorder rec;
        auto pulled = pull_from_phone(library.string(), rec.log(), rec.progress());
        ASSERT_TRUE(pulled.ok()) << pulled.error().message;
        EXPECT_THAT(rec.lines,
                    ElementsAre("Destination: " + library.string(), "Connecting to iPhone over USB…",
                                "Lockdown handshake…", "Starting house_arrest service…",
                                "Vending Documents for com.tessolvanetech.tarskcam…", "Connected.",
                                "1 take(s) already present locally — those will be skipped.",
                                "To pull: 0 take(s), 0 file(s), 0 B.",
                                "  skip  " + O + "/  (take already pulled/organized)",
                                "  keep  Raw/." + O +
                                    ".tarsk-pulling/  (1 whole file(s) copied by an interrupted pull; take " + O +
                                    " is already present)",
                                "  keep  Raw/2024/." + C +
                                    ".tarsk-pulling/  (2 whole file(s) copied by an interrupted pull; the phone no "
                                    "longer holds take " + C + ")",
                                "Finished — 0 pulled (0 B), 0 already present. 1 take(s) skipped (already "
                                "pulled/organized)."));
    }
    EXPECT_FALSE(fs::exists(library / "Raw" / O));
    EXPECT_FALSE(fs::exists(library / "Raw" / "2024" / C));
    EXPECT_EQ(file_names(left_o), std::vector<std::string>{"cam.mp4"});
    EXPECT_EQ(file_names(left_c), (std::vector<std::string>{".depth.mp4.tarsk-partial", "cam.mp4", "frames/f1.bin"}));
    const auto found = takes::scan_local_takes(library);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].take_id, O);
    EXPECT_EQ(found[0].files.at("cam"), organized);
}

namespace {

// The error every folder sync meets (0: none).
std::atomic<int> g_sync_error{0};
int fail_folder_syncs(const tessolvane_core::platform::FileEvent& e) {
    return e.kind == tessolvane_core::platform::FileEvent::Kind::SyncFolder ? g_sync_error.load() : 0;
}

struct FaultHook {
    explicit FaultHook(tessolvane_core::platform::FileFaultHook hook) { tessolvane_core::platform::set_file_fault_hook(hook); }
    ~FaultHook() { tessolvane_core::platform::set_file_fault_hook(nullptr); }
};

}  // namespace

// On a file system without folder sync (it answers the sync with one of these errors) the takes
// are pulled as elsewhere, each file still flushed before it takes its name; any other error of a
// folder sync still fails.
TEST_F(PullSim, AFileSystemWithoutFolderSyncStillGetsItsTakes) {
    using tessolvane_core::platform::FileEvent;
    write_file(recordings / kTakeA / "cam.mp4", pattern(70000, 100));
    write_file(recordings / kTakeB / "meta.json", "{}");
    write_file(recordings / "clip.mov", "clip");
    PhoneSim sim(container);
    ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());
    FaultHook faults(fail_folder_syncs);
    for (const int code : {EINVAL, ENOTSUP, EOPNOTSUPP, ENOSYS}) {
        SCOPED_TRACE(code);
        fs::remove_all(library);
        write_file(library / "Raw" / kTakeB / "notes.txt", "mine");  // kept: its files move in
        g_sync_error = code;
        g_events.clear();
        Recorder rec;
        {
            EventHook events(record_event);
            auto pulled = pull_from_phone(library.string(), rec.log(), rec.progress());
            ASSERT_TRUE(pulled.ok()) << pulled.error().message;
        }
        EXPECT_EQ(rec.lines.back(), "Finished — 3 pulled (68.4 KiB), 0 already present.");
        EXPECT_EQ(tessolvane_core::takes_local::scan_local_takes(library).size(), 2u);
        EXPECT_TRUE(leftovers(library).empty());
        EXPECT_EQ(std::count_if(g_events.begin(), g_events.end(), [](const FileEvent& e) { return e.kind == FileEvent::Kind::Flush; }),
                  3);
    }

    fs::remove_all(library);
    g_sync_error = EIO;
    Recorder rec;
    auto pulled = pull_from_phone(library.string(), rec.log(), rec.progress());
    ASSERT_FALSE(pulled.ok());
    EXPECT_THAT(rec.lines, Contains(HasSubstr(": Input/output error (os error 5)")));
    EXPECT_THAT(rec.lines.back(), HasSubstr("ERROR: "));
    for (const auto& line : rec.lines) {
        if (line.rfind("ERROR: ", 0) == 0 && line.find("os error") != std::string::npos) {
            EXPECT_EQ(line.rfind("ERROR: sync ", 0), 0u) << line;
        }
    }
}

namespace {

struct ChildPull {
    std::vector<std::string> lines;
    bool ok = false;
};

// A pull in a child process without root's rights (root writes into any folder whatever its
// permissions): its log lines and whether it succeeded.
ChildPull pull_without_root(const fs::path& library) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        auto send = [fd = fds[1]](const std::string& line) {
            const std::string out = line + "\n";
            (void)!::write(fd, out.data(), out.size());
        };
        auto pulled = pull_from_phone(library.string(), send, [](const PullProgressReport&) {});
        ::_exit(pulled.ok() ? 0 : 1);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ChildPull out;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return out;
    out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        out.lines.push_back(text.substr(at, end - at));
    }
    return out;
}

// Everything below `root` (and itself) to the user the child pulls as.
void hand_to_puller(const fs::path& root) {
    if (::geteuid() != 0) return;
    (void)::lchown(root.c_str(), 65534, 65534);
    for (auto& e : fs::recursive_directory_iterator(root)) (void)::lchown(e.path().c_str(), 65534, 65534);
}

}  // namespace

// A take that cannot be finished (the user cannot write its take folder) fails alone: its error
// line names the move, the workspace's file and where it was going; the pull goes on with the
// phone's other takes and ends with the count of takes not finished. The next pulls do the same,
// pulling the phone's new takes, until the folder can be written again.
TEST_F(PullSim, ATakeThatCannotBeFinishedFailsAloneAndTheOthersArePulled) {
    namespace takes = tessolvane_core::takes_local;
    const std::string B = kTakeA, A = kTakeB, N = kPresent;  // the phone lists B before A
    const std::string cam_b = pattern(70000, 110), cam_a = pattern(5000, 111), cam_n = pattern(6000, 112);
    write_file(recordings / B / "cam.mp4", cam_b);
    write_file(recordings / B / "frames" / "f1.bin", "frame");
    write_file(recordings / A / "cam.mp4", cam_a);
    const fs::path kept = library / "Raw" / B;
    write_file(kept / "notes.txt", "my notes");
    hand_to_puller(library);
    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec;
    fs::permissions(base, open);
    fs::permissions(kept, open & ~fs::perms::owner_write);
    struct Writable {  // so that the folder can be removed whatever happens
        fs::path dir;
        ~Writable() {
            std::error_code ec;
            fs::permissions(dir, fs::perms::owner_write, fs::perm_options::add, ec);
        }
    } writable{kept};
    PhoneSim sim(container, {}, PhoneSim::Transport::Tcp);  // a socket the child can reach
    ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());

    const std::string move_error = "ERROR: move " + (library / "Raw" / ("." + B + ".tarsk-complete") / "frames").string() +
                                   " → " + (kept / "frames").string() + ": Permission denied (os error 13)";
    const std::string last = "ERROR: 1 take(s) could not be finished";
    const auto first = pull_without_root(library);
    EXPECT_FALSE(first.ok);
    EXPECT_THAT(first.lines, Contains(move_error));
    ASSERT_FALSE(first.lines.empty());
    EXPECT_EQ(first.lines.back(), last);
    EXPECT_TRUE(read_file(library / "Raw" / A / "cam.mp4") == cam_a);
    EXPECT_EQ(file_names(kept), std::vector<std::string>{"notes.txt"});

    // A new take on the phone: pulled, while B fails again first and is passed over.
    write_file(recordings / N / "cam.mp4", cam_n);
    const auto second = pull_without_root(library);
    EXPECT_FALSE(second.ok);
    ASSERT_GE(second.lines.size(), 2u);
    EXPECT_EQ(second.lines[1], move_error);
    EXPECT_THAT(second.lines, Contains("  skip  " + B + "/  (its interrupted pull could not be finished)"));
    EXPECT_THAT(second.lines, Contains("  pull  " + N + "/cam.mp4  (5.9 KiB)"));
    EXPECT_EQ(second.lines.back(), last);
    EXPECT_TRUE(read_file(library / "Raw" / N / "cam.mp4") == cam_n);
    for (const auto& line : second.lines) EXPECT_EQ(line.find("  pull  " + B), std::string::npos) << line;

    // Writable again: the next pull finishes the take.
    fs::permissions(kept, open);
    const auto third = pull_without_root(library);
    EXPECT_TRUE(third.ok);
    EXPECT_THAT(third.lines, Contains("  done  " + B + "/  (finished from an interrupted pull)"));
    EXPECT_EQ(file_names(kept), (std::vector<std::string>{"cam.mp4", "frames/f1.bin", "notes.txt"}));
    EXPECT_TRUE(read_file(kept / "cam.mp4") == cam_b);
    EXPECT_TRUE(leftovers(library).empty());
    EXPECT_EQ(takes::scan_local_takes(library).size(), 3u);
}

// Under a process limit that leaves the pull fewer threads than it starts (the planner, the writer,
// the flush threads), or none at all, the pull does their work on the threads it has and ends as
// usual. The limit is real: the pull runs in a child process as a user of its own (as root the
// limit does not hold) that may have the child and `threads` more.
TEST_F(PullSim, APullThatCannotStartItsThreadsDoesTheWorkOnThoseItHas) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the pull as another user under a process limit";
    constexpr uid_t kUser = 47113;  // a user no process runs as, so the limit counts the child alone
    std::map<fs::path, std::string> files;
    for (int t = 0; t < 3; ++t) {
        const fs::path take = fs::path(t == 0 ? kTakeA : t == 1 ? kTakeB : "tkCCCCCCCCCCCCCCCCCCCCCC");
        files[take / "cam.mp4"] = pattern(1048576 + 17 * t, 80 + t);  // more than one chunk
        for (int f = 0; f < 6; ++f) files[take / "frames" / ("f" + std::to_string(f) + ".bin")] = pattern(3000 + f, 90 + f);
    }
    files["2024/clip.mov"] = pattern(9000, 99);  // outside any take: its final name waits for the plan
    for (const auto& [rel, content] : files) write_file(recordings / rel, content);
    // Over TCP: the user cannot reach a UNIX socket in this process's private folder.
    PhoneSim sim(container, {}, PhoneSim::Transport::Tcp);
    ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());
    fs::permissions(base, fs::perms::owner_all | fs::perms::others_exec);

    for (const rlim_t threads : {0, 1, 2, 4}) {
        SCOPED_TRACE("threads: " + std::to_string(threads));
        fs::remove_all(library);
        fs::create_directory(library);
        ASSERT_EQ(::chown(library.c_str(), kUser, kUser), 0);
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(out[0]);
            std::string result;
            const rlimit limit{1 + threads, 1 + threads};
            if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0 ||
                ::setrlimit(RLIMIT_NPROC, &limit) != 0) {
                result = "cannot become the user";
            } else if (threads == 0 && [] {
                           try {
                               std::thread([] {}).join();
                               return true;
                           } catch (const std::system_error&) {
                               return false;
                           }
                       }()) {
                result = "the limit does not hold";
            } else {
                try {
                    std::vector<std::string> lines;
                    auto pulled =
                        pull_from_phone(library.string(), [&](std::string l) { lines.push_back(std::move(l)); }, {});
                    result = pulled.ok() ? lines.back() : pulled.error().message;
                } catch (const std::exception& e) {
                    result = std::string("thrown: ") + e.what();
                }
            }
            (void)!::write(out[1], result.data(), result.size());
            ::_exit(0);
        }
        ::close(out[1]);
        std::string result;
        char buf[512];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        // Where the system will not run the child so (a user namespace, say), the test proves nothing.
        if (result == "cannot become the user" || result == "the limit does not hold") GTEST_SKIP() << result;
        ASSERT_EQ(result, "Finished — 22 pulled (3.1 MiB), 0 already present.");
        for (const auto& [rel, content] : files) EXPECT_EQ(read_file(library / "Raw" / rel), content) << rel;
        EXPECT_TRUE(leftovers(library).empty());
    }
}
