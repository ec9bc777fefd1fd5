// The page's `pull` command: the phone pull as one blocking job, its lines as "log" events and its
// progress as "pull-progress" events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app_handle.hpp"
#include "common.hpp"
#include "shell_port.hpp"
#include "task_runner.hpp"

namespace tarsk_app {

inline constexpr const char* PICK_DESTINATION_TEXT = "Pick a destination folder first.";

// Whole percent of bytes done over bytes total: 100 when the total is 0, else
// min(done, total) * 100 / total, truncated.
std::uint8_t progress_pct(std::uint64_t done, std::uint64_t total);

// The "pull-progress" payload of one report.
std::string pull_progress_json(const tessolvane_core::PullProgressReport& report, std::uint8_t pct);

// The progress callback's state of one pull job: emits an event when the whole percentage or the
// number of entered takes changes (so the first report always goes out).
class PullProgressEmitter {
public:
    explicit PullProgressEmitter(AppHandle app) : app_(std::move(app)) {}
    void report_pull_progress(const tessolvane_core::PullProgressReport& report);

private:
    std::uint8_t last_pct_ = 255;
    std::uint64_t last_takes_done_ = UINT64_MAX;
    AppHandle app_;
};

// The blocking job: nothing on success, else the text for the page. A pull while another one
// of this process runs is refused at once, before the device service is probed.
tessolvane_core::Status<std::string> pull_job(const AppHandle& app, const std::string& dest);

// args: {dest}
Answer pull_command(const AppHandle& app, const std::vector<std::string>& args, JobRunner& jobs);

}  // namespace tarsk_app
