#include "pull.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "chunk_writer.hpp"
#include "pull_workspace.hpp"
#include "platform/file_times.hpp"
#include "platform/local_file.hpp"
#include "takes_local.hpp"

namespace fs = std::filesystem;
using tessolvane_core::takes_local::is_take_id;

namespace tessolvane_core::pull {

namespace {

constexpr int kAfcMuxError = 30;  // the connection to the phone is gone

std::string join(const std::vector<std::string>& names, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += sep;
        out += names[i];
    }
    return out;
}

std::string join_rel(const std::string& parent_rel, const std::string& name) {
    return parent_rel.empty() ? name : parent_rel + "/" + name;
}

std::uint64_t fnv1a64(const std::string& text) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

namespace {

using Outcome = ChunkWriter::Outcome;

// What the user sees of the copy, in the copy's order. Lines and progress reports queue behind the
// local steps handed to the writer before them and come out, on the pull's thread, once those
// steps are done: the same lines and reports, in the same order and with the same counts, as a
// copy that did every step in turn. A failed step ends the copy with its message; nothing queued
// behind it comes out.
class Journal {
public:
    // Maps a step's failure to the pull's message; called on success when given.
    using OnFailure = std::function<std::string(const std::string& error)>;
    using OnDone = std::function<void()>;

    Journal(const LogFn& log, ProgressState& progress, ChunkWriter& writer, const PlanStream& plan,
            const PlannedFn& planned)
        : log_(log), progress_(progress), writer_(writer), plan_(plan), planned_(planned) {}

    void line(std::string text) { add({Entry::Kind::Line, std::move(text), {}, {}}); }
    void take_entered() { add({Entry::Kind::Take, {}, {}, {}}); }
    // The entry of the step just handed to the writer. A warning a task gives is logged as a line.
    void step(OnFailure on_failure = {}, OnDone on_done = {}) {
        add({Entry::Kind::Step, {}, std::move(on_failure), std::move(on_done)});
    }

    // Gives out what is ready; with `all`, everything, waiting for the writer. Fails with the first
    // failed step's message.
    Status<std::string> pump(bool all) {
        // Far behind the writer: catch up by half before the reads go on. Before the plan's totals
        // nothing can go out, so the reads go on further before they wait for the whole plan.
        const bool catch_up = entries_.size() > (shown_ ? kMaxEntries : kMaxEntriesBeforePlan);
        if (!failure_ && !shown_) {
            // Nothing is shown before the plan's totals; a failed plan fails the copy unseen.
            const auto state = plan_.state(all || catch_up);
            if (state == PlanStream::State::Running) return {};
            // The steps held for the plan may run now (and fail, when it failed).
            writer_.release();
            if (state == PlanStream::State::Failed) {
                failure_ = plan_.error();
                entries_.clear();
                return err(*failure_);
            }
            shown_ = true;
            if (planned_) planned_(plan_.totals());
        }
        while (!failure_ && !entries_.empty()) {
            Entry& e = entries_.front();
            if (e.kind == Entry::Kind::Line) {
                log_(std::move(e.text));
            } else if (e.kind == Entry::Kind::Take) {
                progress_.takes_done += 1;
                progress_.report();
            } else {
                auto out = writer_.next_outcome(all || (catch_up && entries_.size() > kMaxEntries / 2));
                if (!out) break;
                if (out->kind == Outcome::Kind::Failed) {
                    failure_ = e.on_failure ? e.on_failure(out->text) : out->text;
                    entries_.clear();
                    break;
                }
                if (!out->text.empty()) log_(std::move(out->text));
                if (e.on_done) e.on_done();
            }
            entries_.pop_front();
        }
        if (failure_) return err(*failure_);
        return {};
    }

    // Ends the copy with `message` (or with an earlier step's failure, which comes first), once
    // every step handed to the writer is done.
    Status<std::string> fail(std::string message) {
        auto earlier = pump(true);
        writer_.drain([this] { (void)plan_.state(true); });
        if (!earlier) return earlier;
        failure_ = message;
        return err(std::move(message));
    }

private:
    static constexpr std::size_t kMaxEntries = 4096;
    // Some 10,000 files' entries (a few MiB): more than the copy reads while the plan of a large
    // library is made, so that the copy rarely waits for it.
    static constexpr std::size_t kMaxEntriesBeforePlan = 16 * kMaxEntries;

