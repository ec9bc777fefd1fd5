// The upload commands: upload_take, upload_all and cancel_upload, and the callbacks that turn the
// core's upload reports into the page's events.
#pragma once

#include <string>
#include <vector>

#include "app_handle.hpp"
#include "common.hpp"
#include "shell_port.hpp"
#include "task_runner.hpp"
#include "upload.hpp"

namespace tarsk_app {

Answer upload_take_command(const AppHandle& app, const std::vector<std::string>& args, JobRunner& jobs);
Answer upload_all_command(const AppHandle& app, const std::vector<std::string>& args, JobRunner& jobs);
Answer cancel_upload_command(const AppHandle& app, const std::vector<std::string>& args);

// "now-uploading" with the take id as a JSON string.
void emit_now_uploading(const AppHandle& app, const std::string& take_id);
// "kind-uploaded" with {takeId, kind}.
void emit_kind_uploaded(const AppHandle& app, const std::string& take_id, const std::string& kind);

// One per upload command: emits "upload-progress" {bytesDone, bytesTotal, pct} whenever the whole
// percentage differs from the last one emitted (none emitted yet at the start). Safe to call from
// any thread.
tessolvane_core::UploadProgressFn upload_progress_callback(const AppHandle& app);

// {"ok":…,"fail":…}
std::string upload_summary_json(const tessolvane_core::upload::UploadSummary& summary);

}  // namespace tarsk_app
