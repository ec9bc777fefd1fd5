#include "organize.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "log.hpp"
#include "platform/file_identity.hpp"
#include "platform/local_file.hpp"
#include "platform/rename_retry.hpp"
#include "platform/safe_move.hpp"

namespace tessolvane_core::organize {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::target("tessolvane_core::organize"); }

std::string shown(const fs::path& p) { return takes_local::lossy_path_text(p); }

// A relative path of ordinary names only: no drive, no root, no "." or "..". Empty parts (from
// repeated or trailing separators) name nothing and are allowed; an empty path is the root itself.
bool is_plain_relative(const std::string& text) {
    if (text.find('\0') != std::string::npos) return false;
    const fs::path p(text);
    if (p.has_root_name() || p.has_root_directory()) return false;
    for (const auto& part : p) {
        if (part == "." || part == "..") return false;
    }
    return true;
}

// Exactly one ordinary name component.
bool is_plain_name(const std::string& text) {
    if (text.empty() || text.find('\0') != std::string::npos) return false;
    const fs::path p(text);
    if (p.has_root_name() || p.has_root_directory()) return false;
    if (std::distance(p.begin(), p.end()) != 1) return false;
    return text != "." && text != "..";
}

// Whether `p` lies strictly below `root`, compared component by component.
bool is_below(const fs::path& p, const fs::path& root) {
    auto pi = p.begin();
    for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
        if (ri->empty()) {  // a trailing separator of the root
            --pi;
            continue;
        }
        if (pi == p.end() || *pi != *ri) return false;
    }
    for (; pi != p.end(); ++pi) {
        if (!pi->empty()) return true;
    }
    return false;
}

// Whether the two paths name one file: the file system's own answer when both exist (on Windows
// `Shoot/Sunset_…` and `shoot/sunset_…` are one file), else the paths as built.
bool same_place(const fs::path& a, const fs::path& b) {
    if (auto same = platform::same_file(a, b)) return *same;
    return a == b;
}

// Why the backend's folder or the target name cannot exist under Windows' rules, or nothing. The
// folder's components are split at both of Windows' separators.
std::optional<std::string> windows_name_problem(const std::string& folder, const std::string& name) {
    if (!folder.empty() && (folder.front() == '/' || folder.front() == '\\')) {
        return "\"" + folder + "\" is not a relative folder";
    }
    std::size_t start = 0;
    while (start <= folder.size()) {
        const std::size_t end = std::min(folder.find_first_of("/\\", start), folder.size());
        const std::string part = folder.substr(start, end - start);
        // Empty parts (repeated or trailing separators) name nothing.
        if (!part.empty()) {
            if (auto problem = entry_name_problem(part, NameRules::Windows)) return problem;
        }
        start = end + 1;
    }
    return entry_name_problem(name, NameRules::Windows);
}

}  // namespace

std::string source_extension(const fs::path& source) {
    auto name = takes_local::path_utf8(source.filename());
    if (!name) {
        // The name is not valid Unicode; its extension may still be.
        auto lossy = source.filename().native();
        auto dot = lossy.rfind('.');
        if (dot == decltype(lossy)::npos || dot == 0) return {};
        auto ext = takes_local::path_utf8(fs::path(lossy.substr(dot + 1)));
        return ext ? *ext : std::string();
    }
    auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return name->substr(dot + 1);
}

OrganizedTarget organized_target(const fs::path& takes_root, const cloud::TakeName& row, const std::string& kind,
                                 const fs::path& source, NameRules rules) {
    const std::string name = fmt::format("{}_{}.{}", row.name_prefix, kind, source_extension(source));
    OrganizedTarget t;
    bool safe = is_plain_relative(row.folder) && is_plain_name(name);
    if (safe && rules == NameRules::Windows) {
        // A name Windows cannot hold fails there, or worse: "Take 10:30" names a stream of the
        // file "Take 10", where the video would be out of sight.
        if (auto problem = windows_name_problem(row.folder, name)) {
            safe = false;
            t.problem = std::move(*problem);
        }
    }
    // Texts holding a NUL cannot be joined faithfully; the message shows them with the NUL cut.
    auto cut = [](const std::string& s) { return s.substr(0, s.find('\0')); };
    t.path = takes_root / fs::path(cut(row.folder)) / fs::path(cut(name));
    t.safe = safe;
    return t;
}

std::uint64_t prune_empty_folders(const std::set<fs::path>& folders, const fs::path& raw_root,
                                  const fs::path& takes_root) {
    std::uint64_t removed = 0;
    for (const auto& start : folders) {
        fs::path cur = start;
        for (;;) {
            if (cur == raw_root || cur == takes_root) break;
            if (!is_below(cur, raw_root) && !is_below(cur, takes_root)) break;
            std::error_code ec;
            // Only real folders are removed, never a link that leads to one.
            if (!fs::is_directory(fs::symlink_status(cur, ec)) || ec) break;
            fs::directory_iterator it(cur, ec);
            if (ec) break;
            if (it != fs::directory_iterator()) break;  // holds an entry
            // rmdir: fails, and so stops the walk, if an entry appeared meanwhile.
            if (!fs::remove(cur, ec) || ec) break;
            ++removed;
            fs::path parent = cur.parent_path();
            if (parent.empty() || parent == cur) break;
            cur = parent;
        }
    }
    return removed;
}

