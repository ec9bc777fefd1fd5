// The Windows `pull` command: first the probe of the Apple Mobile Device Service at
// 127.0.0.1:27015 (nothing sent), then the pull through the device library, which connects to
// the same address. The phone simulator answers there as that service; the fixed port is shared
// machine-wide, so these tests run one at a time.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "commands_pull.hpp"
#include "dispatcher.hpp"
#include "loopback_listener.hpp"
#include "memory_shell.hpp"
#include "phonesim_fixture.hpp"

namespace fs = std::filesystem;
using tarsk_test::call;
using tarsk_test::PhoneSim;
using tarsk_test::TestApp;

namespace {

class PullCommandOnWindows : public ::testing::Test {
protected:
    void SetUp() override {
        tarsk_test::unset_env("USBMUXD_SOCKET_ADDRESS");
        base = PhoneSim::make_private_dir();
        fs::create_directories(base / "container" / "Documents" / "Recordings" / kTake);
        std::ofstream(base / "container" / "Documents" / "Recordings" / kTake / "cam.mp4") << "frames";
    }
    void TearDown() override { fs::remove_all(base); }
    std::string library() const { return (base / "library").string(); }

    static constexpr const char* kTake = "tkCCCCCCCCCCCCCCCCCCCCCC";
    fs::path base;
};

}  // namespace

TEST_F(PullCommandOnWindows, NoServiceAt27015AnswersTheServiceTextAndPullsNothing) {
    TestApp t;
    auto out = call(t.handle(), "pull", {{"dest", library()}});
    ASSERT_TRUE(out.answered);
    EXPECT_FALSE(out.answer.ok);
    EXPECT_EQ(out.answer.error,
              "Apple Mobile Device Service not found — install Apple Devices from the Microsoft Store and launch it "
              "once, then retry.");
    EXPECT_TRUE(t.shell->events().empty());
    EXPECT_FALSE(fs::exists(base / "library"));
}

TEST_F(PullCommandOnWindows, TheServiceAt27015IsProbedThenPulledFrom) {
    PhoneSim sim(base / "container", {}, PhoneSim::Transport::DeviceServicePort);
    ASSERT_EQ(PhoneSim::attached_udid(), sim.udid());
    TestApp t;
    auto out = call(t.handle(), "pull", {{"dest", library()}});
    ASSERT_TRUE(out.answered);
    ASSERT_TRUE(out.answer.ok) << out.answer.error;
    auto lines = t.shell->log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Finished — 1 pulled (6 B), 0 already present.");
    std::ifstream in(base / "library" / "Raw" / kTake / "cam.mp4", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "frames");
}
