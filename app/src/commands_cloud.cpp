/*
 * Answers the page's questions about which files of the local takes are in the cloud. Both
 * commands need a signed-in session, scan the given folder, reduce the takes to ids and kind
 * names, and pass these to run_check, which asks the cloud in a job and turns the outcome into
 * JSON. The session and its sign-in generation are copied together before the scan, and the
 * generation goes to both the job and its finishing step, so the outcome stays tied to the sign-in
 * it began under.
 */
#include "commands_cloud.hpp"

#include <algorithm>

#include "commands_session.hpp"
#include "dispatcher.hpp"
#include "page_json.hpp"
#include "page_path.hpp"

namespace tarsk_app {

namespace takes_local = tessolvane_core::takes_local;
namespace authed = tessolvane_core::authed;
using tessolvane_core::AuthedResult;
using tessolvane_core::Session;

std::vector<std::string> take_kind_names(const takes_local::LocalTake& take) {
    std::vector<std::string> kinds;
    kinds.reserve(take.files.size());
    for (const auto& [kind, _] : take.files) kinds.push_back(kind);
    return kinds;
}

std::vector<std::string> local_take_ids(const std::vector<takes_local::LocalTake>& takes) {
    std::vector<std::string> ids;
    ids.reserve(takes.size());
    for (const auto& t : takes) ids.push_back(t.take_id);
    return ids;
}

// When two takes share an id, the later one's kinds replace the earlier one's.
LocalKindMap build_local_kind_map(const std::vector<takes_local::LocalTake>& takes) {
    LocalKindMap map;
    for (const auto& t : takes) map.insert_or_assign(t.take_id, take_kind_names(t));
    return map;
}

CloudKindMap kind_sets_to_lists(CloudKindSets sets) {
    CloudKindMap out;
    for (auto& [id, kinds] : sets) {
        std::vector<std::string> list;
        // Elements of a set are const, so the loop below extracts each node to move its string out
        // instead of copying it. The size is read here, before the loop empties the set.
        list.reserve(kinds.size());
        while (!kinds.empty()) list.push_back(std::move(kinds.extract(kinds.begin()).value()));
        out.insert_or_assign(id, std::move(list));
    }
    return out;
}

std::string cloud_kind_map_json(const CloudKindMap& map) {
    PageJson obj = PageJson::object();
    for (const auto& [id, kinds] : map) obj[id] = kinds;
    return page_json(obj);
}

namespace {

// Runs the check for the given takes in a job and maps its result to the command's answer.
Answer run_check(const AppHandle& app, JobRunner& jobs, SignedInCopy signed_in, std::vector<std::string> ids,
                 LocalKindMap local) {
    using Checked = AuthedResult<CloudKindSets>;
    // The closure owns what it uses. Only the session is moved out of signed_in, so the generation
    // can still be read after the job.
    auto job_result = jobs.run<Checked>([app, session = std::move(signed_in.session), ids = std::move(ids),
                                         local = std::move(local), generation = signed_in.generation]() {
        return authed::check_cloud_status(session, ids, local, app.log_fn(), job_authed_deps(app, generation));
    });
    auto sets = finish_authed_job(app, std::move(job_result), signed_in.generation);
    if (!sets) return fail(std::move(sets).error());
    return ok_json(cloud_kind_map_json(kind_sets_to_lists(std::move(sets).value())));
}

}  // namespace

Answer check_cloud_command(const AppHandle& app, const std::vector<std::string>& args, JobRunner& jobs) {
    const std::string& dest = args.at(0);
    auto signed_in = current_session(app, CHECK_CLOUD_ACTION);
    if (!signed_in) return fail(std::move(signed_in).error());
    const auto takes = takes_local::scan_local_takes(path_from_page(dest));
    auto ids = local_take_ids(takes);
    // No takes means nothing to ask, so no job is started.
    if (ids.empty()) return ok_json("{}");
    return run_check(app, jobs, std::move(signed_in).value(), std::move(ids), build_local_kind_map(takes));
}

Answer check_cloud_one_command(const AppHandle& app, const std::vector<std::string>& args, JobRunner& jobs) {
    const std::string& dest = args.at(0);
    const std::string& take_id = args.at(1);
    auto signed_in = current_session(app, CHECK_CLOUD_ACTION);
    if (!signed_in) return fail(std::move(signed_in).error());
    const auto takes = takes_local::scan_local_takes(path_from_page(dest));
    const auto found = std::find_if(takes.begin(), takes.end(), [&](const auto& t) { return t.take_id == take_id; });
    // An id not found in the folder gets the same empty object, without a job.
    if (found == takes.end()) return ok_json("{}");
    LocalKindMap local{{take_id, take_kind_names(*found)}};
    return run_check(app, jobs, std::move(signed_in).value(), {take_id}, std::move(local));
}

}  // namespace tarsk_app
