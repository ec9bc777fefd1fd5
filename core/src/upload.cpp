/*
 * Brings the files of a local take into cloud storage in stages: rows are inserted for kinds that
 * have none, presign turns the list of kinds into upload targets, and each target is sent and then
 * has its key stored. The kind string ties the stages together, as the key of take.files and of
 * the issued targets. Errors the caller must act on leave as a CloudError, while others become log
 * lines and counts in UploadSummary. The single-take and batch entry points run that same routine
 * inside the authed wrapper, which supplies the session for each attempt.
 */
#include "upload.hpp"

#include <system_error>

#include <fmt/format.h>

#include "artifact_meta.hpp"

namespace tessolvane_core::upload {

namespace fs = std::filesystem;
using cloud::AuthFailureKind;
using cloud::CloudError;

namespace {

// A missing or unreadable file counts as 0 bytes: this overload reports failure in ec instead of
// throwing. The row size, the progress total and the progress base all come from here, so they
// treat such a file alike.
std::uint64_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);  // follows links
    return ec ? 0 : static_cast<std::uint64_t>(n);
}

// The facts a kind's row must carry: video kinds need frame size and duration, the depth
// sidecar its frame size, every other kind nothing.
bool has_required_facts(const std::string& kind, const artifact_meta::ArtifactMeta& m) {
    if (kind == "cam" || kind == "comp" || kind == "depth" || kind == "matte" || kind == "background") {
        // Tests presence, not value: a duration of 0 ms passes, an absent one fails.
        return m.width && m.height && m.duration_ms;
    }
    if (kind == "depthraw") return m.width && m.height;
    return true;
}

// A 401 (of either kind), or a 400: the attempt ends and the wrapper decides.
bool ends_attempt_401_or_400(const CloudError& e) {
    // The status is compared only for a Status error. Row insertion and presign use this test;
    // recording a key tests for the 401 alone.
    return cloud::classify_401(e) != AuthFailureKind::NotAuth ||
           (e.kind == CloudError::Case::Status && e.status == 400);
}

// The row's file name, with the kind as fallback when the path has no usable last part or
// path_utf8 gives nothing. For kind "cam", "/t/a.mp4" gives "a.mp4", while "/t/" has an empty
// filename and gives "cam".
std::string filename_of(const fs::path& path, const std::string& kind) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return kind;
    auto text = takes_local::path_utf8(name);
    return text ? *text : kind;
}

}  // namespace

// Only the kind is compared, so a local file that changed after its row was written is not listed
// again.
std::vector<std::pair<std::string, fs::path>> missing_kinds(const takes_local::LocalTake& take,
                                                            const cloud::KindSet& existing) {
    std::vector<std::pair<std::string, fs::path>> out;
    for (const auto& [kind, path] : take.files) {
        if (!existing.contains(kind)) out.emplace_back(kind, path);
    }
    return out;
}

std::uint64_t total_upload_bytes(const std::vector<std::string>& issued_kinds, const takes_local::LocalTake& take) {
    std::uint64_t total = 0;
    for (const auto& kind : issued_kinds) {
        auto it = take.files.find(kind);
        // Skipping a kind without a local file matches the upload loop, which fails such a kind
        // without moving its progress base.
        if (it != take.files.end()) total += size_or_zero(it->second);
    }
    return total;
}

