#include "pull.hpp"

#include <algorithm>
#include <atomic>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/file_times.hpp"
#include "platform/local_file.hpp"
#include "takes_local.hpp"

namespace fs = std::filesystem;
using tessolvane_core::takes_local::is_take_id;

namespace tessolvane_core::pull {

namespace {

constexpr std::size_t kChunk = 1048576;
constexpr int kAfcMuxError = 30;  // the connection to the phone is gone

std::string join(const std::vector<std::string>& names, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += sep;
        out += names[i];
    }
    return out;
}

// True when `p` exists (following links) with exactly `size` bytes.
bool local_file_has_size(const fs::path& p, std::uint64_t size) {
    std::error_code ec;
    auto s = fs::file_size(p, ec);
    return !ec && s == size;
}

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

std::string join_rel(const std::string& parent_rel, const std::string& name) {
    return parent_rel.empty() ? name : parent_rel + "/" + name;
}

// A path as the user will find it once its take is complete: a take's workspace stands for the
// take folder it becomes. Messages name these paths, never a workspace's hidden name.
fs::path user_path(const fs::path& p) {
    static constexpr std::string_view kSuffix = ".tarsk-pulling";
    fs::path out;
    for (const auto& part : p) {
        const std::string name = path_text(part);
        if (name.size() > kSuffix.size() + 1 && name.front() == '.' &&
            name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
            const std::string id = name.substr(1, name.size() - kSuffix.size() - 1);
            if (is_take_id(id)) {
                out /= local_path(id);
                continue;
            }
        }
        out /= part;
    }
    return out;
}

std::string shown_text(const fs::path& p) { return path_text(user_path(p)); }

// A failed rename, named by where things were going: when both ends show as one path (a
// workspace and its take folder), the message names only that path.
std::string rename_failure(const fs::path& from, const fs::path& to, const std::string& error) {
    const std::string a = shown_text(from), b = shown_text(to);
    if (a == b) return fmt::format("create {}: {}", b, error);
    return fmt::format("rename {} to {}: {}", a, b, error);
}

// Where the entries of one device folder go. Outside take folders `write` is the local folder
// itself. Inside a take folder `write` is the take's workspace (or a folder in it), and `keep` is
// the matching folder of the existing take folder when there is one: its files already count, and
// the new files move into it once the take is complete.
struct LocalDir {
    fs::path write;
    std::optional<fs::path> keep;
    bool in_workspace = false;

    LocalDir sub(const fs::path& name) const {
        return {write / name, keep ? std::optional<fs::path>(*keep / name) : std::nullopt, in_workspace};
    }
    // Where a file of this folder ends up.
    fs::path final_path(const fs::path& name) const { return keep ? *keep / name : write / name; }
};

// The local copy of a device file that already counts: the kept folder's first, then the written
// one's; none when neither has the device size.
std::optional<fs::path> present_copy(const LocalDir& dir, const fs::path& name, std::uint64_t size) {
    if (dir.keep && local_file_has_size(*dir.keep / name, size)) return *dir.keep / name;
    if (local_file_has_size(dir.write / name, size)) return dir.write / name;
    return std::nullopt;
}

// How a take folder met on the phone is assembled locally.
struct TakeTarget {
    LocalDir dir;                     // where its entries go
    std::optional<std::string> fail;  // a thing that is no folder holds the take's name
};

TakeTarget take_target(const LocalDir& parent, const std::string& name) {
    const fs::path final_dir = parent.write / local_path(name);
    const fs::path work = parent.write / local_path(partial_take_folder_name(name));
    if (!exists_no_follow(final_dir)) return {{work, std::nullopt, true}, std::nullopt};
    if (is_folder(final_dir)) return {{work, final_dir, true}, std::nullopt};
    auto made = platform::create_folders(final_dir);  // fails: something else is there
    return {{work, std::nullopt, true},
            fmt::format("mkdir {}: {}", shown_text(final_dir), made ? std::string("File exists") : made.error())};
}

bool is_artifact_file_name(const std::string& name) {
    for (const auto& row : takes_local::RAW_ARTIFACT_FILES) {
        if (row.file_name == name) return true;
    }
    return false;
}

bool is_partial_file_name(const std::string& name) {
    static constexpr std::string_view kSuffix = ".tarsk-partial";
    return name.size() > kSuffix.size() && name.front() == '.' &&
           name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

// Moves what the workspace `from` holds into the existing folder `to`: files replace a file of the
// same name (a copy of another size, as the copy rules replace one), folders are merged. The ten
// artifact names come last, so `to` counts as a take only once everything else is in. Leftover
// temporary files are removed; only folders the pull made are removed, and only when empty.
Status<std::string> move_into(const fs::path& from, const fs::path& to) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) return err(fmt::format("read {}: {}", shown_text(from), os_error_text(ec.value())));
    std::stable_partition(entries.begin(), entries.end(), [](const fs::directory_entry& e) {
        return !is_artifact_file_name(path_text(e.path().filename()));
    });
    for (const auto& e : entries) {
        const fs::path target = to / e.path().filename();
        const std::string name = path_text(e.path().filename());
        if (e.is_directory(ec) && !e.is_symlink(ec)) {
            if (!exists_no_follow(target)) {
                auto moved = platform::rename_no_replace(e.path(), target);
                if (!moved) return err(rename_failure(e.path(), target, moved.error()));
                continue;
            }
            if (!is_folder(target)) {
                auto made = platform::create_folders(target);
                return err(fmt::format("mkdir {}: {}", shown_text(target), made ? std::string("File exists") : made.error()));
            }
            // The folder already carries the phone's times; what moves into it keeps them.
            const auto times = fs::last_write_time(target, ec);
            const bool had_times = !ec;
            auto merged = move_into(e.path(), target);
            if (!merged) return merged;
            (void)platform::remove_empty_folder(e.path());
            if (had_times) fs::last_write_time(target, times, ec);
        } else if (is_partial_file_name(name)) {
            (void)platform::remove_file(e.path());
        } else {
            auto moved = platform::replace_file(e.path(), target);
            if (!moved) return err(rename_failure(e.path(), target, moved.error()));
        }
    }
    return {};
}

