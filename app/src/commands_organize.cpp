/*
 * Runs the organize job for the signed-in user and answers with its counts as JSON. The command
 * copies the session, runs organize_takes over the folder in a job, and lets finish_authed_job
 * settle the outcome before anything is answered.
 */
#include "commands_organize.hpp"

#include "commands_session.hpp"
#include "dispatcher.hpp"
#include "page_json.hpp"
#include "page_path.hpp"

namespace tarsk_app {

namespace core = tessolvane_core;
using core::organize::OrganizeSummary;

std::string organize_summary_json(const OrganizeSummary& summary) {
    PageJson v;
    v["moved"] = summary.moved;
    v["skipped"] = summary.skipped;
    v["failed"] = summary.failed;
    return page_json(v);
}

Answer organize_command(const AppHandle& app, const std::vector<std::string>& args, JobRunner& jobs) {
    const std::string& dest = args.at(0);
    auto copy = current_session(app, "organize");
    if (!copy) return fail(std::move(copy).error());

    // Taken from the same copy as the session, so the job and its finishing step refer to the
    // sign-in the job began under.
    const std::uint64_t generation = copy.value().generation;
    auto job = jobs.run<core::AuthedResult<OrganizeSummary>>([app, session = copy.value().session, dest, generation] {
        return core::organize::organize_takes(session, path_from_page(dest), app.log_fn(),
                                              job_authed_deps(app, generation));
    });
    auto mapped = finish_authed_job(app, std::move(job), generation);
    if (!mapped) return fail(std::move(mapped).error());
    return ok_json(organize_summary_json(mapped.value()));
}

}  // namespace tarsk_app
