/*
 * Carries out the phone pull as a job and keeps the page informed while it runs. pull_command
 * checks the folder and starts pull_job, which passes two callbacks to the pull: one for log lines
 * and one that feeds a PullProgressEmitter, which holds back reports that would not change the
 * percentage or the take count.
 */
#include "commands_pull.hpp"

#include <algorithm>
#include <memory>

#include "dispatcher.hpp"
#include "page_json.hpp"
#include "platform/device_service.hpp"
#ifdef TARSK_WITH_DEVICE
#include "pull.hpp"
#endif

namespace tarsk_app {

std::uint8_t progress_pct(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 100;
    const std::uint64_t m = std::min(done, total);
    // Up to 184467440737095516 the product fits in 64 bits. 1 of 3 gives 33; 150 of 120 is first
    // cut to 120 and gives 100.
    if (m <= UINT64_MAX / 100) return static_cast<std::uint8_t>(m * 100 / total);
    // Beyond 2^64 / 100 bytes the product would wrap; the ratio is taken in extended precision.
    if (m == total) return 100;
    // Here m is below total, yet rounding can still yield 100, as for 2^64 - 2 of 2^64 - 1 where
    // long double is no wider than double. The cap at 99 keeps 100 for m == total.
    long double pct = static_cast<long double>(m) * 100.0L / static_cast<long double>(total);
    return static_cast<std::uint8_t>(std::min<long double>(pct, 99.0L));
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
    // 10 and then 19 of 1000 bytes are both 1 percent, so the second is sent only if the take
    // count changed.
    if (pct == last_pct_ && report.takes_done == last_takes_done_) return;
    last_pct_ = pct;
    last_takes_done_ = report.takes_done;
    app_.emit("pull-progress", pull_progress_json(report, pct));
}

tessolvane_core::Status<std::string> pull_job(const AppHandle& app, const std::string& dest) {
    using tessolvane_core::err;
#ifndef TARSK_WITH_DEVICE
    if (tessolvane_core::platform::device_service_missing()) {
        return err(tessolvane_core::platform::device_service_missing_text());
    }
    // A build without the phone module (the Windows build until it has the device library).
    return err(std::string("The phone pull is not part of this build."));
#else
    namespace pull = tessolvane_core::pull;
    if (pull::PullSlot::taken()) return err(std::string(pull::PULL_RUNNING_TEXT));
    if (tessolvane_core::platform::device_service_missing()) {
        return err(tessolvane_core::platform::device_service_missing_text());
    }
    // Shared, so that copies of the callback work on the same last-sent values.
    auto emitter = std::make_shared<PullProgressEmitter>(app);
    tessolvane_core::PullProgressFn progress = [emitter](const tessolvane_core::PullProgressReport& r) {
        emitter->report_pull_progress(r);
    };
    auto pulled = pull::pull_from_phone(dest, app.log_fn(), progress);
    if (!pulled) return err(pulled.error().message);
    return {};
#endif
}

Answer pull_command(const AppHandle& app, const std::vector<std::string>& args, JobRunner& jobs) {
    const std::string& dest = args.at(0);
    if (dest.empty()) return fail(PICK_DESTINATION_TEXT);
    auto result = jobs.run<tessolvane_core::Status<std::string>>([app, dest] { return pull_job(app, dest); });
    // Two layers can fail: the job itself, then the pull it ran.
    if (!result) return fail(std::move(result).error());
    if (!result.value()) return fail(result.value().error());
    return ok_null();
}

}  // namespace tarsk_app
