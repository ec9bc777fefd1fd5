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

std::string rename_failure(const fs::path& from, const fs::path& to, const std::string& error) {
    const std::string a = shown_text(from), b = shown_text(to);
    if (a == b) return fmt::format("create {}: {}", b, error);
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

}  // namespace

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

}  // namespace tessolvane_core::pull
