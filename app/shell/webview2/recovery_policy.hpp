// When the window recovers from a failed web view process, and when it stops trying.
//
// - A page whose process went away is reloaded at once.
// - A page that does not respond is left alone at first: the web view reports "unresponsive" every
//   few seconds while the page's process is busy (a loaded machine is enough), and a reload drops
//   the answer of every command the page is waiting for. It is reloaded only once the reports have
//   kept coming for `unresponsive_for` with no message from the page in between; a gap longer
//   than `report_gap` between two reports, or a message from the page, ends the spell.
// - An exited browser process needs a new web view.
// - Reloads and new web views are bounded: beyond `reloads` (or `recreations`) within `period`
//   the window gives up and says so.
// The clock is the caller's, so the bounds can be tested without waiting for them.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace tarsk_shell {

// What failed, as the web view reports it.
enum class ProcessFailure { PageExited, PageUnresponsive, BrowserExited, Other };

class RecoveryPolicy {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    struct Limits {
        std::chrono::steady_clock::duration unresponsive_for = std::chrono::seconds(30);
        std::chrono::steady_clock::duration report_gap = std::chrono::seconds(30);
        int reloads = 3;
        int recreations = 3;
        std::chrono::steady_clock::duration period = std::chrono::minutes(10);
    };
    enum class Action { Nothing, Wait, Reload, RecreateView, GiveUp };

    explicit RecoveryPolicy(Clock now = &std::chrono::steady_clock::now) : RecoveryPolicy(std::move(now), Limits{}) {}
    RecoveryPolicy(Clock now, Limits limits) : now_(std::move(now)), limits_(limits) {}

    // What to do about a failure now. After GiveUp, Nothing.
    Action on_failure(ProcessFailure failure);
    // The page sent a message: it responds.
    void on_page_message() { unresponsive_since_.reset(); }
    // Why the window gave up (the cause part of the window's text); empty before.
    const std::string& give_up_reason() const { return reason_; }

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    // Records one more recovery in `done` unless `limit` were exceeded within the period.
    bool take(std::deque<TimePoint>& done, int limit, TimePoint now);
    Action give_up(std::string reason);

    Clock now_;
    Limits limits_;
    std::optional<TimePoint> unresponsive_since_;
    TimePoint last_report_{};
    std::deque<TimePoint> reloads_, recreations_;
    std::string reason_;
};

}  // namespace tarsk_shell
