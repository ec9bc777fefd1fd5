// The `pull` command through the dispatcher, the progress percentage and the event filter.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands_pull.hpp"
#include "dispatcher.hpp"
#include "memory_shell.hpp"
#include "phonesim_fixture.hpp"

namespace fs = std::filesystem;
using namespace tarsk_app;
using tarsk_test::call;
using tarsk_test::PhoneSim;
using tarsk_test::TestApp;
using ::testing::ElementsAre;

namespace {

// Tests compare the whole answer with this text, so a change of wording in the command has to be
// made here too.
const std::string kServiceMissing =
    "Apple device service (usbmuxd) not found — install usbmuxd from your distribution's packages, plug in and "
    "unlock the iPhone so that it starts, then retry.";

// The payloads keep the order in which the shell lists the events, which the checks on sequence,
// first and last entry rely on.
std::vector<std::string> payloads(const TestApp& t, const std::string& name) {
    std::vector<std::string> out;
    for (auto& e : t.shell->events_named(name)) out.push_back(e.payload);
    return out;
}

// Owns a fresh directory under /tmp and removes it with its contents on destruction. Tests declare
// it before the simulator that serves from it: locals are destroyed in reverse order, so the
// simulator goes first.
struct TempDir {
    fs::path path;
    TempDir() {
        // A writable array rather than a pointer to a literal, because mkdtemp replaces the six X
        // characters in place.
        char tmpl[] = "/tmp/pullcmd-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(ProgressPct, Table) {
    struct Case {
        std::uint64_t done, total;
        int pct;
    };
    // A total of zero counts as complete, whatever was done. Fractions are cut, not rounded: 2 of
    // 3 is 66.7 and gives 66. More than the total stays at 100. The last two rows would overflow
    // 64 bits if the bytes were simply multiplied by 100; half of UINT64_MAX is cut down to a
    // whole number, so it lies just under 50 % and gives 49.
    const Case cases[] = {
        {0, 0, 100},   {5, 0, 100},   {0, 10, 0},   {1, 3, 33},    {2, 3, 66},  {99, 100, 99},
        {100, 100, 100}, {250, 100, 100}, {UINT64_MAX, UINT64_MAX, 100}, {UINT64_MAX / 2, UINT64_MAX, 49},
    };
    for (const auto& c : cases) EXPECT_EQ(progress_pct(c.done, c.total), c.pct) << c.done << "/" << c.total;
}

TEST(PullProgressFilter, EmitsOnPercentOrTakeChangeAndStartsAfreshPerPull) {
    TestApp t;
    {
        PullProgressEmitter e(t.handle());
        e.report_pull_progress({0, 1000, 0, 2});  // first report always goes out
        e.report_pull_progress({1, 1000, 0, 2});  // same pct, same takes
        e.report_pull_progress({5, 1000, 1, 2});  // same pct, take entered
        e.report_pull_progress({10, 1000, 1, 2});  // 1 %
        e.report_pull_progress({2000, 1000, 2, 2});  // beyond the total: 100 %, not clamped
    }
    // Five reports leave four events: 1 of 1000 bytes is still 0 % with no take entered, so it is
    // dropped. In the last one the percentage stops at 100 while bytesDone keeps the reported
    // 2000.
    EXPECT_THAT(payloads(t, "pull-progress"),
                ElementsAre(R"({"bytesDone":0,"bytesTotal":1000,"pct":0,"takesDone":0,"takesTotal":2})",
                            R"({"bytesDone":5,"bytesTotal":1000,"pct":0,"takesDone":1,"takesTotal":2})",
                            R"({"bytesDone":10,"bytesTotal":1000,"pct":1,"takesDone":1,"takesTotal":2})",
                            R"({"bytesDone":2000,"bytesTotal":1000,"pct":100,"takesDone":2,"takesTotal":2})"));
    t.shell->clear_events();
    // The same figures as the first emitter's last event go out again, which shows that the last
    // values sent belong to one emitter and are not shared between pulls.
    PullProgressEmitter next(t.handle());
    next.report_pull_progress({2000, 1000, 2, 2});
    EXPECT_EQ(payloads(t, "pull-progress").size(), 1u);

    t.shell->set_fail_emits(true);  // an event that cannot be emitted is dropped
    // A total of zero gives 100 %, the same as the report before, so it is the take count going
    // from 2 to 0 that can bring this report to the failing emit. The test asks just that the call
    // returns without throwing.
    next.report_pull_progress({0, 0, 0, 0});
}

TEST(PullCommand, EmptyDestinationStartsNothing) {
    TestApp t;
    auto out = call(t.handle(), "pull", {{"dest", ""}});
    ASSERT_TRUE(out.handled);
    ASSERT_TRUE(out.answered);
    EXPECT_FALSE(out.answer.ok);
    EXPECT_EQ(out.answer.error, "Pick a destination folder first.");
    EXPECT_TRUE(t.shell->events().empty());
}

TEST(PullCommand, UnreachableDeviceServiceAnswersItsTextAndEmitsNothing) {
    ::setenv("USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/usbmuxd", 1);
    TestApp t;
    // The environment belongs to the whole process, so the variable is removed straight after the
    // call, before an assertion can leave the test early and pass the dead address on to later
    // tests.
    auto out = call(t.handle(), "pull", {{"dest", " "}});  // one blank is a destination
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
    ASSERT_TRUE(out.answered);
    EXPECT_FALSE(out.answer.ok);
    EXPECT_EQ(out.answer.error, kServiceMissing);
    EXPECT_TRUE(t.shell->events().empty());
}

TEST(PullCommand, PullsFromTheSimulatedPhoneWithLogAndProgressEvents) {
    TempDir dir;
    fs::path take = dir.path / "container" / "Documents" / "Recordings" / "tkCCCCCCCCCCCCCCCCCCCCCC";
    fs::create_directories(take);
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before the simulator starts.
    std::ofstream(take / "cam.mp4") << std::string(3 * 1048576, 'c');
    std::ofstream(take / "meta.json") << "{}";
    PhoneSim sim(dir.path / "container");
    ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());

