/*
 * Decides how to answer each failed process from the times of earlier ones. Reports of a hung page
 * build up a spell, and once it is long enough they take the same path as a page that exited.
 * Reloads and new views each have their own list of times, and a full list ends in a final
 * refusal.
 */
#include "webview2/recovery_policy.hpp"

#include <fmt/format.h>

namespace tarsk_shell {

namespace {

std::string minutes_text(std::chrono::steady_clock::duration d) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count();
    return fmt::format("{} minute{}", minutes, minutes == 1 ? "" : "s");
}

}  // namespace

// Times are added in order, so expired ones are at the front. With 3 per 10 minutes and entries at
// 0, 240 and 480 s, a call at 600 s drops the first and succeeds.
bool RecoveryPolicy::take(std::deque<TimePoint>& done, int limit, TimePoint now) {
    while (!done.empty() && now - done.front() >= limits_.period) done.pop_front();
    if (static_cast<int>(done.size()) >= limit) return false;
    done.push_back(now);
    return true;
}

RecoveryPolicy::Action RecoveryPolicy::give_up(std::string reason) {
    reason_ = std::move(reason);
    return Action::GiveUp;
}

RecoveryPolicy::Action RecoveryPolicy::on_failure(ProcessFailure failure) {
    // A non-empty reason doubles as the mark of having given up, and nothing here clears it.
    if (!reason_.empty()) return Action::Nothing;
    const TimePoint now = now_();
    switch (failure) {
    case ProcessFailure::PageUnresponsive:
        if (!unresponsive_since_ || now - last_report_ > limits_.report_gap) unresponsive_since_ = now;
        last_report_ = now;
        if (now - *unresponsive_since_ < limits_.unresponsive_for) return Action::Wait;
        [[fallthrough]];  // hung for long enough: reloaded like a page that went away
    case ProcessFailure::PageExited:
        unresponsive_since_.reset();
        if (!take(reloads_, limits_.reloads, now)) {
            return give_up(fmt::format("the page failed again after {} reloads within {}", limits_.reloads,
                                       minutes_text(limits_.period)));
        }
        return Action::Reload;
    case ProcessFailure::BrowserExited:
        unresponsive_since_.reset();
        if (!take(recreations_, limits_.recreations, now)) {
            return give_up(fmt::format("the web view's browser process exited again after {} restarts within {}",
                                       limits_.recreations, minutes_text(limits_.period)));
        }
        return Action::RecreateView;
    case ProcessFailure::Other:
        return Action::Nothing;
    }
    return Action::Nothing;
}

}  // namespace tarsk_shell
