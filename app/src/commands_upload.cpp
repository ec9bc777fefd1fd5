/*
 * Runs the page's uploads of one local take or of all of them and reports their course as page
 * events. Both upload commands check the sign-in, scan the folder, clear the shared cancel flag
 * and hand one job to the JobRunner, with callbacks that emit events while it runs. The generation
 * copied with the session goes into the job's refreshes and into the answer, so neither can alter
 * a later sign-in.
 */
#include "commands_upload.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "commands_session.hpp"
#include "dispatcher.hpp"
#include "page_json.hpp"
#include "page_path.hpp"
#include "commands_pull.hpp"
#include "takes_local.hpp"

namespace tarsk_app {

namespace core = tessolvane_core;
using core::upload::UploadSummary;

void emit_now_uploading(const AppHandle& app, const std::string& take_id) {
    app.emit("now-uploading", json_string(take_id));
}

void emit_kind_uploaded(const AppHandle& app, const std::string& take_id, const std::string& kind) {
    PageJson payload;
    payload["takeId"] = take_id;
    payload["kind"] = kind;
    app.emit("kind-uploaded", page_json(payload));
}

core::UploadProgressFn upload_progress_callback(const AppHandle& app) {
    struct State {
        AppHandle app;
        // 255 stands for "nothing emitted yet", so a first report of 0 percent still differs and
        // goes out.
        std::atomic<std::uint8_t> last_pct{255};
    };
    // Held by shared_ptr because std::function needs a copyable callable and an atomic is not
    // copyable; copies of the callback thus share one last percentage.
    auto state = std::make_shared<State>();
    state->app = app;
    return std::make_shared<const std::function<void(std::uint64_t, std::uint64_t)>>(
        [state](std::uint64_t done, std::uint64_t total) {
            const std::uint8_t pct = progress_pct(done, total);
            // Storing and comparing are one atomic step, so of two threads that report the same
            // new percentage one emits. Reports of 41, 41, 42 give two events.
            if (state->last_pct.exchange(pct) == pct) return;
            PageJson payload;
            payload["bytesDone"] = done;
            payload["bytesTotal"] = total;
            payload["pct"] = pct;
            state->app.emit("upload-progress", page_json(payload));
        });
}

std::string upload_summary_json(const UploadSummary& summary) {
    PageJson v;
    v["ok"] = summary.ok;
    v["fail"] = summary.fail;
    return page_json(v);
}

namespace {

// A finished job answers ok even when the summary counts failed uploads; the failure text is for a
// job or sign-in that failed as a whole.
Answer answer_summary(const AppHandle& app, core::Result<core::AuthedResult<UploadSummary>, std::string> job,
                      std::uint64_t generation) {
    auto mapped = finish_authed_job(app, std::move(job), generation);
    if (!mapped) return fail(std::move(mapped).error());
    return ok_json(upload_summary_json(mapped.value()));
}

}  // namespace

Answer upload_take_command(const AppHandle& app, const std::vector<std::string>& args, JobRunner& jobs) {
    const std::string& dest = args.at(0);
    const std::string& take_id = args.at(1);
    auto copy = current_session(app, "upload");
    if (!copy) return fail(std::move(copy).error());

    auto takes = core::takes_local::scan_local_takes(path_from_page(dest));
    // The folder is scanned afresh for each call, so an id the page still shows may be gone by
    // now; the first match is taken.
    auto found = std::find_if(takes.begin(), takes.end(), [&](const auto& t) { return t.take_id == take_id; });
    if (found == takes.end()) return fail(fmt::format("Local take {} not found.", take_id));

    // An earlier cancel_upload leaves the flag set, so without this the new job would start
    // already cancelled.
    app.state->cancel.set(false);
    auto progress = upload_progress_callback(app);
    const std::uint64_t generation = copy.value().generation;
    auto job = jobs.run<core::AuthedResult<UploadSummary>>(
        [app, take_id, session = copy.value().session, take = *found, progress, cancel = app.state->cancel,
         generation] {
            const core::KindUploadedForTakeFn on_kind = [app, take_id](const std::string& kind) {
                emit_kind_uploaded(app, take_id, kind);
            };
            return core::upload::upload_one_take(session, take, app.log_fn(), on_kind, progress, cancel,
                                                 job_authed_deps(app, generation));
        });
    return answer_summary(app, std::move(job), generation);
}

Answer upload_all_command(const AppHandle& app, const std::vector<std::string>& args, JobRunner& jobs) {
    const std::string& dest = args.at(0);
    auto copy = current_session(app, "upload");
    if (!copy) return fail(std::move(copy).error());

    auto takes = core::takes_local::scan_local_takes(path_from_page(dest));
    // An empty folder is answered as a failure, not as a summary of zeros, and no job is started.
    if (takes.empty()) return fail("No local takes to upload.");

    app.state->cancel.set(false);
    auto progress = upload_progress_callback(app);
    const std::uint64_t generation = copy.value().generation;
    auto job = jobs.run<core::AuthedResult<UploadSummary>>(
        [app, session = copy.value().session, takes = std::move(takes), progress, cancel = app.state->cancel,
         generation] {
            const core::NowUploadingFn now = [app](const std::string& id) { emit_now_uploading(app, id); };
            const core::KindUploadedFn on_kind = [app](const std::string& id, const std::string& kind) {
                emit_kind_uploaded(app, id, kind);
            };
            return core::upload::upload_all_takes(session, takes, app.log_fn(), now, on_kind, progress, cancel,
                                                  job_authed_deps(app, generation));
        });
    return answer_summary(app, std::move(job), generation);
}

// Sets the flag and answers at once without waiting; the running upload still gives its own answer
// from its task.
Answer cancel_upload_command(const AppHandle& app, const std::vector<std::string>&) {
    app.state->cancel.set(true);
    app.log_ui("Cancelling upload…");
    return ok_null();
}

}  // namespace tarsk_app