    TestApp t;
    const std::string library = (dir.path / "library").string();
    auto out = call(t.handle(), "pull", {{"dest", library}});
    ASSERT_TRUE(out.answered);
    ASSERT_TRUE(out.answer.ok) << out.answer.error;
    // Success carries no result of its own; the counts are read from the log lines below.
    EXPECT_EQ(out.answer.value_json, "null");

    auto lines = t.shell->log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Destination: " + library);
    // The count is of files, not takes: one take with two files. Its 3145730 bytes are shown as
    // 3.0 MiB.
    EXPECT_EQ(lines.back(), "Finished — 2 pulled (3.0 MiB), 0 already present.");
    auto progress = payloads(t, "pull-progress");
    const std::uint64_t total = 3 * 1048576 + 2;
    // The start, the entered take and the end make three events, and the check also guards the
    // indexing below. The upper bound further down is 101 percentages, 0 to 100, plus one take
    // change.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front(), R"({"bytesDone":0,"bytesTotal":)" + std::to_string(total) +
                                    R"(,"pct":0,"takesDone":0,"takesTotal":1})");
    // takesDone rises when a take is entered, not when it is finished, so it is already 1 with no
    // byte copied.
    EXPECT_EQ(progress[1], R"({"bytesDone":0,"bytesTotal":)" + std::to_string(total) +
                               R"(,"pct":0,"takesDone":1,"takesTotal":1})");
    EXPECT_EQ(progress.back(), R"({"bytesDone":)" + std::to_string(total) + R"(,"bytesTotal":)" +
                                   std::to_string(total) + R"(,"pct":100,"takesDone":1,"takesTotal":1})");
    // One event per whole percent at most, plus the take change.
    EXPECT_LE(progress.size(), 102u);
    EXPECT_TRUE(fs::exists(dir.path / "library" / "Raw" / "tkCCCCCCCCCCCCCCCCCCCCCC" / "cam.mp4"));
}

TEST(PullCommand, FailedPullAnswersWithItsMessageOnly) {
    TempDir dir;
    fs::create_directories(dir.path / "container" / "Documents");
    PhoneSim sim(dir.path / "container", {"--fault", "no-device"});
    TestApp t;
    auto out = call(t.handle(), "pull", {{"dest", (dir.path / "library").string()}});
    ASSERT_TRUE(out.answered);
    EXPECT_FALSE(out.answer.ok);
    const std::string message = "no device found (idevice error -3) — is an iPhone connected and unlocked?";
    EXPECT_EQ(out.answer.error, message);
    // The log gets the same message as the answer, with a prefix that the answer must not have.
    EXPECT_EQ(t.shell->log_lines().back(), "ERROR: " + message);
    EXPECT_TRUE(payloads(t, "pull-progress").empty());
}