// Removes the temporary files an interrupted pull left anywhere in the workspace `dir` (the
// phone may no longer have the file they were for), so none reaches a finished take folder.
void remove_partial_files(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec) && is_partial_file_name(path_text(it->path().filename()))) stale.push_back(it->path());
    }
    for (const auto& p : stale) (void)platform::remove_file(p);
}

// The final step of a take: the workspace becomes the take folder, or its files move into the
// take folder that was there.
Status<std::string> finish_take(const LocalDir& take, const fs::path& final_dir) {
    if (take.keep) {
        auto moved = move_into(take.write, final_dir);
        if (!moved) return moved;
        (void)platform::remove_empty_folder(take.write);
        return {};
    }
    remove_partial_files(take.write);
    auto renamed = platform::rename_no_replace(take.write, final_dir);
    if (!renamed) {
        return err(rename_failure(take.write, final_dir, renamed.error()));
    }
    return {};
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

// The copy's buffers and the thread that writes them. The pull's thread reads a chunk from the
// phone into a free buffer and queues it; the writer writes queued chunks in order meanwhile.
// The pull's thread learns which chunks are written (and reports them) between its reads, so log
// lines and progress reports keep their order. A few buffers absorb the moments when either side
// is held up. The thread starts with the first queued chunk of a pull and ends with the pull.
class ChunkWriter {
public:
    static constexpr std::size_t kBuffers = 4;

    ChunkWriter() {
        for (auto& slot : slots_) slot.buffer.assign(kChunk, 0);
    }
    ~ChunkWriter() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    // The buffer the next chunk is read into; waits while every buffer is queued. collect() must
    // run between this and submit().
    char* next_buffer() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return submitted_ - written_ < kBuffers; });
        return slots_[submitted_ % kBuffers].buffer.data();
    }

    // Queues the first `len` bytes of the buffer from next_buffer() to be written to `file`.
    void submit(platform::LocalFile& file, std::uint32_t len) {
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Slot& slot = slots_[submitted_ % kBuffers];
            slot.file = &file;
            slot.len = len;
            ++submitted_;
        }
        cv_.notify_all();
    }

    // Calls `written(bytes)` for each chunk written since the last call, in order, without waiting;
    // then fails with the first write error, if a write failed.
    template <class F>
    Status<std::string> collect(F&& written) {
        std::array<std::uint32_t, kBuffers> sizes{};
        std::size_t n = 0;
        std::optional<std::string> failure;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const std::uint64_t good_end = std::min(written_, failed_at_);
            for (; collected_ < good_end; ++collected_) sizes[n++] = slots_[collected_ % kBuffers].len;
            if (failed_at_ < written_) {
                failure = error_;
                collected_ = written_;
            }
        }
        for (std::size_t i = 0; i < n; ++i) written(sizes[i]);
        if (failure) return err(std::move(*failure));
        return {};
    }

    // Waits until every queued chunk is written, or passed over after a failed write.
    void drain() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return written_ == submitted_; });
    }

    // Forgets a failure once the copy has given up its file, and what was not collected of it.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_at_ = kNone;
        error_.clear();
        collected_ = written_;
    }

