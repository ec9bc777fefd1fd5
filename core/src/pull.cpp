#include "pull.hpp"

#include <cctype>
#include <cstdlib>
#include <system_error>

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

std::string ec_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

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

std::string join_rel(const std::string& parent_rel, const std::string& name) {
    return parent_rel.empty() ? name : parent_rel + "/" + name;
}

// Where a take folder is assembled: its final folder moves there first when one exists, so that
// files already present are kept and the final name appears only once the take is complete.
Status<std::string> prepare_take_workspace(const fs::path& final_dir, const fs::path& work_dir) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(final_dir, ec))) return {};
    if (fs::exists(fs::symlink_status(work_dir, ec))) {
        // Left by an interrupted pull; the final folder holds the fuller state.
        fs::remove_all(work_dir, ec);
        if (ec) return err(fmt::format("remove {}: {}", path_text(work_dir), ec_text(ec)));
    }
    fs::rename(final_dir, work_dir, ec);
    if (ec) return err(fmt::format("rename {} to {}: {}", path_text(final_dir), path_text(work_dir), ec_text(ec)));
    return {};
}

Status<std::string> copy_file_from_device(DeviceApi& api, afc_client_t afc, const std::string& device_path,
                                          const fs::path& local_file, ProgressState& progress) {
    auto c_path = to_c_string(device_path);
    if (!c_path) return err(c_path.error());
    std::uint64_t handle = 0;
    if (api.afc_file_open_read(afc, c_path.value().c_str(), &handle) != 0) {
        return err(fmt::format("cannot open {} on the device", device_path));
    }
    fs::path partial = local_file.parent_path() / local_path(partial_file_name(path_text(local_file.filename())));
    platform::LocalFile out;
    if (auto created = out.create(partial); !created) {
        api.afc_file_close(afc, handle);
        return err(fmt::format("create {}: {}", path_text(local_file), created.error()));
    }
    auto abandon = [&](bool close_device, std::string message) -> Status<std::string> {
        if (close_device) api.afc_file_close(afc, handle);
        (void)out.close();
        (void)platform::remove_file(partial);
        return err(std::move(message));
    };

    std::vector<char>& buf = progress.copy_buffer();
    for (;;) {
        std::uint32_t got = 0;
        int rc = api.afc_file_read(afc, handle, buf.data(), static_cast<std::uint32_t>(kChunk), &got);
        if (rc != 0) {
            // After a lost connection every further call on the session fails too (or waits for
            // the library's time limit), so the device file is left to the session's release.
            return abandon(rc != kAfcMuxError, fmt::format("read error on {}", device_path));
        }
        if (got == 0) break;
        if (auto wrote = out.write_all(buf.data(), got); !wrote) {
            return abandon(true, fmt::format("write {}: {}", path_text(local_file), wrote.error()));
        }
        progress.bytes_done += got;
        progress.report();
    }
    api.afc_file_close(afc, handle);
    if (auto closed = out.close(); !closed) {
        return abandon(false, fmt::format("write {}: {}", path_text(local_file), closed.error()));
    }
    if (auto renamed = platform::replace_file(partial, local_file); !renamed) {
        (void)platform::remove_file(partial);
        return err(fmt::format("rename {} to {}: {}", path_text(partial), path_text(local_file), renamed.error()));
    }
    return {};
}

}  // namespace

std::vector<char>& ProgressState::copy_buffer() {
    if (buffer_.size() != kChunk) buffer_.assign(kChunk, 0);
    return buffer_;
}

void ProgressState::report() const {
    if (report_fn) report_fn(PullProgressReport{bytes_done, bytes_total, takes_done, takes_total});
}