OrganizeSummary organize_artifacts(const fs::path& library, const std::vector<takes_local::LocalArtifact>& artifacts,
                                   const std::vector<cloud::TakeName>& rows, const LogFn& log, NameRules rules) {
    std::map<std::string, const cloud::TakeName*> naming;
    for (const auto& row : rows) naming[row.take_id] = &row;  // a later row wins
    const fs::path takes_root = library / "Takes";
    const fs::path raw_root = library / "Raw";

    OrganizeSummary summary;
    std::set<std::string> orphans;
    std::set<fs::path> to_prune;
    platform::RefusedFolders refused;  // folders that refused this run's moves for good
    for (const auto& a : artifacts) {
        auto it = naming.find(a.take_id);
        if (it == naming.end()) {
            if (orphans.insert(a.take_id).second) {
                log(fmt::format("{} — no DB row in cloud (orphan), leaving files in place.", a.take_id));
            }
            ++summary.skipped;
            continue;
        }
        const OrganizedTarget target = organized_target(takes_root, *it->second, a.kind, a.path, rules);
        if (!target.safe) {
            if (!target.problem.empty()) {
                logger()->warn("{} cannot be a file name on Windows: {}", shown(target.path), target.problem);
            }
            log(fmt::format("FAILED to move {} → {}", shown(a.path), shown(target.path)));
            ++summary.failed;
            continue;
        }
        to_prune.insert(a.path.parent_path());
        if (same_place(a.path, target.path)) continue;  // already organized

        const fs::path dir = target.path.parent_path();
        if (auto made = platform::create_folders(dir); !made) {
            logger()->warn("create_dir_all({}) failed: {}", shown(dir), made.error());
            log(fmt::format("FAILED to move {} → {}", shown(a.path), shown(target.path)));
            ++summary.failed;
            continue;
        }
        // Never replaces a file at the target: that file may be the only copy of a recording. A
        // copy whose source could not be removed (in use, read-only) is kept with its source and
        // counts as failed; the next run removes the source once it can (platform::move_file).
        const platform::MoveResult result = platform::move_file(a.path, target.path, &refused);
        switch (result.outcome) {
        case platform::MoveOutcome::moved:
            log(fmt::format("Moved {} → {}", shown(a.path), shown(target.path)));
            ++summary.moved;
            break;
        case platform::MoveOutcome::both_kept:
            logger()->warn("remove {} after copying it to {} failed: {}", shown(a.path), shown(target.path),
                           result.error);
            log(fmt::format("Could not remove {} after copying it to {}; both are kept, and organize removes "
                            "the original once it can.",
                            shown(a.path), shown(target.path)));
            ++summary.failed;
            break;
        case platform::MoveOutcome::not_moved:
            logger()->warn("rename {} → {} failed: {}", shown(a.path), shown(target.path), result.error);
            log(fmt::format("FAILED to move {} → {}", shown(a.path), shown(target.path)));
            ++summary.failed;
            break;
        }
    }

    const std::uint64_t removed = prune_empty_folders(to_prune, raw_root, takes_root);
    if (removed > 0) log(fmt::format("Removed {} empty source directory(ies).", removed));
    return summary;
}

Result<OrganizeSummary, cloud::CloudError> apply_take_naming(cloud::HttpClient& client, const Session& session,
                                                            const fs::path& library, const LogFn& log) {
    const auto artifacts = takes_local::collect_local_artifacts(library);
    if (artifacts.empty()) {
        log("Nothing to organize — no local takes.");
        return OrganizeSummary{};
    }
    std::vector<std::string> ids;
    ids.reserve(artifacts.size());
    for (const auto& a : artifacts) ids.push_back(a.take_id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    auto rows = cloud::take_naming(client, session.access_token, ids);
    if (!rows) return err(std::move(rows.error()));
    return organize_artifacts(library, artifacts, rows.value(), log);
}

}  // namespace tessolvane_core::organize

namespace tessolvane_core::organize {

AuthedResult<OrganizeSummary> organize_takes(Session session, const std::filesystem::path& library, const LogFn& log,
                                             const authed::AuthedDeps& deps) {
    return authed::run_authed<OrganizeSummary>(
        std::move(session),
        [&](cloud::HttpClient& client, const Session& s) { return apply_take_naming(client, s, library, log); }, deps);
}

}  // namespace tessolvane_core::organize