private:
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};

    struct Slot {
        std::vector<char> buffer;
        platform::LocalFile* file = nullptr;
        std::uint32_t len = 0;
    };

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || written_ < submitted_; });
            if (stop_) return;
            const std::uint64_t index = written_;
            Slot& slot = slots_[index % kBuffers];
            const bool skip = failed_at_ != kNone;  // the file already failed: its later chunks go nowhere
            lock.unlock();
            Status<std::string> wrote;
            if (!skip) wrote = slot.file->write_all(slot.buffer.data(), slot.len);
            lock.lock();
            if (!wrote) {
                failed_at_ = index;
                error_ = wrote.error();
            }
            ++written_;
            cv_.notify_all();
        }
    }

    std::array<Slot, kBuffers> slots_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t submitted_ = 0;  // chunks queued
    std::uint64_t written_ = 0;    // chunks the writer is done with
    std::uint64_t collected_ = 0;  // chunks the pull's thread has learnt about
    std::uint64_t failed_at_ = kNone;
    std::string error_;
    bool stop_ = false;
    std::thread thread_;
};

namespace {

// Waits for a file's queued chunks when its copy ends, also early, so that no write outlives the
// file it goes to, and leaves the writer ready for the next file.
class DrainOnExit {
public:
    explicit DrainOnExit(ChunkWriter& writer) : writer_(writer) {}
    ~DrainOnExit() {
        writer_.drain();
        writer_.reset();
    }
    DrainOnExit(const DrainOnExit&) = delete;
    DrainOnExit& operator=(const DrainOnExit&) = delete;

private:
    ChunkWriter& writer_;
};

// Copies one device file to `local_file` through a temporary name beside it. `shown` is where the
// file ends up, the path its messages name.
Status<std::string> copy_file_from_device(DeviceApi& api, afc_client_t afc, const std::string& device_path,
                                          std::uint64_t size, const fs::path& local_file, const fs::path& shown,
                                          ProgressState& progress) {
    auto c_path = to_c_string(device_path);
    if (!c_path) return err(c_path.error());
    std::uint64_t handle = 0;
    if (api.afc_file_open_read(afc, c_path.value().c_str(), &handle) != 0) {
        return err(fmt::format("cannot open {} on the device", device_path));
    }
    fs::path partial = local_file.parent_path() / local_path(partial_file_name(path_text(local_file.filename())));
    platform::LocalFile out;
    // A folder where the file belongs would only refuse the finished copy: find it before the
    // contents cross the cable, with the error creating the file there gives.
    auto created = platform::check_no_folder_at(shown);
    if (created && shown != local_file) created = platform::check_no_folder_at(local_file);
    if (created) created = out.create_exclusive(partial);
    if (!created) {
        api.afc_file_close(afc, handle);
        return err(fmt::format("create {}: {}", shown_text(shown), created.error()));
    }
    ChunkWriter& writer = progress.writer();
    auto abandon = [&](bool close_device, std::string message) -> Status<std::string> {
        writer.drain();
        writer.reset();
        if (close_device) api.afc_file_close(afc, handle);
        (void)out.close();
        (void)platform::remove_file(partial);
        return err(std::move(message));
    };
    auto report = [&](std::uint32_t bytes) {
        progress.bytes_done += bytes;
        progress.report();
    };

    // A file of more than one chunk is written on the writer thread while its next chunks are
    // read; a smaller one has nothing to overlap and is written here. Either way a chunk's
    // progress is reported once it is written, before anything else happens on this thread.
    const bool overlap = size > kChunk;
    DrainOnExit drain_on_exit(writer);
    // What arrives must be what the phone reported: a file that changed since it was examined, or
    // a read that ended early, is never kept under its final name.
    std::uint64_t received = 0;
    auto mismatch = [&] { return size_mismatch_text(shown_text(shown), size, received); };
    for (;;) {
        char* buf = writer.next_buffer();
        std::uint32_t got = 0;
        const int rc = api.afc_file_read(afc, handle, buf, static_cast<std::uint32_t>(kChunk), &got);
        // After a lost connection every further call on the session fails too (or waits for the
        // library's time limit), so the device file is left to the session's release.
        const bool device_alive = rc != kAfcMuxError;
        if (rc != 0) writer.drain();
        if (auto written = writer.collect(report); !written) {
            return abandon(device_alive, fmt::format("write {}: {}", shown_text(shown), written.error()));
        }
        if (rc != 0) return abandon(device_alive, fmt::format("read error on {}", device_path));
        if (got == 0) break;
        received += got;
        if (received > size) return abandon(true, mismatch());
        if (overlap) {
            writer.submit(out, got);
        } else if (auto wrote = out.write_all(buf, got); !wrote) {
            return abandon(true, fmt::format("write {}: {}", shown_text(shown), wrote.error()));
        } else {
            report(got);
        }
    }
    writer.drain();
    if (auto written = writer.collect(report); !written) {
        return abandon(true, fmt::format("write {}: {}", shown_text(shown), written.error()));
    }
    if (received != size) return abandon(true, mismatch());
    api.afc_file_close(afc, handle);
    if (auto closed = out.close(); !closed) {
        return abandon(false, fmt::format("write {}: {}", shown_text(shown), closed.error()));
    }
    if (auto renamed = platform::replace_file(partial, local_file); !renamed) {
        (void)platform::remove_file(partial);
        return err(rename_failure(partial, local_file, renamed.error()));
    }
    return {};
}

Status<std::string> plan_dir(DeviceApi& api, afc_client_t afc, const std::string& device_folder,
                             const LocalDir& local, const TakeIdSet& present, PullPlan& plan) {
    auto listed = afc_list_dir(api, afc, device_folder);
    if (!listed) return err(listed.error());
    for (const auto& name : listed.value()) {
        if (name == "." || name == "..") continue;
        bool take = is_take_id(name);
        if (take && present.count(name)) continue;
        if (!is_plain_entry_name(name)) continue;
        std::string device_path = device_folder + "/" + name;
        auto st = afc_stat(api, afc, device_path);
        if (!st) return err(st.error());
        switch (st.value().kind) {
        case RemoteStat::Kind::Dir: {
            if (take) plan.takes += 1;
            const LocalDir sub = take && !local.in_workspace ? take_target(local, name).dir : local.sub(local_path(name));
            auto planned = plan_dir(api, afc, device_path, sub, present, plan);
            if (!planned) return planned;
            break;
        }
        case RemoteStat::Kind::File:
            if (!present_copy(local, local_path(name), st.value().size)) {
                plan.files += 1;
                plan.bytes += st.value().size;
            }
            break;
        case RemoteStat::Kind::Other:
            break;
        }
    }
    return {};
}

Status<std::string> copy_dir(DeviceApi& api, afc_client_t afc, const std::string& device_folder,
                             const LocalDir& local, const std::string& parent_rel, const TakeIdSet& present,
                             const LogFn& log, ProgressState& progress, PullStats& stats) {
    auto listed = afc_list_dir(api, afc, device_folder);
    if (!listed) return err(listed.error());
    if (local.keep && exists_no_follow(*local.keep) && !is_folder(*local.keep)) {
        // The existing take folder has something else where the phone has this folder.
        auto made = platform::create_folders(*local.keep);
        return err(fmt::format("mkdir {}: {}", shown_text(*local.keep), made ? std::string("File exists") : made.error()));
    }
    if (auto made = platform::create_folders(local.write); !made) {
        return err(fmt::format("mkdir {}: {}", shown_text(local.write), made.error()));
    }

    for (const auto& name : listed.value()) {
        if (name == "." || name == "..") continue;
        bool take = is_take_id(name);
        if (take && present.count(name)) {
            log(fmt::format("  skip  {}/  (take already pulled/organized)", name));
            stats.takes_skipped += 1;
            continue;
        }
        std::string rel = join_rel(parent_rel, name);
        if (!is_plain_entry_name(name)) {
            // Names come from the phone; one that would step outside its folder, or that this
            // system cannot hold as it is, never reaches a path.
            log(fmt::format("  skip  {}  (not a plain file or folder name)", rel));
            continue;
        }
        std::string device_path = device_folder + "/" + name;
        const fs::path local_name = local_path(name);
        auto st_result = afc_stat(api, afc, device_path);
        if (!st_result) return err(st_result.error());
        const RemoteStat& st = st_result.value();

        if (st.kind == RemoteStat::Kind::Dir) {
            if (take) {
                progress.takes_done += 1;
                progress.report();
            }
            log(fmt::format("  dir   {}/", rel));
            fs::path final_dir = local.final_path(local_name);
            if (take && !local.in_workspace) {
                // A take folder is assembled in its workspace and appears (or is completed) only
                // once all its files are in.
                TakeTarget target = take_target(local, name);
                if (target.fail) return err(*target.fail);
                auto sub = copy_dir(api, afc, device_path, target.dir, rel, present, log, progress, stats);
                if (!sub) return sub;
                auto finished = finish_take(target.dir, final_dir);
                if (!finished) return finished;
            } else {
                auto sub = copy_dir(api, afc, device_path, local.sub(local_name), rel, present, log, progress, stats);
                if (!sub) return sub;
                if (local.keep && !exists_no_follow(final_dir)) final_dir = local.write / local_name;
            }
            auto timed = set_file_times(final_dir, st.mtime_ns, st.birthtime_ns);
            if (!timed) log(fmt::format("  warn  couldn't set timestamps on {}/: {}", rel, timed.error()));
        } else if (st.kind == RemoteStat::Kind::Other) {
            log(fmt::format("  skip  {} (not a regular file)", rel));
        } else if (auto have = present_copy(local, local_name, st.size)) {
            log(fmt::format("  skip  {}  (already present)", rel));
            if (local.keep && *have != local.write / local_name && exists_no_follow(local.write / local_name)) {
                // A copy of another size that an earlier pull left in the workspace would replace
                // the good one when the take is completed.
                (void)platform::remove_file(local.write / local_name);
            }
            auto timed = set_file_times(*have, st.mtime_ns, st.birthtime_ns);
            if (!timed) log(fmt::format("  warn  couldn't set timestamps on {}: {}", rel, timed.error()));
            stats.already_present += 1;
        } else {
            log(fmt::format("  pull  {}  ({})", rel, human_size(st.size)));
            if (auto made = platform::create_folders(local.write); !made) {
                return err(fmt::format("mkdir {}: {}", shown_text(local.write), made.error()));
            }
            const fs::path file = local.write / local_name;
            auto copied = copy_file_from_device(api, afc, device_path, st.size, file, local.final_path(local_name),
                                                progress);
            if (!copied) return copied;
            auto timed = set_file_times(file, st.mtime_ns, st.birthtime_ns);
            if (!timed) log(fmt::format("  warn  couldn't set timestamps on {}: {}", rel, timed.error()));
            stats.files_pulled += 1;
            stats.bytes_pulled += st.size;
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

bool is_plain_entry_name(const std::string& name, NameRules rules) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find_first_of(std::string("/\0", 2)) != std::string::npos) return false;
    if (rules == NameRules::Linux) return true;
    for (unsigned char c : name) {
        if (c < 0x20 || std::string_view("<>:\"\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
            return false;
        }
    }
    if (name.back() == '.' || name.back() == ' ') return false;
    // The device names open devices, not files, whatever extension follows.
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (auto& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
    const bool numbered = stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
                          stem[3] >= '1' && stem[3] <= '9';
    return !numbered;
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
std::string partial_take_folder_name(const std::string& take_id) { return "." + take_id + ".tarsk-pulling"; }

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

Status<std::string> plan_pull(DeviceApi& api, afc_client_t afc, const std::string& device_folder,
                              const fs::path& local_folder, const TakeIdSet& present, PullPlan& plan) {
    return plan_dir(api, afc, device_folder, LocalDir{local_folder, std::nullopt, false}, present, plan);
}

Status<std::string> copy_tree(DeviceApi& api, afc_client_t afc, const std::string& device_folder,
                              const fs::path& local_folder, const std::string& parent_rel, const TakeIdSet& present,
                              const LogFn& log, ProgressState& progress, PullStats& stats) {
    return copy_dir(api, afc, device_folder, LocalDir{local_folder, std::nullopt, false}, parent_rel, present, log,
                    progress, stats);
}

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

    PullPlan plan;
    auto planned = plan_pull(api, handles.afc, recordings.value(), target, present, plan);
    if (!planned) return fail(planned.error());
    log(fmt::format("To pull: {} take(s), {} file(s), {}.", plan.takes, plan.files, human_size(plan.bytes)));

    ProgressState state;
    state.bytes_total = plan.bytes;
    state.takes_total = plan.takes;
    state.report_fn = progress;
    state.report();

    PullStats stats;
    auto copied = copy_tree(api, handles.afc, recordings.value(), target, "", present, log, state, stats);
    if (!copied) return fail(copied.error());

    if (progress) progress(PullProgressReport{plan.bytes, plan.bytes, plan.takes, plan.takes});
    release_device_handles(handles);

    std::string line = fmt::format("Finished — {} pulled ({}), {} already present.", stats.files_pulled,
                                   human_size(stats.bytes_pulled), stats.already_present);
    if (stats.takes_skipped > 0) line += fmt::format(" {} take(s) skipped (already pulled/organized).", stats.takes_skipped);
    log(line);
    return {};
}

}  // namespace tessolvane_core::pull
