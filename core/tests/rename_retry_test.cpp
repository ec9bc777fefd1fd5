// The retry of renames refused by another program's handle, followed on a fake clock: the waits
// it makes, when it gives up, and which errors it does not wait for. (The folder rename that a
// scanner's open handle on a child refuses on Windows cannot be made under wine; this is where
// its handling is shown.)
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rename_retry.hpp"

using namespace std::chrono_literals;
using tessolvane_core::platform::RefusedFolders;
using tessolvane_core::platform::retry_rename;
using tessolvane_core::platform::retry_transient;
using tessolvane_core::platform::RetryClock;
using tessolvane_core::platform::RetryPolicy;

namespace {

constexpr unsigned long kAccessDenied = 5;
constexpr unsigned long kSharingViolation = 32;
constexpr unsigned long kAlreadyExists = 183;

// A clock that moves only when the policy waits (plus `per_try` for each attempt).
struct FakeClock {
    std::chrono::steady_clock::time_point t{};
    std::vector<std::chrono::milliseconds> waits;
    RetryClock clock() {
        return {[this] { return t; }, [this](std::chrono::milliseconds d) {
                    waits.push_back(d);
                    t += d;
                }};
    }
};

// Attempts that give the listed results in turn, then succeed; each attempt takes `per_try`.
struct Script {
    std::vector<unsigned long> results;
    FakeClock& fake;
    std::chrono::milliseconds per_try{0};
    std::size_t calls = 0;
    unsigned long operator()() {
        fake.t += per_try;
        return calls < results.size() ? results[calls++] : (++calls, 0ul);
    }
};

}  // namespace

TEST(RenameRetry, TransientRefusalsAreWaitedOutWithGrowingWaits) {
    struct Case {
        const char* what;
        std::vector<unsigned long> results;
        unsigned long expected;
        std::size_t calls;
        std::vector<std::chrono::milliseconds> waits;
    };
    const std::vector<Case> cases = {
        {"at once", {}, 0, 1, {}},
        {"a folder with an open child, then free", {kAccessDenied, kAccessDenied, kAccessDenied}, 0, 4, {20ms, 40ms, 80ms}},
        {"a file opened without delete sharing, then free", {kSharingViolation, kAccessDenied}, 0, 3, {20ms, 40ms}},
        {"an existing target is no reason to wait", {kAlreadyExists}, kAlreadyExists, 1, {}},
        {"a lasting refusal after a passing one", {kSharingViolation, kAlreadyExists}, kAlreadyExists, 2, {20ms}},
    };
    for (const auto& c : cases) {
        FakeClock fake;
        Script script{c.results, fake};
        EXPECT_EQ(retry_transient(std::ref(script), RetryPolicy{}, fake.clock()), c.expected) << c.what;
        EXPECT_EQ(script.calls, c.calls) << c.what;
        EXPECT_EQ(fake.waits, c.waits) << c.what;
    }
}

TEST(RenameRetry, GivesUpWithTheLastErrorOnceTheBudgetIsSpent) {
    FakeClock fake;
    const auto start = fake.t;
    Script script{std::vector<unsigned long>(1000, kAccessDenied), fake, 5ms};
    EXPECT_EQ(retry_transient(std::ref(script), RetryPolicy{}, fake.clock()), kAccessDenied);
    // 20, 40, ... doubled up to 500 ms; the last wait ends at the budget, and one more try follows.
    ASSERT_GE(fake.waits.size(), 7u);
    EXPECT_EQ(std::vector(fake.waits.begin(), fake.waits.begin() + 7),
              (std::vector<std::chrono::milliseconds>{20ms, 40ms, 80ms, 160ms, 320ms, 500ms, 500ms}));
    for (auto w : fake.waits) EXPECT_LE(w, 500ms);
    EXPECT_GE(fake.t - start, 3000ms);
    EXPECT_LE(fake.t - start, 3000ms + 5ms);  // the budget, then the one last try
    EXPECT_EQ(script.calls, fake.waits.size() + 1);

    // A custom budget is kept too.
    FakeClock quick;
    Script again{std::vector<unsigned long>(1000, kSharingViolation), quick};
    EXPECT_EQ(retry_transient(std::ref(again), RetryPolicy{100ms, 10ms, 40ms}, quick.clock()), kSharingViolation);
    EXPECT_EQ(quick.waits, (std::vector<std::chrono::milliseconds>{10ms, 20ms, 40ms, 30ms}));
}

// A folder the user may not write refuses every move for good: the run spends one budget on it,
// then tries each later move between the same folders once. A sharing violation there is still
// waited out, and a success gives the folders their waits back; other folders keep theirs.
TEST(RenameRetry, ALastingAccessDeniedCostsOneBudgetPerFolderPairInARun) {
    namespace fs = std::filesystem;
    const fs::path raw = fs::path("lib") / "Raw" / "tkA";
    const fs::path shoot = fs::path("lib") / "Takes" / "Shoot";
    auto file = [](const fs::path& dir, int i) { return dir / ("cam" + std::to_string(i) + ".mp4"); };
    FakeClock fake;
    RefusedFolders refused;
    Script denied{std::vector<unsigned long>(100000, kAccessDenied), fake, 5ms};
    const auto start = fake.t;
    EXPECT_EQ(retry_rename(file(raw, 0), file(shoot, 0), std::ref(denied), &refused, RetryPolicy{}, fake.clock()),
              kAccessDenied);
    const std::size_t budget_tries = denied.calls;
    EXPECT_GT(budget_tries, 1u);
    for (int i = 1; i < 200; ++i) {
        EXPECT_EQ(retry_rename(file(raw, i), file(shoot, i), std::ref(denied), &refused, RetryPolicy{}, fake.clock()),
                  kAccessDenied);
    }
    EXPECT_EQ(denied.calls, budget_tries + 199);
    EXPECT_LE(fake.t - start, 3000ms + 200 * 5ms);  // one budget and its last try, then 199 single tries

    // A passing sharing violation between the same folders is waited out as ever.
    fake.waits.clear();
    Script busy{{kSharingViolation, kSharingViolation}, fake};
    EXPECT_EQ(retry_rename(file(raw, 200), file(shoot, 200), std::ref(busy), &refused, RetryPolicy{}, fake.clock()), 0u);
    EXPECT_EQ(busy.calls, 3u);
    EXPECT_EQ(fake.waits, (std::vector<std::chrono::milliseconds>{20ms, 40ms}));

    // That success gave the folders their waits back for an access refusal too.
    fake.waits.clear();
    Script held{{kAccessDenied}, fake};
    EXPECT_EQ(retry_rename(file(raw, 201), file(shoot, 201), std::ref(held), &refused, RetryPolicy{}, fake.clock()), 0u);
    EXPECT_EQ(fake.waits, (std::vector<std::chrono::milliseconds>{20ms}));

    // Other folders are not judged by this pair: a refusal into another folder gets its waits.
    ASSERT_EQ(retry_rename(file(raw, 202), file(shoot, 202), std::ref(denied), &refused, RetryPolicy{}, fake.clock()),
              kAccessDenied);
    fake.waits.clear();
    Script elsewhere{{kAccessDenied, kAccessDenied}, fake};
    EXPECT_EQ(retry_rename(file(raw, 203), file(fs::path("lib") / "Takes" / "Other", 203), std::ref(elsewhere), &refused,
                           RetryPolicy{}, fake.clock()),
              0u);
    EXPECT_EQ(fake.waits, (std::vector<std::chrono::milliseconds>{20ms, 40ms}));
}
