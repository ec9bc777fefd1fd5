// The Windows pull through the device library's DLLs against the phone simulator, which listens
// on TCP on a free port (USBMUXD_SOCKET_ADDRESS points the library there). Under wine the
// simulator is a host process serving a folder under Z:\tmp.
//
// Creation times are not checked: wine cannot set them.
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "phonesim_fixture.hpp"
#include "pull_recorder.hpp"
#include "pull.hpp"
#include "takes_local.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
using namespace tessolvane_core::pull;
using tarsk_test::PhoneSim;
using tarsk_test::byte_pattern;
using tarsk_test::pull_leftovers;
using Recorder = tarsk_test::PullRecorder;
using tarsk_test::u8path;
using tarsk_test::u8text;
using tessolvane_core::PullProgressReport;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

constexpr const char* kPresent = "tk0123456789abcdefABCDEF";
constexpr const char* kTakeA = "tkAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kTakeB = "tkBBBBBBBBBBBBBBBBBBBBBB";
// A whole number of 100 ns, the unit of Windows file times.
constexpr std::uint64_t kMtime = 1714979289123456700ull;  // 2024-05-06 07:08:09.1234567 UTC
constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ull;


void set_mtime(const fs::path& p, std::uint64_t ns) {
    HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << u8text(p);
    const std::uint64_t t = ns / 100 + kUnixEpochAsFileTime;
    FILETIME ft{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
    CloseHandle(h);
}

std::uint64_t mtime_ns(const fs::path& p) {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &d)) return 0;
    const std::uint64_t t = (std::uint64_t{d.ftLastWriteTime.dwHighDateTime} << 32) | d.ftLastWriteTime.dwLowDateTime;
    return (t - kUnixEpochAsFileTime) * 100;
}

void write_file(const fs::path& p, const std::string& content, std::uint64_t mtime = kMtime) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    set_mtime(p, mtime);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class PullSimWindows : public ::testing::Test {
protected:
    void SetUp() override {
        base = PhoneSim::make_private_dir();  // the simulator, a host process, reads the container here
        container = base / "container";
        recordings = container / "Documents" / "Recordings";
        library = base / "library";
        fs::create_directories(recordings);
    }
    void TearDown() override { fs::remove_all(base); }

    tessolvane_core::Status<PullError> pull(Recorder& rec) {
        return pull_from_phone(u8text(library), rec.log(), rec.progress());
    }

    // Pulls with `names` listed in Recordings after its own entries, and checks that each is
    // passed over with the skip line without the phone being asked about it.
    // The names go through a file (UTF-8, each ended by a NUL): wine does not keep a host
    // program's command line in UTF-8.
    void pull_passing_over(const std::vector<std::string>& names, Recorder& rec) {
        const fs::path names_file = base / "extra-names";
        {
            std::ofstream out(names_file, std::ios::binary);
            for (const auto& n : names) out << n << '\0';
        }
        PhoneSim sim(container, {"--extra-in", "Documents/Recordings", "--extra-names-file", PhoneSim::host_path(names_file)});
        ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());
        auto pulled = pull(rec);
        ASSERT_TRUE(pulled.ok()) << pulled.error().message;
        for (const auto& n : names) {
            EXPECT_THAT(rec.lines, Contains("  skip  " + n + "  (not a plain file or folder name)"));
            EXPECT_THAT(sim.trace(), ::testing::Not(Contains(::testing::EndsWith("/" + n))));
        }
    }

    fs::path base, container, recordings, library;
};

}  // namespace

