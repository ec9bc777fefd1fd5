#include "pull_workspace.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/local_file.hpp"
#include "pull.hpp"
#include "takes_local.hpp"

namespace fs = std::filesystem;
using tessolvane_core::takes_local::is_take_id;

namespace tessolvane_core::pull {

namespace {

// True when `p` exists (following links) with exactly `size` bytes.
bool local_file_has_size(const fs::path& p, std::uint64_t size) {
    std::error_code ec;
    auto s = fs::file_size(p, ec);
    return !ec && s == size;
}

}  // namespace

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

fs::path user_path(const fs::path& p) {
    fs::path out;
    for (const auto& part : p) {
        const std::string name = path_text(part);
        if (const auto workspace = takes_local::workspace_name(name)) {
            out /= local_path(std::string(workspace->take_id));
            continue;
        }
        out /= part;
    }
    return out;
}

std::string shown_text(const fs::path& p) { return path_text(user_path(p)); }

std::string rename_failure(const fs::path& from, const fs::path& to, const std::string& error) {
    const std::string a = shown_text(from), b = shown_text(to);
    if (a == b) return fmt::format("move {} → {}: {}", path_text(from), path_text(to), error);
    return fmt::format("rename {} to {}: {}", a, b, error);
}

std::optional<fs::path> present_copy(const LocalDir& dir, const fs::path& name, std::uint64_t size) {
    if (dir.keep && local_file_has_size(*dir.keep / name, size)) return *dir.keep / name;
    if (local_file_has_size(dir.write / name, size)) return dir.write / name;
    return std::nullopt;
}

TakeTarget take_target(const LocalDir& parent, const std::string& name) {
    const fs::path final_dir = parent.write / local_path(name);
    const fs::path work = parent.write / local_path(partial_take_folder_name(name));
    if (!exists_no_follow(final_dir)) return {{work, std::nullopt, true}, std::nullopt};
    if (is_folder(final_dir)) return {{work, final_dir, true}, std::nullopt};
    auto made = platform::create_folders(final_dir);  // fails: something else is there
    return {{work, std::nullopt, true},
            fmt::format("mkdir {}: {}", shown_text(final_dir), made ? std::string("File exists") : made.error())};
}

namespace {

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

// The finish's messages name a workspace by its own name: it is what the user finds in Raw.
Status<std::string> synced(const fs::path& dir) {
    auto done = platform::sync_folder(dir);
    if (!done) return err(fmt::format("sync {}: {}", path_text(dir), done.error()));
    return {};
}

// Puts the entries of `dir` and of every folder below it on the disk.
Status<std::string> sync_tree(const fs::path& dir) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            if (auto done = synced(it->path()); !done) return done;
        }
    }
    if (ec) return err(fmt::format("read {}: {}", path_text(dir), os_error_text(ec.value())));
    return synced(dir);
}

// Moves what the workspace `from` holds into the existing folder `to`: files replace a file of the
// same name (a copy of another size, as the copy rules replace one), folders are merged. The
// user's other files in `to` stay as they are. Leftover temporary files are removed; only folders
// the pull made are removed, and only when empty. Each folder's new entries are put on the disk.
Status<std::string> move_into(const fs::path& from, const fs::path& to) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) return err(fmt::format("read {}: {}", path_text(from), os_error_text(ec.value())));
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
    return synced(to);
}

// A complete workspace becomes its take folder: renamed to it when there is none, else its files
// move into it. The workspace is gone only once everything is in.
Status<std::string> complete_take(const fs::path& workspace, const fs::path& final_dir) {
    if (!exists_no_follow(final_dir)) {
        auto renamed = platform::rename_no_replace(workspace, final_dir);
        if (!renamed) return err(rename_failure(workspace, final_dir, renamed.error()));
        return synced(final_dir.parent_path());
    }
    if (!is_folder(final_dir)) {
        auto made = platform::create_folders(final_dir);
        return err(fmt::format("mkdir {}: {}", shown_text(final_dir), made ? std::string("File exists") : made.error()));
    }
    auto moved = move_into(workspace, final_dir);
    if (!moved) return moved;
    if (auto removed = platform::remove_empty_folder(workspace); !removed) {
        return err(fmt::format("remove {}: {}", path_text(workspace), removed.error()));
    }
    return synced(final_dir.parent_path());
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

}  // namespace

