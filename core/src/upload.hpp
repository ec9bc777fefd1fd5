// The take upload: registers an artifact row for each local file that has none, asks the presign
// function which kinds it wants and where, sends those files with progress and cancel, records
// each object's key and reports every kind that arrived. And the batch over a list of takes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "authed.hpp"
#include "cloud.hpp"
#include "common.hpp"
#include "session_store.hpp"
#include "takes_local.hpp"

namespace tessolvane_core::upload {

struct UploadSummary {
    std::uint64_t ok = 0;    // artifacts uploaded and recorded
    std::uint64_t fail = 0;  // artifacts that failed

    bool operator==(const UploadSummary&) const = default;
};

// The take's (kind, path) pairs whose kind is not in `existing`, ascending by kind.
std::vector<std::pair<std::string, std::filesystem::path>> missing_kinds(const takes_local::LocalTake& take,
                                                                         const cloud::KindSet& existing);

// The sum of the sizes of the take's files of the issued kinds; a kind without a local file, or
// whose size cannot be read, adds 0.
std::uint64_t total_upload_bytes(const std::vector<std::string>& issued_kinds, const takes_local::LocalTake& take);

// One attempt at one take. A CloudError ends the attempt (the authed wrapper decides on refresh
// and retry); every other failure is logged, counted, and the attempt goes on. A cancel is no
// error: the take ends with its end line and the counts so far.
Result<UploadSummary, cloud::CloudError> upload_take_artifacts(cloud::HttpClient& client, const Session& session,
                                                               const takes_local::LocalTake& take, const LogFn& log,
                                                               const KindUploadedForTakeFn& kind_uploaded,
                                                               const UploadProgressFn& progress,
                                                               const CancelFlag& cancel);

// upload_take_artifacts of one take inside the authed wrapper.
AuthedResult<UploadSummary> upload_one_take(Session session, const takes_local::LocalTake& take, const LogFn& log,
                                            const KindUploadedForTakeFn& kind_uploaded,
                                            const UploadProgressFn& progress, const CancelFlag& cancel);

// For the take in hand, presents KindUploadedFn as the kind-uploaded callback of one take.
KindUploadedForTakeFn kind_uploaded_adapter(const std::string& take_id, const KindUploadedFn& kind_uploaded);

// Every take of the list, one after the other, each in its own authed wrapper over one shared
// client; a session refreshed for one take carries on to the next. Stops between takes on cancel.
AuthedResult<UploadSummary> upload_all_takes(Session session, const std::vector<takes_local::LocalTake>& takes,
                                             const LogFn& log, const NowUploadingFn& now_uploading,
                                             const KindUploadedFn& kind_uploaded, const UploadProgressFn& progress,
                                             const CancelFlag& cancel);

}  // namespace tessolvane_core::upload
