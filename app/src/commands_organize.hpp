// The organize command.
#pragma once

#include <string>
#include <vector>

#include "app_handle.hpp"
#include "organize.hpp"
#include "shell_port.hpp"
#include "task_runner.hpp"

namespace tarsk_app {

// args: {dest}. Answers the summary as JSON, or an error text when nobody is signed in or the job
// fails.
Answer organize_command(const AppHandle& app, const std::vector<std::string>& args, JobRunner& jobs);

// {"moved":…,"skipped":…,"failed":…}
std::string organize_summary_json(const tessolvane_core::organize::OrganizeSummary& summary);

}  // namespace tarsk_app