// Keeps no state between calls: a repeated attempt begins again with the row lookup, and the
// counts of an attempt that ended in an error are dropped.
Result<UploadSummary, CloudError> upload_take_artifacts(cloud::HttpClient& client, const Session& session,
                                                        const takes_local::LocalTake& take, const LogFn& log,
                                                        const KindUploadedForTakeFn& kind_uploaded,
                                                        const UploadProgressFn& progress, const CancelFlag& cancel) {
    const std::string& token = session.access_token;
    const std::string& take_id = take.take_id;

    // 1-2: which local files have no artifact row yet.
    auto existing = cloud::existing_artifact_kinds(client, token, take_id);
    // Without this list it is unknown which rows to add, so any error ends the attempt, as does
    // one from the organization lookup below. Insert errors are judged one by one instead.
    if (!existing) return err(std::move(existing.error()));
    const auto missing = missing_kinds(take, existing.value());

    // 3: register them, when the take is visible in the cloud.
    if (!missing.empty()) {
        auto org = cloud::take_org(client, token, take_id);
        if (!org) return err(std::move(org.error()));
        // A missing organization is no error: registration is skipped, and the attempt still goes
        // on to presign.
        if (!org.value()) {
            log(fmt::format("Can't register artifacts for {} — the take isn't in the cloud yet (or isn't visible to you).",
                            take_id));
        } else {
            const std::string& organization_id = *org.value();
            std::uint64_t registered = 0;
            for (const auto& [kind, path] : missing) {
                const std::string filename = filename_of(path, kind);
                const std::uint64_t size = size_or_zero(path);
                const auto meta = artifact_meta::probe_artifact(kind, path);
                // Checked before the insert so that no row is created without the facts its kind
                // needs. A depthraw file with a stored height of 0, for instance, probes without a
                // height and is passed over here.
                if (!has_required_facts(kind, meta)) {
                    log(fmt::format("Couldn't read {} dimensions for {} — skipping registration (it won't upload).",
                                    kind, take_id));
                    continue;
                }
                const std::string content_type = artifact_meta::content_type_for_kind(kind);
                cloud::TakeArtifactInsert row;
                row.take_id = take_id;
                row.organization_id = organization_id;
                row.kind = kind;
                row.filename = filename;
                row.content_type = content_type;
                row.size = size;
                row.width = meta.width;
                row.height = meta.height;
                row.duration_ms = meta.duration_ms;
                auto created = cloud::insert_take_artifact(client, token, row);
                if (!created) {
                    // Other failures, such as a 500, cost only this kind its row. A 401 or 400
                    // leaves at once, with the rows inserted so far already in place.
                    if (ends_attempt_401_or_400(created.error())) return err(std::move(created.error()));
                    log(fmt::format("Couldn't register {} for {}: {}", kind, take_id,
                                    cloud::fmt_cloud_error(created.error())));
                    continue;
                }
                // A successful call can still hold false; then no new row is logged or counted.
                if (created.value()) {
                    log(fmt::format("Registered {} for {} in the cloud.", kind, take_id));
                    ++registered;
                }
            }
            if (registered > 0) {
                log(fmt::format("Registered {} new artifact row(s) for {}.", registered, take_id));
            }
        }
    }

    // 4: the backend decides which of all local kinds it wants.
    std::vector<std::string> local_kinds;
    // Built from every local file, not from `missing`: a kind that already has its row may still
    // lack its upload.
    local_kinds.reserve(take.files.size());
    for (const auto& entry : take.files) local_kinds.push_back(entry.first);
    auto presigned = cloud::presign(client, token, take_id, local_kinds);
    if (!presigned) {
        if (ends_attempt_401_or_400(presigned.error())) return err(std::move(presigned.error()));
        log(fmt::format("Presign failed for {}: {}", take_id, cloud::fmt_cloud_error(presigned.error())));
        // The whole take counts as one failure, however many files it has.
        return UploadSummary{0, 1};
    }
    const auto& urls = presigned.value().urls;

    // 5: nothing issued.
    if (urls.empty()) {
        // This lookup only chooses between two log lines. Its error is not passed on, and the
        // result is zero counts either way.
        auto uploaded = cloud::uploaded_kinds(client, token, {take_id});
        bool none_recorded = false;
        if (uploaded) {
            auto it = uploaded.value().find(take_id);
            // A take absent from the map and a take with an empty set are treated alike.
            none_recorded = it == uploaded.value().end() || it->second.empty();
        }
        if (none_recorded) {
            log(fmt::format("Nothing to upload for {} — it has no take_artifacts rows in the cloud (recorded before the "
                            "app wrote them, or needs a backfill).",
                            take_id));
        } else {
            log(fmt::format("Nothing to upload for {} — all artifacts already in the cloud.", take_id));
        }
        return UploadSummary{0, 0};
    }

    // 6: the take's byte total.
    std::vector<std::string> issued;
    issued.reserve(urls.size());
    for (const auto& entry : urls) issued.push_back(entry.first);
    const std::uint64_t total = total_upload_bytes(issued, take);
    // An initial 0 of the total, reported even when a cancel is already set and the loop sends
    // nothing.
    if (progress) (*progress)(0, total);

    // 7: send each issued kind.
    UploadSummary summary;
    // Bytes of the files already dealt with, given to put_file as the start within the total. With
    // files of 100 and 50 bytes the total is 150; the first goes out with base 0, the second with
    // base 100.
    std::uint64_t base = 0;
    for (const auto& [kind, target] : urls) {
        // Kinds left over after a cancel count as neither ok nor failed.
        if (cancel.is_set()) break;
        auto file = take.files.find(kind);
        if (file == take.files.end()) {
            log(fmt::format("Local file for {} not found in take {} — skipping.", kind, take_id));
            // The base stays put, because this kind added 0 to the total as well.
            ++summary.fail;
            continue;
        }
        const fs::path& path = file->second;
        const std::uint64_t size = size_or_zero(path);
        log(fmt::format("Uploading {} → cloud…", kind));
        auto sent = cloud::put_file(client, target.upload_url, path, target.content_type, base, total, progress,
                                    cancel);
        if (!sent) {
            if (cancel.is_set()) break;  // a cancelled file counts neither way
            log(fmt::format("Upload of {} failed: {}", kind, cloud::fmt_cloud_error(sent.error())));
            ++summary.fail;
            // A failed file still moves the base, or the files after it would report progress too
            // low to reach the total.
            base += size;
            continue;
        }
        // Advanced before the key is recorded, since the bytes are sent whether or not the
        // recording succeeds.
        base += size;
        auto recorded = cloud::set_r2_key(client, token, take_id, kind, target.key);
        if (!recorded) {
            // Here a 400 fails just this kind. When a 401 ends the attempt, kinds already reported
            // through kind_uploaded stay reported.
            if (cloud::classify_401(recorded.error()) != AuthFailureKind::NotAuth) {
                return err(std::move(recorded.error()));
            }
            log(fmt::format("Recording {} key failed: {}", kind, cloud::fmt_cloud_error(recorded.error())));
            ++summary.fail;
            continue;
        }
        log(fmt::format("Recorded {} → {}", kind, target.key));
        // Called after both the transfer and the recording succeeded, so a listener never hears of
        // a kind whose key is not stored.
        if (kind_uploaded) kind_uploaded(kind);
        ++summary.ok;
    }

    // 8
    log(fmt::format("Upload of {} done: {} succeeded, {} failed.", take_id, summary.ok, summary.fail));
    return summary;
}