fs::path local_path(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string path_text(const fs::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

bool is_plain_entry_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return false;
#ifdef _WIN32
    // A colon names a drive or a stream; the DOS device names open devices, not files.
    if (name.find(':') != std::string::npos) return false;
    std::string stem = name.substr(0, name.find('.'));
    for (auto& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4", "COM5",
                                           "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4",
                                           "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    for (const char* d : kDevices) {
        if (stem == d) return false;
    }
#endif
    fs::path p = local_path(name);
    return !p.has_root_name() && !p.has_root_directory() && p.filename() == p;
}

std::string partial_file_name(const std::string& name) { return "." + name + ".tarsk-partial"; }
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
        fs::path local = local_folder / local_path(name);
        switch (st.value().kind) {
        case RemoteStat::Kind::Dir: {
            if (take) {
                plan.takes += 1;
                std::error_code ec;
                if (!fs::exists(local, ec)) local = local_folder / local_path(partial_take_folder_name(name));
            }
            auto sub = plan_pull(api, afc, device_path, local, present, plan);
            if (!sub) return sub;
            break;
        }
        case RemoteStat::Kind::File:
            if (!local_file_has_size(local, st.value().size)) {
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

Status<std::string> copy_tree(DeviceApi& api, afc_client_t afc, const std::string& device_folder,
                              const fs::path& local_folder, const std::string& parent_rel, const TakeIdSet& present,
                              const LogFn& log, ProgressState& progress, PullStats& stats) {
    auto listed = afc_list_dir(api, afc, device_folder);
    if (!listed) return err(listed.error());
    std::error_code ec;
    fs::create_directories(local_folder, ec);
    if (ec) return err(fmt::format("mkdir {}: {}", path_text(local_folder), ec_text(ec)));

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
            // Names come from the phone; one that would step outside its folder never reaches a path.
            log(fmt::format("  skip  {}  (not a plain file or folder name)", rel));
            continue;
        }
        std::string device_path = device_folder + "/" + name;
        fs::path local = local_folder / local_path(name);
        auto st_result = afc_stat(api, afc, device_path);
        if (!st_result) return err(st_result.error());
        const RemoteStat& st = st_result.value();

        if (st.kind == RemoteStat::Kind::Dir) {
            if (take) {
                progress.takes_done += 1;
                progress.report();
            }
            log(fmt::format("  dir   {}/", rel));
            if (take) {
                fs::path work = local_folder / local_path(partial_take_folder_name(name));
                auto prepared = prepare_take_workspace(local, work);
                if (!prepared) return prepared;
                auto sub = copy_tree(api, afc, device_path, work, rel, present, log, progress, stats);
                if (!sub) return sub;
                fs::rename(work, local, ec);
                if (ec) return err(fmt::format("rename {} to {}: {}", path_text(work), path_text(local), ec_text(ec)));
            } else {
                auto sub = copy_tree(api, afc, device_path, local, rel, present, log, progress, stats);
                if (!sub) return sub;
            }
            auto timed = set_file_times(local, st.mtime_ns, st.birthtime_ns);
            if (!timed) log(fmt::format("  warn  couldn't set timestamps on {}/: {}", rel, timed.error()));
        } else if (st.kind == RemoteStat::Kind::Other) {
            log(fmt::format("  skip  {} (not a regular file)", rel));
        } else if (local_file_has_size(local, st.size)) {
            log(fmt::format("  skip  {}  (already present)", rel));
            auto timed = set_file_times(local, st.mtime_ns, st.birthtime_ns);
            if (!timed) log(fmt::format("  warn  couldn't set timestamps on {}: {}", rel, timed.error()));
            stats.already_present += 1;
        } else {
            log(fmt::format("  pull  {}  ({})", rel, human_size(st.size)));
            fs::path parent = local.parent_path();
            fs::create_directories(parent, ec);
            if (ec) return err(fmt::format("mkdir {}: {}", path_text(parent), ec_text(ec)));
            auto copied = copy_file_from_device(api, afc, device_path, local, progress);
            if (!copied) return copied;
            auto timed = set_file_times(local, st.mtime_ns, st.birthtime_ns);
            if (!timed) log(fmt::format("  warn  couldn't set timestamps on {}: {}", rel, timed.error()));
            stats.files_pulled += 1;
            stats.bytes_pulled += st.size;
        }
    }
    return {};
}

Status<PullError> pull_from_phone(const std::string& library, const LogFn& log, const PullProgressFn& progress) {
    return pull_from_phone(real_device_api(), library, log, progress);
}

Status<PullError> pull_from_phone(DeviceApi& api, const std::string& library, const LogFn& log,
                                  const PullProgressFn& progress) {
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
    DeviceHandles handles = opened.value();
    auto fail = [&](const std::string& message) -> Status<PullError> {
        release_device_handles(handles);
        log(fmt::format("ERROR: {}", message));
        return err(PullError{message});
    };

    auto recordings = find_recordings_folder(api, handles.afc, log, debug);
    if (!recordings) return fail(recordings.error());

    TakeIdSet present = present_take_ids(takes_local::scan_local_takes(local_path(library)));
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
