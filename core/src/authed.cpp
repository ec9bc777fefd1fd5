/*
 * Works out which local kinds of each take already have an uploaded object, from two backend
 * queries made with the same access token. check_cloud_status passes compute_cloud_status to
 * run_authed as the attempt, so a stale token leads to a refresh and a second run that repeats
 * both queries. An attempt builds its answer in local variables and returns the CloudError as it
 * came, because the wrapper classifies it.
 */
#include "authed.hpp"

namespace tessolvane_core::authed {

Result<cloud::HttpClient, std::string> cloud_http_client() {
    auto client = cloud::HttpClient::create();
    if (!client) return err(fmt::format("HTTP client setup failed: {}", client.error()));
    return std::move(client.value());
}

std::unordered_set<std::string> uploaded_local_kinds(const std::vector<std::string>& local,
                                                     const std::unordered_set<std::string>& uploaded) {
    // Repeated local kinds collapse and uploaded kinds without a local one are left out: local {a,
    // a, b} with uploaded {b, c} gives {b}.
    std::unordered_set<std::string> out;
    for (const auto& kind : local) {
        if (uploaded.count(kind)) out.insert(kind);
    }
    return out;
}

Result<CloudKindSets, cloud::CloudError> compute_cloud_status(cloud::HttpClient& client, const Session& session,
                                                              const std::vector<std::string>& take_ids,
                                                              const LocalKindMap& local) {
    auto names = cloud::take_naming(client, session.access_token, take_ids);
    if (!names) return err(std::move(names.error()));
    std::unordered_set<std::string> known;
    for (const auto& row : names.value()) known.insert(row.take_id);

    auto uploaded = cloud::uploaded_kinds(client, session.access_token, take_ids);
    if (!uploaded) return err(std::move(uploaded.error()));

    CloudKindSets out;
    for (const auto& id : take_ids) {
        // An id missing from the naming rows gets no key, while a known take with nothing local or
        // nothing uploaded gets an empty set, so callers can tell the two apart.
        if (!known.count(id)) continue;
        const auto l = local.find(id);
        const auto u = uploaded.value().find(id);
        std::unordered_set<std::string> kinds;
        if (l != local.end() && u != uploaded.value().end()) kinds = uploaded_local_kinds(l->second, u->second);
        out.insert_or_assign(id, std::move(kinds));
    }
    return out;
}

AuthedResult<CloudKindSets> check_cloud_status(Session session, std::vector<std::string> take_ids, LocalKindMap local,
                                               const LogFn& /*log: a cloud check writes no line*/,
                                               const AuthedDeps& deps) {
    return run_authed<CloudKindSets>(
        std::move(session),
        [&](cloud::HttpClient& client, const Session& s) { return compute_cloud_status(client, s, take_ids, local); },
        deps);
}

}  // namespace tessolvane_core::authed
