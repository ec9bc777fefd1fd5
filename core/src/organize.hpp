// Organize: gives the library's artifact files the folder and name prefix the backend holds for
// their takes (Takes/<folder>/<name prefix>_<kind>.<ext>), leaves files of unknown takes where
// they are, and removes the source folders the moves emptied.
//
// The files moved are often the user's only copies of their recordings, so a move never replaces
// a file that is already at the target and never leaves a file missing from both places.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "authed.hpp"
#include "cloud.hpp"
#include "common.hpp"
#include "name_rules.hpp"
#include "records.hpp"
#include "session_store.hpp"
#include "takes_local.hpp"

namespace tessolvane_core::organize {

// Files already at their target count in none of the three.
struct OrganizeSummary {
    std::uint64_t moved = 0;    // moved to their target
    std::uint64_t skipped = 0;  // files of takes the backend does not know; left in place
    std::uint64_t failed = 0;   // files not moved: the move failed, the target would leave `Takes`,
                                // or the copy is made but the source could not be removed yet

    bool operator==(const OrganizeSummary&) const = default;
};

// The target of one artifact file: the Takes root joined with the row's folder and the name
// "<name prefix>_<kind>.<ext>". `safe` is false when the backend's folder or name prefix would
// put the file anywhere but below the Takes root, or when a component of the folder or the name
// cannot exist under the system's name rules (then `path` is only for the message, and
// `problem` says which name Windows refuses and why).
struct OrganizedTarget {
    std::filesystem::path path;
    bool safe = false;
    std::string problem;  // empty unless the name rules refuse the target
};

// The source file's extension: the text after the last dot of its name when that dot is not the
// name's first character and the text is valid UTF-8; else the empty text.
std::string source_extension(const std::filesystem::path& source);

// Every component of the folder (nested folders are allowed) and the file name must meet `rules`.
OrganizedTarget organized_target(const std::filesystem::path& takes_root, const cloud::TakeName& row,
                                 const std::string& kind, const std::filesystem::path& source,
                                 NameRules rules = HOST_NAME_RULES);

// Removes the folders of `folders` that are empty, and then their parents while those become
// empty, never a root itself nor anything outside the two roots. Returns the number removed.
std::uint64_t prune_empty_folders(const std::set<std::filesystem::path>& folders,
                                  const std::filesystem::path& raw_root,
                                  const std::filesystem::path& takes_root);

// Steps after the backend answered: moves every artifact of a known take to its target.
// With two rows for one take id the later one wins. A target refused by `rules` is not moved.
OrganizeSummary organize_artifacts(const std::filesystem::path& library,
                                   const std::vector<takes_local::LocalArtifact>& artifacts,
                                   const std::vector<cloud::TakeName>& rows, const LogFn& log,
                                   NameRules rules = HOST_NAME_RULES);

// One attempt: collect the library's artifacts, ask the backend for their takes' names, move.
// The backend call is the only source of a CloudError; nothing is moved before it answered.
Result<OrganizeSummary, cloud::CloudError> apply_take_naming(cloud::HttpClient& client, const Session& session,
                                                            const std::filesystem::path& library,
                                                            const LogFn& log);

// apply_take_naming inside the authed wrapper (refresh first when about to expire; refresh and
// retry once on a stale token).
AuthedResult<OrganizeSummary> organize_takes(Session session, const std::filesystem::path& library,
                                             const LogFn& log,
                                             const authed::AuthedDeps& deps = authed::default_authed_deps());

}  // namespace tessolvane_core::organize