    struct Entry {
        enum class Kind { Line, Take, Step } kind;
        std::string text;
        OnFailure on_failure;
        OnDone on_done;
    };

    void add(Entry e) {
        if (failure_) return;
        entries_.push_back(std::move(e));
    }

    const LogFn& log_;
    ProgressState& progress_;
    ChunkWriter& writer_;
    const PlanStream& plan_;
    const PlannedFn& planned_;
    bool shown_ = false;
    std::deque<Entry> entries_;
    std::optional<std::string> failure_;
};

// One copy's shared pieces.
struct Copy {
    DeviceApi& api;
    afc_client_t afc;
    ProgressState& progress;
    PullStats& stats;
    ChunkWriter& writer;
    Journal& journal;
    const PlanStream& plan;
    std::size_t cursor = 0;  // the next item of the plan
    std::set<fs::path> changed_folders;  // outside the takes' workspaces
    const TakeIdSet* unfinished = nullptr;  // takes whose earlier workspace could not be finished
    std::set<fs::path> takes_entered;       // the take folders (final paths) the copy went into
    TakeIdSet takes_present;                // the takes passed over as already present
};

// The outcome of a take's finish: a failure fails that take alone, with its error line, and the
// copy goes on.
Outcome finish_outcome(const Status<std::string>& finished, std::atomic<bool>& failed) {
    if (finished) return {};
    failed = true;
    return {Outcome::Kind::Done, fmt::format("ERROR: {}", finished.error())};
}

// One line for each workspace below `raw` still copying whose take the copy did not go into (the
// phone no longer has it, or it was already present): the workspace stays, and the user learns
// where it is and what it holds.
void report_copying_workspaces(const Copy& c, const fs::path& raw, const LogFn& log) {
    for (const auto& left : copying_workspaces(raw)) {
        const fs::path take_dir = user_path(left.path);
        if (c.takes_entered.count(take_dir)) continue;
        const std::string take_id = path_text(take_dir.filename());
        std::error_code ec;
        const auto shown = fs::relative(left.path, raw.parent_path(), ec).generic_u8string();
        log(fmt::format("  keep  {}/  ({} whole file(s) copied by an interrupted pull; {})",
                        std::string(shown.begin(), shown.end()), left.whole_files,
                        c.takes_present.count(take_id) ? fmt::format("take {} is already present", take_id)
                                                        : fmt::format("the phone no longer holds take {}", take_id)));
    }
}

// A local step that shows in the library (a file or take folder under its final name, a final
// folder's times) waits for the plan to be complete, and is left out when the plan failed: the
// pull then ends with the plan's failure, and what the copy began stays hidden. The writer holds
// such steps until the journal has seen the plan end, and goes on with the files behind them.
bool plan_complete(const PlanStream& plan) { return plan.state(true) == PlanStream::State::Done; }
Outcome plan_failed() { return {Outcome::Kind::Failed, {}}; }

// Gives a local file or folder the phone's times; a failure is a warning line naming `shown`.
Outcome times_outcome(const fs::path& path, std::uint64_t mtime_ns, std::uint64_t birthtime_ns,
                      const std::string& shown) {
    auto timed = set_file_times(path, mtime_ns, birthtime_ns);
    if (!timed) return {Outcome::Kind::Done, fmt::format("  warn  couldn't set timestamps on {}: {}", shown, timed.error())};
    return {};
}

Outcome task_result(const Status<std::string>& status) {
    if (!status) return {Outcome::Kind::Failed, status.error()};
    return {};
}

// Copies one device file to `local_file` through a temporary name beside it. `shown` is where the
// file ends up. The phone is read here; the writer creates, writes, closes and renames the copy.
Status<std::string> copy_file(Copy& c, const std::string& device_path, const std::string& rel, const RemoteStat& st,
                              const fs::path& local_file, const fs::path& shown, bool in_workspace) {
    auto c_path = to_c_string(device_path);
    if (!c_path) return c.journal.fail(c_path.error());
    std::uint64_t handle = 0;
    if (c.api.afc_file_open_read(c.afc, c_path.value().c_str(), &handle) != 0) {
        return c.journal.fail(fmt::format("cannot open {} on the device", device_path));
    }
    const std::string shown_name = shown_text(shown);
    // A folder where the file belongs would only refuse the finished copy: find it before the
    // contents cross the cable, with the error creating the file there gives.
    auto clear = platform::check_no_folder_at(shown);
    if (clear && shown != local_file) clear = platform::check_no_folder_at(local_file);
    if (!clear) {
        c.api.afc_file_close(c.afc, handle);
        return c.journal.fail(fmt::format("create {}: {}", shown_name, clear.error()));
    }
    const fs::path partial = local_file.parent_path() / local_path(partial_file_name(path_text(local_file.filename())));
    c.writer.open(partial);
    c.journal.step([shown_name](const std::string& e) { return fmt::format("create {}: {}", shown_name, e); });
    auto write_failure = [shown_name](const std::string& e) { return fmt::format("write {}: {}", shown_name, e); };
    auto give_up = [&](bool close_device, std::string message) {
        if (close_device) c.api.afc_file_close(c.afc, handle);
        c.writer.abandon();
        c.journal.step();
        return c.journal.fail(std::move(message));
    };

    // What arrives must be what the phone reported: a file that changed since it was examined, or
    // a read that ended early, is never kept under its final name.
    std::uint64_t received = 0;
    auto mismatch = [&] { return size_mismatch_text(shown_name, st.size, received); };
    for (;;) {
        // One byte more than the phone reported is asked for, so a longer file shows itself.
        const std::uint64_t want = std::min<std::uint64_t>(ChunkWriter::kChunk, st.size - received + 1);
        char* buf = c.writer.next_buffer(static_cast<std::size_t>(want));
        std::uint32_t got = 0;
        const int rc = c.api.afc_file_read(c.afc, handle, buf, static_cast<std::uint32_t>(want), &got);
        // After a lost connection every further call on the session fails too (or waits for the
        // library's time limit), so the device file is left to the session's release.
        if (rc != 0) return give_up(rc != kAfcMuxError, fmt::format("read error on {}", device_path));
        if (auto shown_so_far = c.journal.pump(false); !shown_so_far) return give_up(true, shown_so_far.error());
        if (got == 0) break;
        received += got;
        if (received > st.size) return give_up(true, mismatch());
        c.writer.write(got);
        ProgressState& progress = c.progress;
        c.journal.step(write_failure, [&progress, got] {
            progress.bytes_done += got;
            progress.report();
        });
    }
    if (received != st.size) return give_up(true, mismatch());
    c.api.afc_file_close(c.afc, handle);
    // Its data is on the disk before it takes its name.
    const PlanStream* gate = in_workspace ? nullptr : &c.plan;
    c.writer.close([partial, local_file, rel, mtime = st.mtime_ns, birth = st.birthtime_ns, gate]() -> Outcome {
        if (gate && !plan_complete(*gate)) {
            (void)platform::remove_file(partial);
            return plan_failed();
        }
        if (auto renamed = platform::replace_file(partial, local_file); !renamed) {
            (void)platform::remove_file(partial);
            return {Outcome::Kind::Failed, rename_failure(partial, local_file, renamed.error())};
        }
        return times_outcome(local_file, mtime, birth, rel);
    }, gate != nullptr);
    c.journal.step(write_failure);
    PullStats& stats = c.stats;
    c.journal.step({}, [&stats, size = st.size] {
        stats.files_pulled += 1;
        stats.bytes_pulled += size;
    });
    return {};
}

Status<std::string> plan_dir(DeviceApi& api, afc_client_t afc, const std::string& device_folder,
                             const LocalDir& local, const TakeIdSet& present, PullPlan& plan, PlanStream& out) {
    static const char* const kCancelled = "the plan was stopped";
    if (out.cancelled()) return err(std::string(kCancelled));
    auto listed = afc_list_dir(api, afc, device_folder);
    if (!listed) return err(listed.error());
#ifdef _WIN32
    std::set<std::string> case_keys;  // the names listed so far, as Windows compares them
#endif
    for (auto& name : listed.value()) {
        if (name == "." || name == "..") continue;
        if (out.cancelled()) return err(std::string(kCancelled));
        PlannedEntry entry;
        const bool take = is_take_id(name);
        // Windows holds one entry for names that differ only in case: the first one listed wins.
#ifdef _WIN32
        const bool case_twin = !case_keys.insert(windows_name_key(name)).second;
#else
        const bool case_twin = false;
#endif
        if (take && present.count(name)) {
            entry.kind = PlannedEntry::Kind::PresentTake;
        } else if (case_twin || !is_plain_entry_name(name)) {
            entry.kind = PlannedEntry::Kind::NotPlain;
        } else {
            std::string device_path = device_folder + "/" + name;
            auto st = afc_stat(api, afc, device_path);
            if (!st) return err(st.error());
            entry.stat = st.value();
            switch (entry.stat.kind) {
            case RemoteStat::Kind::Dir: {
                entry.kind = PlannedEntry::Kind::Dir;
                if (take) plan.takes += 1;
                const LocalDir sub =
                    take && !local.in_workspace ? take_target(local, name).dir : local.sub(local_path(name));
                entry.name = name;
                out.add(std::move(entry));
                auto planned = plan_dir(api, afc, device_path, sub, present, plan, out);
                if (!planned) return planned;
                out.end_folder();
                continue;
            }
            case RemoteStat::Kind::File:
                entry.kind = PlannedEntry::Kind::File;
                if (!present_copy(local, local_path(name), entry.stat.size)) {
                    plan.files += 1;
                    plan.bytes += entry.stat.size;
                }
                break;
            case RemoteStat::Kind::Other:
                entry.kind = PlannedEntry::Kind::Other;
                break;
            }
        }
        entry.name = std::move(name);
        out.add(std::move(entry));
    }
    return {};
}

Status<std::string> copy_dir(Copy& c, const std::string& device_folder, const LocalDir& local,
                             const std::string& parent_rel) {
    Journal& journal = c.journal;
    if (local.keep && exists_no_follow(*local.keep) && !is_folder(*local.keep)) {
        // The existing take folder has something else where the phone has this folder.
        auto made = platform::create_folders(*local.keep);
        return journal.fail(
            fmt::format("mkdir {}: {}", shown_text(*local.keep), made ? std::string("File exists") : made.error()));
    }
    if (auto made = platform::create_folders(local.write); !made) {
        return journal.fail(fmt::format("mkdir {}: {}", shown_text(local.write), made.error()));
    }
    if (!local.in_workspace) {
        // Its entries, and its own entry in its parent, go on the disk before the pull finishes (a
        // take's workspace does so before it becomes the take folder).
        c.changed_folders.insert(local.write);
        c.changed_folders.insert(local.write.parent_path());
    }

    for (;;) {
        if (auto shown_so_far = journal.pump(false); !shown_so_far) return journal.fail(shown_so_far.error());
        const PlanStream::Item* item = c.plan.next(c.cursor);
        if (!item) {
            // The plan's end (the top folder's end), or its failure.
            if (c.plan.state(true) == PlanStream::State::Failed) return journal.fail(c.plan.error());
            return {};
        }
        if (item->folder_end) return {};
        const PlannedEntry& entry = item->entry;
        const std::string& name = entry.name;
        if (entry.kind == PlannedEntry::Kind::PresentTake) {
            if (c.unfinished && c.unfinished->count(name)) {
                // Its workspace stays as it is; the error line came when its finish failed.
                if (!local.in_workspace) c.takes_entered.insert(local.write / local_path(name));
                journal.line(fmt::format("  skip  {}/  (its interrupted pull could not be finished)", name));
                continue;
            }
            c.takes_present.insert(name);
            journal.line(fmt::format("  skip  {}/  (take already pulled/organized)", name));
            c.stats.takes_skipped += 1;
            continue;
        }
        std::string rel = join_rel(parent_rel, name);
        if (entry.kind == PlannedEntry::Kind::NotPlain) {
            // Names come from the phone; one that would step outside its folder, or that this
            // system cannot hold as it is, never reaches a path.
            journal.line(fmt::format("  skip  {}  (not a plain file or folder name)", rel));
            continue;
        }
        const bool take = is_take_id(name);
        std::string device_path = device_folder + "/" + name;
        const fs::path local_name = local_path(name);
        const RemoteStat& st = entry.stat;

        if (entry.kind == PlannedEntry::Kind::Dir) {
            if (take) journal.take_entered();
            journal.line(fmt::format("  dir   {}/", rel));
            const fs::path final_dir = local.final_path(local_name);
            fs::path timed_dir = final_dir;
            std::optional<fs::path> fallback;  // used when nothing is at final_dir once the copy is done
            std::shared_ptr<std::atomic<bool>> unfinished;  // a take whose finish failed
            if (take && !local.in_workspace) {
                // A take folder is assembled in its workspace and appears (or is completed) only
                // once all its files are in.
                c.takes_entered.insert(final_dir);
                TakeTarget target = take_target(local, name);
                if (target.fail) return journal.fail(*target.fail);
                auto sub = copy_dir(c, device_path, target.dir, rel);
                if (!sub) return sub;
                unfinished = std::make_shared<std::atomic<bool>>(false);
                c.writer.run(
                    [dir = target.dir, final_dir, &plan = c.plan, unfinished] {
                        if (!plan_complete(plan)) return plan_failed();
                        return finish_outcome(finish_take(dir, final_dir), *unfinished);
                    },
                    true, true);
                journal.step({}, [&stats = c.stats, unfinished] {
                    if (*unfinished) stats.takes_unfinished += 1;
                });
            } else {
                auto sub = copy_dir(c, device_path, local.sub(local_name), rel);
                if (!sub) return sub;
                if (local.keep) fallback = local.write / local_name;
            }
            // The folder's times after its contents, which the writer may still be moving in. Only
            // a folder of a take's workspace is hidden; one kept under its final name waits.
            const PlanStream* gate = local.in_workspace && !local.keep ? nullptr : &c.plan;
            c.writer.run(
                [final_dir, fallback, rel, st, gate, unfinished]() -> Outcome {
                    if (gate && !plan_complete(*gate)) return plan_failed();
                    if (unfinished && *unfinished) return {};  // not the phone's folder yet
                    const fs::path dir = fallback && !exists_no_follow(final_dir) ? *fallback : final_dir;
                    return times_outcome(dir, st.mtime_ns, st.birthtime_ns, rel + "/");
                },
                true, gate != nullptr);
            journal.step();
        } else if (entry.kind == PlannedEntry::Kind::Other) {
            journal.line(fmt::format("  skip  {} (not a regular file)", rel));
        } else if (auto have = present_copy(local, local_name, st.size)) {
            journal.line(fmt::format("  skip  {}  (already present)", rel));
            if (local.keep && *have != local.write / local_name && exists_no_follow(local.write / local_name)) {
                // A copy of another size that an earlier pull left in the workspace would replace
                // the good one when the take is completed.
                (void)platform::remove_file(local.write / local_name);
            }
            // On the writer, and like a final name not before the plan is complete.
            const PlanStream* gate = local.in_workspace && *have == local.write / local_name ? nullptr : &c.plan;
            c.writer.run([path = *have, rel, st, gate]() -> Outcome {
                if (gate && !plan_complete(*gate)) return plan_failed();
                return times_outcome(path, st.mtime_ns, st.birthtime_ns, rel);
            }, false, gate != nullptr);
            journal.step();
            c.stats.already_present += 1;
        } else {
            journal.line(fmt::format("  pull  {}  ({})", rel, human_size(st.size)));
            // The folder is made again if it went away meanwhile; on the writer, ahead of the file.
            c.writer.run([dir = local.write] { return task_result(platform::create_folders(dir)); });
            journal.step([dir = local.write](const std::string& e) { return fmt::format("mkdir {}: {}", shown_text(dir), e); });
            auto copied = copy_file(c, device_path, rel, st, local.write / local_name, local.final_path(local_name),
                                    local.in_workspace);
            if (!copied) return copied;
        }
    }
    return {};
}

}  // namespace

ProgressState::ProgressState() = default;
ProgressState::~ProgressState() = default;

ChunkWriter& ProgressState::writer() {
    if (!writer_) writer_ = std::make_unique<ChunkWriter>();
    return *writer_;
}

void ProgressState::report() const {
    if (report_fn) report_fn(PullProgressReport{bytes_done, bytes_total, takes_done, takes_total});
}

fs::path local_path(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string path_text(const fs::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

std::string partial_file_name(const std::string& name) {
    static constexpr std::string_view kSuffix = ".tarsk-partial";
    std::string full = "." + name + std::string(kSuffix);
    if (full.size() <= platform::MAX_NAME_BYTES) return full;
    // Too long for one name: the start of the name (whole UTF-8 characters) and a hash of all of it.
    const std::string tag = fmt::format("~{:016x}", fnv1a64(name));
    std::size_t cut = platform::MAX_NAME_BYTES - 1 - tag.size() - kSuffix.size();
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return "." + name.substr(0, cut) + tag + std::string(kSuffix);
}
std::string partial_take_folder_name(const std::string& take_id) {
    return "." + take_id + std::string(takes_local::WORKSPACE_SUFFIX);
}
std::string complete_take_folder_name(const std::string& take_id) {
    return "." + take_id + std::string(takes_local::COMPLETE_WORKSPACE_SUFFIX);
}

TakeIdSet present_take_ids(const std::vector<takes_local::LocalTake>& takes) {
    TakeIdSet ids;
    for (const auto& t : takes) ids.insert(t.take_id);
    return ids;
}

std::string human_size(std::uint64_t n) {
    if (n < 1024) return fmt::format("{} B", n);
    double x = static_cast<double>(n) / 1024.0;
    const char* unit = "KiB";
    if (x >= 1024.0) {
        x /= 1024.0;
        unit = "MiB";
        if (x >= 1024.0) {
            x /= 1024.0;
            unit = "GiB";
        }
    }
    return fmt::format("{:.1f} {}", x, unit);
}

std::string size_mismatch_text(const std::string& shown_path, std::uint64_t reported, std::uint64_t received) {
    return fmt::format(
        "size mismatch for {}: the phone reported {} bytes, {} bytes arrived — the copy was not kept; pull again to "
        "copy it anew.",
        shown_path, reported, received);
}

namespace {
std::atomic<bool> g_pull_running{false};
}  // namespace

std::optional<PullSlot> PullSlot::claim() {
    bool expected = false;
    if (!g_pull_running.compare_exchange_strong(expected, true)) return std::nullopt;
    return PullSlot();
}

bool PullSlot::taken() { return g_pull_running.load(); }

PullSlot::PullSlot(PullSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}

PullSlot::~PullSlot() {
    if (held_) g_pull_running.store(false);
}

Status<std::string> set_file_times(const fs::path& path, std::uint64_t mtime_ns, std::uint64_t birthtime_ns) {
    return platform::set_file_times(path, mtime_ns, birthtime_ns);
}

Result<std::string, std::string> find_recordings_folder(DeviceApi& api, afc_client_t afc, const LogFn& log,
                                                        bool debug) {
    static const char* const kProbes[] = {"/", ".", "", "Documents", "/Documents"};
    std::vector<std::string> best;
    for (const char* probe : kProbes) {
        std::string folder = probe;
        auto listed = afc_list_dir(api, afc, folder);
        if (!listed) {
            if (debug) log(fmt::format("  probe {}: {}", folder, listed.error()));
            continue;
        }
        auto names = collect_dir_names(listed.value());
        if (debug) log(fmt::format("  probe {}: {} entries [{}]", folder, names.size(), join(names, ", ")));
        for (const auto& n : names) {
            if (n != "Recordings") continue;
            if (folder.empty() || folder == ".") return std::string("Recordings");
            if (folder == "/") return std::string("/Recordings");
            return folder + "/Recordings";
        }
        if (names.size() > best.size()) best = std::move(names);
    }
    std::string found = best.empty() ? std::string("the container appears empty")
                                     : fmt::format("top-level entries found: {}", join(best, ", "));
    return err(fmt::format(
        "could not find a Recordings/ folder in the app's Documents container ({}). If empty, record a take in the "
        "Tarsk app first; if a folder is named differently, tell me what you see.",
        found));
}

void PlanStream::add(PlannedEntry entry) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back({false, std::move(entry)});
    }
    cv_.notify_all();
}

void PlanStream::end_folder() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back({true, {}});
    }
    cv_.notify_all();
}