Status<std::string> finish_take(const LocalDir& take, const fs::path& final_dir) {
    remove_partial_files(take.write);
    // Every file in the workspace is on the disk already; so must its names be before the take
    // folder shows them.
    if (auto done = sync_tree(take.write); !done) return done;
    if (!take.keep) {
        auto renamed = platform::rename_no_replace(take.write, final_dir);
        if (!renamed) return err(rename_failure(take.write, final_dir, renamed.error()));
        return {};  // the parent folder is put on the disk with the pull's other folders
    }
    // Its files move into the take folder one by one: the workspace is marked complete first, so
    // that a pull stopped among the moves is finished by the next one, whatever the phone holds.
    const fs::path complete = take.write.parent_path() / local_path(complete_take_folder_name(path_text(final_dir.filename())));
    auto marked = platform::rename_no_replace(take.write, complete);
    if (!marked) return err(rename_failure(take.write, complete, marked.error()));
    if (auto done = synced(complete.parent_path()); !done) return done;
    return complete_take(complete, final_dir);
}

namespace {

// The take workspaces in `dir`, then those in the folders below it that are not take folders.
void find_workspaces(const fs::path& dir, bool complete, std::vector<fs::path>& out) {
    std::vector<fs::path> here, below;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
        const std::string name = path_text(it->path().filename());
        if (const auto workspace = takes_local::workspace_name(name)) {
            if (workspace->complete == complete) here.push_back(it->path());
        } else if (!is_take_id(name)) {
            below.push_back(it->path());
        }
    }
    // In name order, so that each pull names them in the same order.
    std::sort(here.begin(), here.end());
    std::sort(below.begin(), below.end());
    out.insert(out.end(), here.begin(), here.end());
    for (const auto& sub : below) find_workspaces(sub, complete, out);
}

std::vector<fs::path> workspaces_below(const fs::path& raw, bool complete) {
    std::vector<fs::path> out;
    if (is_folder(raw)) find_workspaces(raw, complete, out);
    return out;
}

}  // namespace

std::uint64_t finish_interrupted_takes(const fs::path& raw, const LogFn& log, std::set<std::string>& unfinished) {
    std::uint64_t failed = 0;
    std::error_code ec;
    for (const auto& workspace : workspaces_below(raw, true)) {
        const fs::path final_dir = user_path(workspace);
        const std::string take_id = path_text(final_dir.filename());
        if (!exists_no_follow(final_dir)) {
            // The take folder it was being moved into is gone, and with it the files already moved:
            // the workspace holds part of the take only. It goes back to copying, so that the
            // take is pulled again (what it holds counts as present) or, if the phone no longer
            // has the take, stays where it is.
            const fs::path copying = workspace.parent_path() / local_path(partial_take_folder_name(take_id));
            if (auto back = platform::rename_no_replace(workspace, copying); !back) {
                log(fmt::format("ERROR: {}", rename_failure(workspace, copying, back.error())));
            } else if (auto done = synced(workspace.parent_path()); !done) {
                log(fmt::format("ERROR: {}", done.error()));
            } else {
                continue;
            }
        } else if (auto done = complete_take(workspace, final_dir); !done) {
            log(fmt::format("ERROR: {}", done.error()));
        } else {
            log(fmt::format("  done  {}/  (finished from an interrupted pull)", path_text(fs::relative(final_dir, raw, ec))));
            continue;
        }
        unfinished.insert(take_id);
        failed += 1;
    }
    return failed;
}

std::vector<CopyingWorkspace> copying_workspaces(const fs::path& raw) {
    std::vector<CopyingWorkspace> out;
    for (auto& path : workspaces_below(raw, false)) {
        std::uint64_t files = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file(ec) && !it->is_symlink(ec) && !is_partial_file_name(path_text(it->path().filename()))) {
                files += 1;
            }
        }
        out.push_back({std::move(path), files});
    }
    return out;
}

}  // namespace tessolvane_core::pull
