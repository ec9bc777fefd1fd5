// The phone pull: copies the camera app's Recordings folder tree into the library's Raw folder,
// skipping takes the library already holds and files already there with the same size.
//
// Copies never show up half-done under a final name: each file is written to a temporary name in
// its folder and renamed into place once complete. A take folder's new files are gathered in a
// workspace beside it, a folder under a temporary name that is no take id: when the take folder
// does not exist yet, the workspace is renamed to it once complete; when it does (a folder that
// the take scan does not count, holding the user's own files or a deeper copy), the complete new
// files are moved into it, the ten artifact names last. The pull never moves or deletes anything
// it did not create, and an interrupted pull leaves nothing that a later pull takes for a
// finished take. A take that cannot be finished (its workspace cannot become, or move into, the
// take folder) fails alone: the pull logs why, goes on with the phone's other takes, and ends with
// "ERROR: {n} take(s) could not be finished" in place of its "Finished" line.
//
// The phone is read on the pull's thread while the local-file work (creating, writing, closing,
// renaming, setting times) is done on a writer thread: while one file's last chunks are written and
// it is renamed into place, the next file is already opened and read. The plan (the look at every
// device entry, and the totals the first report needs) is made on a thread of its own, on a second
// AFC session, and the copy follows it entry by entry instead of waiting for the whole tree: what
// the copy shows (its log lines and progress reports) waits for the plan's totals, and what it
// puts under a final name (a file outside a take, a finished take folder) waits for the plan to be
// complete. A failed plan still ends the pull with only its error line; what the copy began
// meanwhile is left as an interrupted copy leaves it: folders and hidden temporary names, never a
// file or take folder under its final name. Log lines and progress reports come from the pull's
// own thread in the copy's order, exactly as a copy one step after another would give them.
// Memory stays bounded: an 8 MiB ring of chunks, at most 1,024 queued local steps and about 4,096
// held-back lines or reports (under 1 MiB together), and the plan's entries (about 100 bytes and a
// name for each entry on the phone).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common.hpp"
#include "device.hpp"
#include "name_rules.hpp"
#include "takes_local.hpp"

namespace tessolvane_core::pull {

struct PullPlan {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
    std::uint64_t takes = 0;
};

struct PullStats {
    std::uint64_t files_pulled = 0;
    std::uint64_t bytes_pulled = 0;
    std::uint64_t already_present = 0;
    std::uint64_t takes_skipped = 0;
    std::uint64_t takes_unfinished = 0;  // takes whose workspace could not be finished
};

class ChunkWriter;

// The running counts of one copy and where they are reported, and the writer that does the copy's
// local-file work on its own thread (chunk_writer.hpp).
struct ProgressState {
    ProgressState();
    ~ProgressState();
    ProgressState(const ProgressState&) = delete;
    ProgressState& operator=(const ProgressState&) = delete;

    std::uint64_t bytes_done = 0;
    std::uint64_t takes_done = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t takes_total = 0;
    PullProgressFn report_fn;
    void report() const;
    ChunkWriter& writer();

private:
    std::unique_ptr<ChunkWriter> writer_;
};

// One entry of a device folder as the plan examined it. The copy works from the plan's entries,
// so no device folder is listed and no device path examined twice. Each costs about 100 bytes
// and its name.
struct PlannedEntry {
    enum class Kind { PresentTake, NotPlain, Dir, File, Other };
    std::string name;
    Kind kind = Kind::Other;
    RemoteStat stat;  // Dir and File
};

// The plan as it is made, shared by the thread that makes it and the copy: the device tree's
// entries in the copy's order (a folder's entry, its entries, then the end of that folder), and
// the totals once the whole tree has been looked at. The copy may begin while later folders are
// still being looked at; what it shows waits for the totals.
class PlanStream {
public:
    enum class State { Running, Done, Failed };
    struct Item {
        bool folder_end = false;
        PlannedEntry entry;
    };

    void add(PlannedEntry entry);
    void end_folder();
    // Ends the plan: its totals, or its failure's message.
    void finish(const PullPlan& totals);
    void fail(std::string message);
    // Asks the plan to stop (it then fails); true once asked.
    void cancel();
    bool cancelled() const;