void PlanStream::finish(const PullPlan& totals) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        totals_ = totals;
        state_ = State::Done;
    }
    cv_.notify_all();
}

void PlanStream::fail(std::string message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = std::move(message);
        state_ = State::Failed;
    }
    cv_.notify_all();
}

void PlanStream::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
}

bool PlanStream::cancelled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
}

PlanStream::State PlanStream::state(bool wait) const {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait) cv_.wait(lock, [this] { return state_ != State::Running; });
    return state_;
}

PullPlan PlanStream::totals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return totals_;
}

std::string PlanStream::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

const PlanStream::Item* PlanStream::next(std::size_t& cursor) const {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return cursor < items_.size() || state_ != State::Running; });
    // A failed plan ends the copy even where items are left.
    if (state_ == State::Failed || cursor >= items_.size()) return nullptr;
    return &items_[cursor++];
}

Status<std::string> plan_pull(DeviceApi& api, afc_client_t afc, const std::string& device_folder,
                              const fs::path& local_folder, const TakeIdSet& present, PullPlan& plan,
                              PlanStream& out) {
    return plan_dir(api, afc, device_folder, LocalDir{local_folder, std::nullopt, false}, present, plan, out);
}

Status<std::string> copy_tree(DeviceApi& api, afc_client_t afc, const std::string& device_folder,
                              const PlanStream& plan, const fs::path& local_folder, const std::string& parent_rel,
                              const LogFn& log, ProgressState& progress, PullStats& stats, const PlannedFn& planned,
                              const TakeIdSet& unfinished) {
    ChunkWriter& writer = progress.writer();
    Journal journal(log, progress, writer, plan, planned);
    Copy c{api, afc, progress, stats, writer, journal, plan, 0, {}, &unfinished, {}, {}};
    auto copied = copy_dir(c, device_folder, LocalDir{local_folder, std::nullopt, false}, parent_rel);
    if (!copied) return copied;
    // The names the copy made are on the disk before it counts as done.
    writer.run(
        [folders = std::move(c.changed_folders)]() -> Outcome {
            for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
                if (auto done = platform::sync_folder(*it); !done) {
                    return {Outcome::Kind::Failed, fmt::format("sync {}: {}", shown_text(*it), done.error())};
                }
            }
            return {};
        },
        true);
    journal.step();
    auto shown = journal.pump(true);
    if (!shown) return journal.fail(shown.error());
    report_copying_workspaces(c, local_folder, log);
    return {};
}

