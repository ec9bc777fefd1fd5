// Moving a file that may be the user's only copy: never replaces an existing target and never
// leaves the file missing from both places.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace tessolvane_core::platform {

class RefusedFolders;  // rename_retry.hpp

// Where a move left the file.
enum class MoveOutcome {
    moved,      // at the target only
    both_kept,  // complete at both places: the source could not be removed after the copy
    not_moved,  // at the source only (and whatever was at the target before is untouched)
};

struct MoveResult {
    MoveOutcome outcome = MoveOutcome::not_moved;
    // not_moved: why; both_kept: why the source stayed; as "<system message> (os error <code>)"
    std::string error;

    bool moved() const { return outcome == MoveOutcome::moved; }
};

// The move organize makes, on every platform (safe_move_common.cpp), over the two primitives
// below. It says where the file is afterwards, whatever the system's move claimed: when the
// source is still there beside a file at the target, that file is
// - a copy of the source (the same bytes, but another file): what this move made without being
//   able to remove its source (Windows' MoveFileEx across volumes succeeds so when it cannot delete
//   the source, e.g. a read-only file or one in use; wine fails the call but keeps the copy too),
//   or what an earlier such move left. The move is finished by removing the source (moved), or,
//   when the source still cannot be removed, both stay (both_kept, with the removal's error);
// - any other file, never replaced: not_moved, with the system's error for an existing target.
// A source is removed only after its bytes were compared with the target's, and never when source
// and target are one file under two names. `refused`, when given, is the run's memory of folders
// that refuse renames for good (rename_retry.hpp); Linux does not wait for a refusal.
MoveResult move_file(const std::filesystem::path& from, const std::filesystem::path& to,
                     RefusedFolders* refused = nullptr);

// Moves the regular file `from` to `to`, whose parent folder exists.
// - Within one file system the move is a rename that fails with `file_exists` when `to` exists.
// - Linux, across file systems: the file is copied to a new `to` (created exclusively), flushed
//   to disk, its size checked against the source, and only then is the source removed. Any
//   failure removes the partial copy and leaves the source as it was; a source that cannot be
//   removed after the copy also leaves everything as it was (the copy is removed again).
// - Windows, across volumes: MoveFileEx copies (flushed before it returns) and deletes the source;
//   a source it cannot delete stays beside the complete copy (which move_file above sorts out).
// Returns the operating-system error on failure; `to` is never replaced.
std::error_code move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                                     RefusedFolders* refused = nullptr);

}  // namespace tessolvane_core::platform
