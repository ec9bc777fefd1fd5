// When the window reloads the page, makes a new web view or gives up, on a clock of the test's.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "webview2/recovery_policy.hpp"

namespace {

using namespace tarsk_shell;
using namespace std::chrono_literals;
using Action = RecoveryPolicy::Action;
using Failure = ProcessFailure;

// One event of a scenario: at `at` seconds, a failure report (or a message from the page, when
// `message`), and the action expected for a report.
struct Step {
    int at;
    Failure failure;
    Action expected;
    bool message = false;
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    friend void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }
};

class RecoveryPolicyScenario : public ::testing::TestWithParam<Scenario> {};

constexpr auto U = Failure::PageUnresponsive;

TEST_P(RecoveryPolicyScenario, ActsAsExpected) {
    std::chrono::steady_clock::time_point now{};
    RecoveryPolicy policy([&] { return now; });
    for (const Step& step : GetParam().steps) {
        now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(step.at);
        if (step.message) {
            policy.on_page_message();
            continue;
        }
        EXPECT_EQ(policy.on_failure(step.failure), step.expected) << "at " << step.at << " s";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RecoveryPolicyScenario,
    ::testing::Values(
        // Reports every 5 s: a reload once they have come for 30 s, then a new spell.
        Scenario{"HungFor30Seconds",
                 {{0, U, Action::Wait}, {5, U, Action::Wait}, {10, U, Action::Wait}, {15, U, Action::Wait},
                  {20, U, Action::Wait}, {25, U, Action::Wait}, {30, U, Action::Reload}, {35, U, Action::Wait},
                  {60, U, Action::Wait}, {65, U, Action::Reload}}},
        // A message from the page ends the spell.
        Scenario{"MessageInBetween",
                 {{0, U, Action::Wait}, {25, U, Action::Wait}, {27, U, Action::Nothing, true}, {30, U, Action::Wait},
                  {55, U, Action::Wait}, {60, U, Action::Reload}}},
        // Reports far apart are separate spells: nothing was hung for 30 s.
        Scenario{"ReportsFarApart",
                 {{0, U, Action::Wait}, {31, U, Action::Wait}, {62, U, Action::Wait}, {93, U, Action::Wait},
                  {120, U, Action::Wait}, {150, U, Action::Reload}}},
        // A page process that went away is reloaded at once; three times within 10 minutes, then no more.
        Scenario{"ReloadsAreCapped",
                 {{0, Failure::PageExited, Action::Reload}, {60, Failure::PageExited, Action::Reload},
                  {120, Failure::PageExited, Action::Reload}, {180, Failure::PageExited, Action::GiveUp},
                  {181, Failure::BrowserExited, Action::Nothing}, {182, U, Action::Nothing}}},
        // Hang reloads count against the same cap.
        Scenario{"HangReloadsCountToo",
                 {{0, Failure::PageExited, Action::Reload}, {10, Failure::PageExited, Action::Reload},
                  {20, U, Action::Wait}, {50, U, Action::Reload}, {60, U, Action::Wait}, {90, U, Action::GiveUp}}},
        // Reloads older than 10 minutes no longer count.
        Scenario{"OldReloadsExpire",
                 {{0, Failure::PageExited, Action::Reload}, {240, Failure::PageExited, Action::Reload},
                  {480, Failure::PageExited, Action::Reload}, {600, Failure::PageExited, Action::Reload},
                  {700, Failure::PageExited, Action::GiveUp}}},
        // New web views are capped on their own.
        Scenario{"RecreationsAreCapped",
                 {{0, Failure::BrowserExited, Action::RecreateView}, {1, Failure::PageExited, Action::Reload},
                  {2, Failure::BrowserExited, Action::RecreateView}, {3, Failure::BrowserExited, Action::RecreateView},
                  {4, Failure::BrowserExited, Action::GiveUp}}},
        // The runtime restarts its other helpers itself.
        Scenario{"OtherProcesses", {{0, Failure::Other, Action::Nothing}, {1, Failure::Other, Action::Nothing}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecoveryPolicy, SaysWhyItGaveUp) {
    std::chrono::steady_clock::time_point now{};
    RecoveryPolicy pages([&] { return now; });
    EXPECT_EQ(pages.give_up_reason(), "");
    for (int i = 0; i < 4; ++i) pages.on_failure(Failure::PageExited);
    EXPECT_EQ(pages.give_up_reason(), "the page failed again after 3 reloads within 10 minutes");
    RecoveryPolicy views([&] { return now; });
    for (int i = 0; i < 4; ++i) views.on_failure(Failure::BrowserExited);
    EXPECT_EQ(views.give_up_reason(), "the web view's browser process exited again after 3 restarts within 10 minutes");
}

}  // namespace