namespace {

// Makes the plan on a thread of its own, on a second AFC session when the phone gives one (else
// on the copy's session, whose calls the device library takes one at a time), so that the copy
// can begin before the whole tree has been looked at. Stopped and joined before the device
// handles are released.
class Planner {
public:
    Planner(DeviceApi& api, const DeviceHandles& main, std::string folder, fs::path target, const TakeIdSet& present,
            PlanStream& out)
        : out_(out) {
        auto make_plan = [this, &api, &main, folder = std::move(folder), target = std::move(target), &present] {
            try {
                DeviceHandles second = open_second_session(api, main);
                PullPlan plan;
                auto planned = plan_pull(api, second.afc ? second.afc : main.afc, folder, target, present, plan, out_);
                second.release();
                if (planned) {
                    out_.finish(plan);
                } else {
                    out_.fail(planned.error());
                }
            } catch (...) {
                // Passed on to the pull's thread (rethrow()), as when the plan ran there.
                thrown_ = std::current_exception();
                out_.fail({});
            }
        };
        try {
            thread_ = std::thread(make_plan);
        } catch (const std::system_error&) {
            // No thread to be had (a process limit): the whole plan is made here, before the copy.
            make_plan();
        }
    }
    Planner(const Planner&) = delete;
    Planner& operator=(const Planner&) = delete;
    ~Planner() { stop(); }