    // The plan's state; with `wait`, once it is no longer running.
    State state(bool wait) const;
    PullPlan totals() const;
    std::string error() const;
    // The item at `cursor` (moved on past it), waiting for it while the plan runs; null at the
    // plan's end or failure.
    const Item* next(std::size_t& cursor) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::deque<Item> items_;  // references stay valid while items are added
    State state_ = State::Running;
    bool cancelled_ = false;
    PullPlan totals_;
    std::string error_;
};

using TakeIdSet = std::set<std::string>;

Status<PullError> pull_from_phone(const std::string& library, const LogFn& log, const PullProgressFn& progress);
// The take scan the pull reads the library with (a seam for tests).
using LocalScanFn = std::function<std::vector<takes_local::LocalTake>(const std::filesystem::path&)>;
Status<PullError> pull_from_phone(DeviceApi& api, const std::string& library, const LogFn& log,
                                  const PullProgressFn& progress,
                                  const LocalScanFn& scan = [](const std::filesystem::path& p) {
                                      return takes_local::scan_local_takes(p);
                                  });

Result<std::string, std::string> find_recordings_folder(DeviceApi& api, afc_client_t afc, const LogFn& log, bool debug);

TakeIdSet present_take_ids(const std::vector<takes_local::LocalTake>& takes);

// Adds the device folder's totals to `plan` and its examined entries to `out` (it neither
// finishes nor fails `out`). Stops with a failure when `out` is cancelled.
Status<std::string> plan_pull(DeviceApi& api, afc_client_t afc, const std::string& device_folder,
                              const std::filesystem::path& local_folder, const TakeIdSet& present, PullPlan& plan,
                              PlanStream& out);

// Called once the plan is complete, before anything of the copy is shown.
using PlannedFn = std::function<void(const PullPlan&)>;

// Copies what the plan finds in the device folder, as the plan goes. Nothing is shown until the
// plan is complete; then `planned`, and the log lines and progress reports from the caller's
// thread in the copy's order, while the local-file work overlaps the reads. A failed plan is the
// copy's failure, with nothing of the copy shown; what the copy began stays hidden (temporary
// names and take workspaces), as after an interrupted copy. A take whose finish fails fails alone:
// its "ERROR: " line, counted in `takes_unfinished`, and the copy goes on. The takes of
// `unfinished` (their workspace from an earlier pull could not be finished; the plan passes over
// them as over present ones) are passed over with a line of their own. Once done, one line for
// each workspace still copying whose take the copy did not go into: it stays where it is.
Status<std::string> copy_tree(DeviceApi& api, afc_client_t afc, const std::string& device_folder,
                              const PlanStream& plan, const std::filesystem::path& local_folder,
                              const std::string& parent_rel, const LogFn& log, ProgressState& progress,
                              PullStats& stats, const PlannedFn& planned, const TakeIdSet& unfinished = {});

Status<std::string> set_file_times(const std::filesystem::path& path, std::uint64_t mtime_ns,
                                   std::uint64_t birthtime_ns);

std::string human_size(std::uint64_t n);

// The failure of a copy whose byte count differs from the size the phone reported for the file.
std::string size_mismatch_text(const std::string& shown_path, std::uint64_t reported, std::uint64_t received);

// One pull at a time in this process: two pulls into one library would write the same temporary
// files. A pull holds the slot from its first line to its end; a pull that cannot claim it fails
// at once with PULL_RUNNING_TEXT, logging nothing.
inline constexpr const char* PULL_RUNNING_TEXT =
    "A pull is already running — wait until it has finished, then pull again.";
class PullSlot {
public:
    static std::optional<PullSlot> claim();
    static bool taken();
    PullSlot(PullSlot&& other) noexcept;
    PullSlot& operator=(PullSlot&&) = delete;
    PullSlot(const PullSlot&) = delete;
    ~PullSlot();

private:
    PullSlot() = default;
    bool held_ = true;
};

// A name from the phone becomes a local name only when it is one ordinary path component under
// this system's rules (name_rules.hpp); other names never reach a local path: the pull passes over
// them with a skip line, and so, on Windows, over a name that differs only in case from one listed
// before it in its folder.
using tessolvane_core::HOST_NAME_RULES;
using tessolvane_core::is_plain_entry_name;
using tessolvane_core::NameRules;

// The temporary names a copy works under until its contents are complete.
std::string partial_file_name(const std::string& name);
std::string partial_take_folder_name(const std::string& take_id);
std::string complete_take_folder_name(const std::string& take_id);

// A library folder text from the page (UTF-8) as a local path, and back.
std::filesystem::path local_path(const std::string& utf8);
std::string path_text(const std::filesystem::path& p);

}  // namespace tessolvane_core::pull
