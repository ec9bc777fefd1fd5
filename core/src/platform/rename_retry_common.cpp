#include "platform/rename_retry.hpp"

#include <algorithm>
#include <thread>

namespace tessolvane_core::platform {

RetryClock system_retry_clock() {
    return {[] { return std::chrono::steady_clock::now(); }, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

namespace {

constexpr unsigned long kAccessDenied = 5;
constexpr unsigned long kSharingViolation = 32;

bool is_sharing_violation(unsigned long code) { return code == kSharingViolation; }

// Calls `attempt` until it succeeds, fails with an error `transient` does not accept, or the
// policy's time is spent; returns the last attempt's result.
unsigned long retry_while(const std::function<unsigned long()>& attempt, bool (*transient)(unsigned long),
                          const RetryPolicy& policy, const RetryClock& clock) {
    const auto deadline = clock.now() + policy.budget;
    auto wait = policy.first_wait;
    for (;;) {
        const unsigned long code = attempt();
        if (code == 0 || !transient(code)) return code;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
        if (left <= std::chrono::milliseconds::zero()) return code;
        clock.sleep(std::min(wait, left));
        wait = std::min(wait * 2, policy.longest_wait);
    }
}

}  // namespace

bool is_transient_rename_error(unsigned long code) { return code == kAccessDenied || code == kSharingViolation; }

unsigned long retry_transient(const std::function<unsigned long()>& attempt, const RetryPolicy& policy,
                              const RetryClock& clock) {
    return retry_while(attempt, is_transient_rename_error, policy, clock);
}

unsigned long retry_rename(const std::filesystem::path& from, const std::filesystem::path& to,
                           const std::function<unsigned long()>& attempt, RefusedFolders* refused,
                           const RetryPolicy& policy, const RetryClock& clock) {
    if (!refused) return retry_transient(attempt, policy, clock);
    const auto from_dir = from.parent_path();
    const auto to_dir = to.parent_path();
    // Between folders already refused for good only a sharing violation, which another program's
    // handle makes for a moment, is waited out.
    const bool lasting = refused->contains(from_dir, to_dir);
    const unsigned long code =
        retry_while(attempt, lasting ? is_sharing_violation : is_transient_rename_error, policy, clock);
    if (code == kAccessDenied) refused->add(from_dir, to_dir);
    if (code == 0) refused->remove(from_dir, to_dir);
    return code;
}

}  // namespace tessolvane_core::platform