TEST_F(PullSimWindows, MainPathCopiesNewTakesSkipsPresentOnesAndKeepsPhoneTimes) {
    const std::string cam = byte_pattern(1536 * 1024 + 3, 1);  // more than one read chunk
    const std::string meta = "{\"take\":\"A\"}\n";
    write_file(recordings / kTakeA / "cam.mp4", cam);
    write_file(recordings / kTakeA / "meta.json", meta);
    write_file(recordings / kPresent / "cam.mp4", "phone copy");
    write_file(recordings / "2024" / "clip.txt", "new clip");
    write_file(recordings / "notes.txt", "phone notes");
    set_mtime(recordings / kTakeA, kMtime + 500);
    write_file(library / "Raw" / kPresent / "cam.mp4", "local copy");
    write_file(library / "Raw" / "notes.txt", "local notes", 1000000000);  // same size, other contents
    write_file(library / "Raw" / "2024" / "clip.txt", "an older, longer clip");

    PhoneSim sim(container, {"--read-cap", "65536"});
    ASSERT_EQ(sim.address().rfind("127.0.0.1:", 0), 0u);
    ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());

    Recorder rec;
    auto pulled = pull(rec);
    ASSERT_TRUE(pulled.ok()) << pulled.error().message;

    const std::string A = kTakeA, P = kPresent;
    EXPECT_THAT(rec.lines,
                ElementsAre("Destination: " + u8text(library), "Connecting to iPhone over USB…", "Lockdown handshake…",
                            "Starting house_arrest service…", "Vending Documents for com.tessolvanetech.tarskcam…",
                            "Connected.", "1 take(s) already present locally — those will be skipped.",
                            "To pull: 1 take(s), 3 file(s), 1.5 MiB.", "  dir   2024/", "  pull  2024/clip.txt  (8 B)",
                            "  skip  notes.txt  (already present)", "  skip  " + P + "/  (take already pulled/organized)",
                            "  dir   " + A + "/", "  pull  " + A + "/cam.mp4  (1.5 MiB)",
                            "  pull  " + A + "/meta.json  (13 B)",
                            "Finished — 3 pulled (1.5 MiB), 1 already present. 1 take(s) skipped (already "
                            "pulled/organized)."));

    const std::uint64_t total = cam.size() + meta.size() + 8;
    ASSERT_GE(rec.reports.size(), 4u);
    auto same = [](const PullProgressReport& r, std::uint64_t b, std::uint64_t bt, std::uint64_t t, std::uint64_t tt) {
        return r.bytes_done == b && r.bytes_total == bt && r.takes_done == t && r.takes_total == tt;
    };
    EXPECT_TRUE(same(rec.reports.front(), 0, total, 0, 1));
    EXPECT_TRUE(same(rec.reports[1], 8, total, 0, 1));  // 2024/clip.txt
    EXPECT_TRUE(same(rec.reports.back(), total, total, 1, 1));
    EXPECT_GE(rec.reports.size(), 3 + cam.size() / 65536);  // one per 64 KiB reply at least
    for (std::size_t i = 1; i < rec.reports.size(); ++i) EXPECT_GE(rec.reports[i].bytes_done, rec.reports[i - 1].bytes_done);

    EXPECT_EQ(read_file(library / "Raw" / kTakeA / "cam.mp4"), cam);
    EXPECT_EQ(read_file(library / "Raw" / kTakeA / "meta.json"), meta);
    EXPECT_EQ(mtime_ns(library / "Raw" / kTakeA / "cam.mp4"), kMtime);
    EXPECT_EQ(mtime_ns(library / "Raw" / kTakeA), kMtime + 500);
    EXPECT_EQ(read_file(library / "Raw" / "notes.txt"), "local notes");
    EXPECT_EQ(mtime_ns(library / "Raw" / "notes.txt"), kMtime);
    EXPECT_EQ(read_file(library / "Raw" / kPresent / "cam.mp4"), "local copy");
    EXPECT_EQ(read_file(library / "Raw" / "2024" / "clip.txt"), "new clip");
    EXPECT_TRUE(pull_leftovers(library).empty());

    Recorder again;
    ASSERT_TRUE(pull(again).ok());
    EXPECT_THAT(again.lines, Contains("To pull: 0 take(s), 0 file(s), 0 B."));
}

TEST_F(PullSimWindows, NonAsciiFileAndFolderNamesArriveWithTheirNames) {
    const std::string folder = "Café Ünïcödé", file = "été 夏 🎬.mp4";
    write_file(recordings / u8path(folder) / u8path(file), "summer");
    PhoneSim sim(container);
    ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());
    Recorder rec;
    auto pulled = pull(rec);
    ASSERT_TRUE(pulled.ok()) << pulled.error().message;
    EXPECT_THAT(rec.lines, Contains("  pull  " + folder + "/" + file + "  (6 B)"));
    EXPECT_EQ(read_file(library / "Raw" / u8path(folder) / u8path(file)), "summer");
    EXPECT_EQ(mtime_ns(library / "Raw" / u8path(folder) / u8path(file)), kMtime);
    // Exactly one folder and one file, under the names the phone gave.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(library / "Raw")) names.push_back(u8text(e.path().filename()));
    EXPECT_THAT(names, ::testing::UnorderedElementsAre(folder, file));
}