// Pulled takes are listed by when the phone recorded them, not by when they were pulled: take A
// (recorded later) is copied first, take B (recorded a year earlier) second.
TEST(PullCommand, PulledTakesListByThePhonesTimesNotThePullsTime) {
    TempDir dir;
    const fs::path rec = dir.path / "container" / "Documents" / "Recordings";
    const std::string A = "tkAAAAAAAAAAAAAAAAAAAAAA", B = "tkBBBBBBBBBBBBBBBBBBBBBB";
    const std::uint64_t a_ms = 1714979289123, b_ms = 1683443289456;  // 2024-05-06, 2023-05-07
    for (const auto& [id, ms] : {std::pair{A, a_ms}, std::pair{B, b_ms}}) {
        fs::create_directories(rec / id);
        std::ofstream(rec / id / "cam.mp4") << id;
        // The first entry is the access time, left alone; the second is the modification time,
        // split into seconds and nanoseconds: 1714979289123 becomes 1714979289 s and 123000000 ns.
        // It is set after the file is written, since writing would change it again.
        const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (rec / id / "cam.mp4").c_str(), times, 0), 0);
    }
    PhoneSim sim(dir.path / "container");
    ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());

    TestApp t;
    const std::string library = (dir.path / "library").string();
    auto pulled = call(t.handle(), "pull", {{"dest", library}});
    ASSERT_TRUE(pulled.answered && pulled.answer.ok) << pulled.answer.error;

    auto scanned = call(t.handle(), "scan_takes", {{"dest", library}});
    ASSERT_TRUE(scanned.answered && scanned.answer.ok) << scanned.answer.error;
    const auto list = scanned.value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].at("id"), A);
    // Compared to the millisecond, so a pull that kept whole seconds and lost the 123 would fail
    // here.
    EXPECT_EQ(list[0].at("createdAtMs"), a_ms);
    EXPECT_EQ(list[1].at("id"), B);
    EXPECT_EQ(list[1].at("createdAtMs"), b_ms);
}

// One pull at a time in the process, whatever the page believes: a second `pull` while one runs is
// refused at once, before the device service is probed, and the running pull goes on undisturbed.
TEST(PullCommand, ASecondPullWhileOneRunsIsRefusedAtOnce) {
    TempDir dir;
    const fs::path take = dir.path / "container" / "Documents" / "Recordings" / "tkDDDDDDDDDDDDDDDDDDDDDD";
    fs::create_directories(take);
    const std::string cam(4 * 1048576, 'd');
    std::ofstream(take / "cam.mp4") << cam;
    PhoneSim sim(dir.path / "container", {"--rate-mbps", "4"});  // about a second of copying
    ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());

    TestApp t;
    const std::string library = (dir.path / "library").string();
    // launch::async starts the pull on its own thread now; a deferred one would not run before
    // get(). If an assertion below ends the test early, the future's destructor still waits for
    // the pull before the app and simulator are destroyed.
    auto first = std::async(std::launch::async, [&] { return call(t.handle(), "pull", {{"dest", library}}); });
    auto copying = [&] {
        for (const auto& line : t.shell->log_lines()) {
            if (line.rfind("  pull  ", 0) == 0) return true;
        }
        return false;
    };
    // Waits up to about ten seconds (1000 times 10 ms) for the first copy line, so that the second
    // pull surely meets a running one.
    for (int i = 0; i < 1000 && !copying(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(copying());

    TestApp other;  // another page state that believes nothing runs
    auto second = call(other.handle(), "pull", {{"dest", (dir.path / "elsewhere").string()}});
    ASSERT_TRUE(second.answered);
    EXPECT_FALSE(second.answer.ok);
    EXPECT_EQ(second.answer.error, "A pull is already running — wait until it has finished, then pull again.");
    EXPECT_TRUE(other.shell->events().empty());
    // A wait of zero just polls: the first pull being unfinished shows that the refusal did not
    // wait for it.
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // still running

    auto done = first.get();
    ASSERT_TRUE(done.answered);
    ASSERT_TRUE(done.answer.ok) << done.answer.error;
    EXPECT_EQ(t.shell->log_lines().back(), "Finished — 1 pulled (4.0 MiB), 0 already present.");
    std::ifstream in(dir.path / "library" / "Raw" / "tkDDDDDDDDDDDDDDDDDDDDDD" / "cam.mp4", std::ios::binary);
    // Compared inside EXPECT_TRUE, so a mismatch does not print 4 MiB of content.
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == cam);
    EXPECT_FALSE(fs::exists(dir.path / "elsewhere"));

    // Once it has ended, the next pull runs.
    auto next = call(other.handle(), "pull", {{"dest", library}});
    // The app that was refused before now succeeds, so the refusal leaves nothing behind in it.
    ASSERT_TRUE(next.answered && next.answer.ok) << next.answer.error;
}