    void stop() {
        if (!thread_.joinable()) return;
        out_.cancel();
        thread_.join();
    }
    // Stops, and throws what the planning thread threw, if anything.
    void rethrow() {
        stop();
        if (thrown_) std::rethrow_exception(thrown_);
    }

private:
    PlanStream& out_;
    std::exception_ptr thrown_;
    std::thread thread_;
};

}  // namespace

Status<PullError> pull_from_phone(const std::string& library, const LogFn& log, const PullProgressFn& progress) {
    return pull_from_phone(real_device_api(), library, log, progress);
}

Status<PullError> pull_from_phone(DeviceApi& api, const std::string& library, const LogFn& log,
                                  const PullProgressFn& progress, const LocalScanFn& scan) {
    const auto slot = PullSlot::claim();
    if (!slot) return err(PullError{PULL_RUNNING_TEXT});
    log(fmt::format("Destination: {}", library));

    bool debug = std::getenv(IMD_DEBUG_ENV) != nullptr;
    if (debug) {
        api.set_debug_level(1);
        log("libimobiledevice debug logging enabled (see the console for stderr).");
    }

    // A take whose files were all copied by a pull that stopped while moving them into place is
    // finished first, whatever the phone holds now. One that cannot be finished is left as it is
    // and passed over by the copy; the others go on.
    TakeIdSet unfinished;
    std::uint64_t not_finished = finish_interrupted_takes(local_path(library) / "Raw", log, unfinished);

    auto opened = open_app_container(api, log, debug);
    if (!opened) {
        log(fmt::format("ERROR: {}", opened.error().message));
        return err(opened.error());
    }
    // Released by the owner also when an exception passes through the pull.
    DeviceHandles handles = std::move(opened).value();
    auto fail = [&](const std::string& message) -> Status<PullError> {
        release_device_handles(handles);
        log(fmt::format("ERROR: {}", message));
        return err(PullError{message});
    };

    auto recordings = find_recordings_folder(api, handles.afc, log, debug);
    if (!recordings) return fail(recordings.error());

    TakeIdSet present = present_take_ids(scan(local_path(library)));
    if (!present.empty()) log(fmt::format("{} take(s) already present locally — those will be skipped.", present.size()));

    fs::path target = local_path(library) / "Raw";
    TakeIdSet passed_over = present;
    passed_over.insert(unfinished.begin(), unfinished.end());

    // Declared in this order so that the planner stops first, then the writer, and the plan they
    // both look at goes last.
    PlanStream plan_stream;
    ProgressState state;
    state.report_fn = progress;
    Planner planner(api, handles, recordings.value(), target, passed_over, plan_stream);

    PullPlan plan;
    auto on_planned = [&](const PullPlan& totals) {
        plan = totals;
        log(fmt::format("To pull: {} take(s), {} file(s), {}.", plan.takes, plan.files, human_size(plan.bytes)));
        state.bytes_total = plan.bytes;
        state.takes_total = plan.takes;
        state.report();
    };
    PullStats stats;
    auto copied =
        copy_tree(api, handles.afc, recordings.value(), plan_stream, target, "", log, state, stats, on_planned, unfinished);
    planner.rethrow();
    if (!copied) return fail(copied.error());

    if (progress) progress(PullProgressReport{plan.bytes, plan.bytes, plan.takes, plan.takes});
    release_device_handles(handles);

    // A take that could not be finished fails that take alone; the pull still ends as an error.
    not_finished += stats.takes_unfinished;
    if (not_finished > 0) {
        const std::string message = fmt::format("{} take(s) could not be finished", not_finished);
        log(fmt::format("ERROR: {}", message));
        return err(PullError{message});
    }
    std::string line = fmt::format("Finished — {} pulled ({}), {} already present.", stats.files_pulled,
                                   human_size(stats.bytes_pulled), stats.already_present);
    if (stats.takes_skipped > 0) line += fmt::format(" {} take(s) skipped (already pulled/organized).", stats.takes_skipped);
    log(line);
    return {};
}

}  // namespace tessolvane_core::pull