// Names Windows cannot hold, or would read as something else, are passed over with the skip line
// and the pull goes on: "clip." and "clip " never land on "clip", a device name never opens a device.
TEST_F(PullSimWindows, NamesWindowsCannotHoldArePassedOverAndThePullGoesOn) {
    write_file(recordings / "clip", "the plain clip");
    write_file(recordings / "ok.txt", "fine");
    const std::vector<std::string> odd = {"notes?.txt", "clip.", "clip ", "CON", "nul.txt", "COM1.mp4", "Scene: one",
                                          "x<y>", "p|q*", "tab\there"};
    Recorder rec;
    ASSERT_NO_FATAL_FAILURE(pull_passing_over(odd, rec));
    EXPECT_THAT(rec.lines, Contains("To pull: 0 take(s), 2 file(s), 18 B."));
    EXPECT_EQ(read_file(library / "Raw" / "clip"), "the plain clip");
    EXPECT_EQ(read_file(library / "Raw" / "ok.txt"), "fine");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(library / "Raw")) names.push_back(u8text(e.path().filename()));
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("clip", "ok.txt"));
}

// Names that differ only in case are two files on the phone and one on Windows: the first one
// listed is pulled, a later one is passed over with the skip line instead of landing on it. The
// letters beyond ASCII are folded by the system's own table (wine folds these as Windows does).
TEST_F(PullSimWindows, ANameDifferingOnlyInCaseFromAnEarlierOneIsPassedOver) {
    write_file(recordings / "Clip.mov", "the first clip");
    write_file(recordings / "sub" / "x.txt", "x");
    // Each first name is a file on the phone; its twin is listed after it.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"\u0219.mov", "\u0218.mov"},  // ș Ș
        {"\u021b.mov", "\u021a.mov"},  // ț Ț
        {"\u0491.mov", "\u0490.mov"},  // ґ Ґ
        {"\u01ce.mov", "\u01cd.mov"},  // ǎ Ǎ
        {"\u0561.mov", "\u0531.mov"},  // ա Ա
        {"\u04bb.mov", "\u04ba.mov"},  // һ Һ
        {"\u01c6.mov", "\u01c4.mov"},  // ǆ Ǆ
        {"\u1f00.mov", "\u1f08.mov"},  // ἀ Ἀ
    };
    std::vector<std::string> twins = {"clip.mov", "CLIP.MOV", "SUB"};
    std::vector<std::string> expected = {"Clip.mov", "sub"};
    std::size_t bytes = 15;
    for (const auto& [first, twin] : pairs) {
        write_file(recordings / u8path(first), "first " + first);
        twins.push_back(twin);
        expected.push_back(first);
        bytes += 6 + first.size();
    }
    Recorder rec;
    ASSERT_NO_FATAL_FAILURE(pull_passing_over(twins, rec));
    EXPECT_THAT(rec.lines, Contains("To pull: 0 take(s), 10 file(s), " + std::to_string(bytes) + " B."));
    EXPECT_EQ(read_file(library / "Raw" / "Clip.mov"), "the first clip");
    for (const auto& [first, twin] : pairs) {
        EXPECT_THAT(rec.lines, Contains("  pull  " + first + "  (" + std::to_string(6 + first.size()) + " B)"));
        EXPECT_EQ(read_file(library / "Raw" / u8path(first)), "first " + first) << first;
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(library / "Raw")) names.push_back(u8text(e.path().filename()));
    EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(expected));
}

TEST_F(PullSimWindows, ConnectionFailuresGiveTheirTextsAndStopThere) {
    write_file(recordings / kTakeA / "cam.mp4", "x");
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
        {{"--fault", "service-refused"}, "could not create the house_arrest client", "house_arrest"},
        {{"--vend-error", "InstallationLookupFailed"},
         "house_arrest VendDocuments failed — result: <?xml version=\"1.0\" encoding=\"UTF-8\"?> <!DOCTYPE plist "
         "PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"> <plist "
         "version=\"1.0\"> <dict> <key>Error</key> <string>InstallationLookupFailed</string> </dict> </plist>",
         "afc"},
        // The session closes right after VendDocuments: every probe of the container fails.
        {{"--fault", "no-afc"},
         "could not find a Recordings/ folder in the app's Documents container (the container appears empty). If "
         "empty, record a take in the Tarsk app first; if a folder is named differently, tell me what you see.",
         "afc GET_FILE_INFO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        PhoneSim sim(container, c.args);
        Recorder rec;
        auto pulled = pull(rec);
        ASSERT_FALSE(pulled.ok());
        EXPECT_EQ(pulled.error().message, c.message);
        EXPECT_EQ(rec.lines.back(), "ERROR: " + c.message);
        EXPECT_TRUE(rec.reports.empty());
        EXPECT_THAT(sim.trace(), ::testing::Not(Contains(HasSubstr(c.never))));
    }
    EXPECT_FALSE(fs::exists(library / "Raw" / kTakeA));
}