KindUploadedForTakeFn kind_uploaded_adapter(const std::string& take_id, const KindUploadedFn& kind_uploaded) {
    // take_id is copied, but kind_uploaded is held by reference and must outlive the returned
    // function. That function is itself never empty, so the test for a missing callback has to
    // happen inside it.
    return [take_id, &kind_uploaded](const std::string& kind) {
        if (kind_uploaded) kind_uploaded(take_id, kind);
    };
}

}  // namespace tessolvane_core::upload

namespace tessolvane_core::upload {

AuthedResult<UploadSummary> upload_one_take(Session session, const takes_local::LocalTake& take, const LogFn& log,
                                            const KindUploadedForTakeFn& kind_uploaded,
                                            const UploadProgressFn& progress, const CancelFlag& cancel,
                                            const authed::AuthedDeps& deps) {
    return authed::run_authed<UploadSummary>(
        std::move(session),
        [&](cloud::HttpClient& client, const Session& s) {
            // Uses the wrapper's `s`, not the outer session, which has been moved from; a retry
            // can thus run with a refreshed token.
            return upload_take_artifacts(client, s, take, log, kind_uploaded, progress, cancel);
        },
        deps);
}

AuthedResult<UploadSummary> upload_all_takes(Session session, const std::vector<takes_local::LocalTake>& takes,
                                             const LogFn& log, const NowUploadingFn& now_uploading,
                                             const KindUploadedFn& kind_uploaded, const UploadProgressFn& progress,
                                             const CancelFlag& cancel, const authed::AuthedDeps& deps) {
    // One client serves the whole batch; every take gets its own pre-refresh test and its own
    // single refresh and retry.
    auto client = deps.make_client();
    if (!client) return AuthedResult<UploadSummary>::failed(std::move(client.error()));

    const std::size_t n = takes.size();
    std::size_t i = 0;
    UploadSummary totals;
    std::optional<Session> refreshed;
    for (const auto& take : takes) {
        // A cancel ends the loop but is still an Ok result, carrying the totals so far.
        if (cancel.is_set()) break;
        if (now_uploading) now_uploading(take.take_id);
        ++i;
        log(fmt::format("[{}/{}] Uploading {}…", i, n, take.take_id));
        const KindUploadedForTakeFn adapter = kind_uploaded_adapter(take.take_id, kind_uploaded);
        auto result = authed::run_authed_on<UploadSummary>(
            client.value(), session,
            [&](cloud::HttpClient& c, const Session& s) {
                return upload_take_artifacts(c, s, take, log, adapter, progress, cancel);
            },
            deps);
        auto* ok = std::get_if<AuthedResult<UploadSummary>::Ok>(&result.v);
        if (!ok) return result;  // NeedsSignIn, ApiKeyRejected or Failed end the batch at once
        totals.ok += ok->value.ok;
        totals.fail += ok->value.fail;
        if (ok->refreshed) {
            // Copied first and moved afterwards: the next take needs the new session, and the
            // caller gets the latest one back. If takes 1 and 3 were refreshed, the result carries
            // the session from take 3.
            session = *ok->refreshed;
            refreshed = std::move(ok->refreshed);
        }
    }
    log(fmt::format("Batch upload done: {} artifact(s) succeeded, {} failed, across {} take(s).", totals.ok,
                    totals.fail, n));
    return AuthedResult<UploadSummary>::ok(totals, std::move(refreshed));
}

}  // namespace tessolvane_core::upload
