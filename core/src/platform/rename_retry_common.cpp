#include "platform/rename_retry.hpp"

#include <algorithm>
#include <thread>

namespace tessolvane_core::platform {

RetryClock system_retry_clock() {
    return {[] { return std::chrono::steady_clock::now(); }, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

bool is_transient_rename_error(unsigned long code) {
    constexpr unsigned long kAccessDenied = 5;
    constexpr unsigned long kSharingViolation = 32;
    return code == kAccessDenied || code == kSharingViolation;
}

unsigned long retry_transient(const std::function<unsigned long()>& attempt, const RetryPolicy& policy,
                              const RetryClock& clock) {
    const auto deadline = clock.now() + policy.budget;
    auto wait = policy.first_wait;
    for (;;) {
        const unsigned long code = attempt();
        if (code == 0 || !is_transient_rename_error(code)) return code;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
        if (left <= std::chrono::milliseconds::zero()) return code;
        clock.sleep(std::min(wait, left));
        wait = std::min(wait * 2, policy.longest_wait);
    }
}

}  // namespace tessolvane_core::platform
