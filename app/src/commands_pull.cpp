#include "commands_pull.hpp"

#include <algorithm>
#include <memory>

#include "dispatcher.hpp"
#include "page_json.hpp"
#include "platform/device_service.hpp"
#include "pull.hpp"

namespace tarsk_app {

std::uint8_t progress_pct(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 100;
    // min(done, total) * 100 can exceed 64 bits for totals above 2^64 / 100; compute it in 128.
    unsigned __int128 scaled = static_cast<unsigned __int128>(std::min(done, total)) * 100u;
    return static_cast<std::uint8_t>(scaled / total);
}

std::string pull_progress_json(const tessolvane_core::PullProgressReport& r, std::uint8_t pct) {
    PageJson v = PageJson::object();
    v["bytesDone"] = r.bytes_done;
    v["bytesTotal"] = r.bytes_total;
    v["pct"] = pct;
    v["takesDone"] = r.takes_done;
    v["takesTotal"] = r.takes_total;
    return page_json(v);
}

void PullProgressEmitter::report_pull_progress(const tessolvane_core::PullProgressReport& report) {
    std::uint8_t pct = progress_pct(report.bytes_done, report.bytes_total);
    if (pct == last_pct_ && report.takes_done == last_takes_done_) return;
    last_pct_ = pct;
    last_takes_done_ = report.takes_done;
    app_.emit("pull-progress", pull_progress_json(report, pct));
}

std::optional<std::string> pull_job(const AppHandle& app, const std::string& dest) {
    if (tessolvane_core::pull::device_service_missing()) {
        return tessolvane_core::platform::device_service_missing_text();
    }
    auto emitter = std::make_shared<PullProgressEmitter>(app);
    tessolvane_core::PullProgressFn progress = [emitter](const tessolvane_core::PullProgressReport& r) {
        emitter->report_pull_progress(r);
    };
    auto pulled = tessolvane_core::pull::pull_from_phone(dest, app.log_fn(), progress);
    if (!pulled) return pulled.error().message;
    return std::nullopt;
}

Answer pull_command(const AppHandle& app, const std::vector<std::string>& args, JobRunner& jobs) {
    const std::string& dest = args.at(0);
    if (dest.empty()) return fail(PICK_DESTINATION_TEXT);
    auto result = jobs.run<std::optional<std::string>>([app, dest] { return pull_job(app, dest); });
    if (!result) return fail(std::move(result).error());
    if (result.value()) return fail(*result.value());
    return ok_null();
}

}  // namespace tarsk_app