TEST_F(PullSimWindows, DisconnectMidFileLeavesNoTakeBehindAndTheNextPullCompletesIt) {
    const std::string cam = byte_pattern(2 * 1048576 + 17, 2);
    const std::string depth = byte_pattern(3 * 1048576 + 5, 3);
    write_file(recordings / kTakeB / "cam.mp4", cam);
    write_file(recordings / kTakeB / "depth.mp4", depth);
    {
        PhoneSim sim(container, {"--fault", "disconnect-mid-file", "--fault-file", "depth.mp4", "--fault-after",
                                 std::to_string(1048576 + 100)});
        ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());
        Recorder rec;
        auto pulled = pull(rec);
        ASSERT_FALSE(pulled.ok());
        EXPECT_EQ(pulled.error().message, std::string("read error on Documents/Recordings/") + kTakeB + "/depth.mp4");
        EXPECT_EQ(rec.lines.back(), "ERROR: " + pulled.error().message);
    }
    // Nothing under a final name: no take folder, no partly written file; the take is not present.
    EXPECT_FALSE(fs::exists(library / "Raw" / kTakeB));
    EXPECT_TRUE(tessolvane_core::takes_local::scan_local_takes(library).empty());
    for (const auto& e : fs::recursive_directory_iterator(library)) {
        if (e.is_regular_file()) EXPECT_EQ(fs::file_size(e.path()), cam.size()) << u8text(e.path());
    }

    PhoneSim sim(container);
    Recorder rec;
    auto pulled = pull(rec);
    ASSERT_TRUE(pulled.ok()) << pulled.error().message;
    EXPECT_THAT(rec.lines, Contains(std::string("  skip  ") + kTakeB + "/cam.mp4  (already present)"));
    EXPECT_THAT(rec.lines, Contains(std::string("  pull  ") + kTakeB + "/depth.mp4  (3.0 MiB)"));
    EXPECT_EQ(read_file(library / "Raw" / kTakeB / "cam.mp4"), cam);
    EXPECT_EQ(read_file(library / "Raw" / kTakeB / "depth.mp4"), depth);
    EXPECT_TRUE(pull_leftovers(library).empty());
}

// Workspaces an earlier pull left: a complete one whose take folder the user removed goes back to
// copying, and the take comes back whole; one still copying beside a take organized into Takes
// hides nothing and stays, named by its line.
TEST_F(PullSimWindows, WorkspacesLeftByAnEarlierPullNeverMakeOrHideATake) {
    const std::string A = kTakeA, P = kPresent;
    const std::string cam = byte_pattern(70000, 5);
    write_file(recordings / A / "cam.mp4", cam);
    write_file(recordings / A / "frames" / "f1.bin", "frame");
    write_file(recordings / A / "meta.json", "{}");
    write_file(recordings / P / "cam.mp4", "phone");
    write_file(library / "Raw" / ("." + A + ".tarsk-complete") / "cam.mp4", cam);  // the rest went with its take folder
    write_file(library / "Takes" / "Shoot" / ("Dusk_" + P + "_cam.mp4"), "phone");
    write_file(library / "Raw" / ("." + P + ".tarsk-pulling") / "cam.mp4", "ph");
    PhoneSim sim(container);
    ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());

    Recorder rec;
    auto pulled = pull(rec);
    ASSERT_TRUE(pulled.ok()) << pulled.error().message;
    EXPECT_THAT(rec.lines, Contains("  skip  " + A + "/cam.mp4  (already present)"));
    EXPECT_THAT(rec.lines, Contains("  skip  " + P + "/  (take already pulled/organized)"));
    EXPECT_THAT(rec.lines, Contains("  keep  Raw/." + P +
                                    ".tarsk-pulling/  (1 whole file(s) copied by an interrupted pull; take " + P +
                                    " is already present)"));
    EXPECT_EQ(rec.lines.back(),
              "Finished — 2 pulled (7 B), 1 already present. 1 take(s) skipped (already pulled/organized).");
    EXPECT_EQ(read_file(library / "Raw" / A / "cam.mp4"), cam);
    EXPECT_EQ(read_file(library / "Raw" / A / "frames" / "f1.bin"), "frame");
    EXPECT_EQ(read_file(library / "Raw" / A / "meta.json"), "{}");
    EXPECT_FALSE(fs::exists(library / "Raw" / P));
    EXPECT_EQ(read_file(library / "Raw" / ("." + P + ".tarsk-pulling") / "cam.mp4"), "ph");
    EXPECT_EQ(tessolvane_core::takes_local::scan_local_takes(library).size(), 2u);
}
