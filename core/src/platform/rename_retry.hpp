// Renames into place meet other programs' handles on Windows: a virus scanner, the search indexer,
// a thumbnailer or a sync client opens a freshly written file for a moment, and while it is open
// without delete sharing, renaming the file is refused with ERROR_SHARING_VIOLATION, and renaming
// a folder that holds it with ERROR_ACCESS_DENIED. Such a rename is tried again after a short
// wait, the waits growing, until a few seconds have passed; only then does it fail.
//
// The policy is plain code over error numbers, with the clock and the wait handed in, so that it
// can be followed step by step without waiting.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>

namespace tessolvane_core::platform {

struct RetryPolicy {
    std::chrono::milliseconds budget{3000};      // no new try starts later than this after the first
    std::chrono::milliseconds first_wait{20};    // doubled after every try...
    std::chrono::milliseconds longest_wait{500};  // ...up to this
};

struct RetryClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// The steady clock and a real sleep of the calling thread.
RetryClock system_retry_clock();

// Win32's ERROR_ACCESS_DENIED (5) and ERROR_SHARING_VIOLATION (32): what another program's open
// handle gives a rename, and what clears when it closes.
bool is_transient_rename_error(unsigned long code);

// Calls `attempt` (0 on success, else the system's error code) until it succeeds, fails with an
// error that is not transient, or the policy's time is spent; returns the last attempt's result.
unsigned long retry_transient(const std::function<unsigned long()>& attempt, const RetryPolicy& policy = {},
                              const RetryClock& clock = system_retry_clock());

// What one run of renames (one organize) learned: the pairs of source and target folder between
// which a rename was still refused with ERROR_ACCESS_DENIED when its whole budget was spent. That
// refusal is a lasting one (a folder the user may not write, Controlled Folder Access), so later
// renames between the same folders are tried once; a sharing violation on that try is still waited
// out, and a rename that succeeds between them gives the pair its waits back.
class RefusedFolders {
public:
    bool contains(const std::filesystem::path& from_dir, const std::filesystem::path& to_dir) const {
        return pairs_.count({from_dir, to_dir}) > 0;
    }
    void add(const std::filesystem::path& from_dir, const std::filesystem::path& to_dir) {
        pairs_.insert({from_dir, to_dir});
    }
    void remove(const std::filesystem::path& from_dir, const std::filesystem::path& to_dir) {
        pairs_.erase({from_dir, to_dir});
    }

private:
    std::set<std::pair<std::filesystem::path, std::filesystem::path>> pairs_;
};

// retry_transient for the rename of `from` to `to`, remembering in `refused` (when given) the
// folder pairs whose refusal lasted a whole budget, as RefusedFolders describes.
unsigned long retry_rename(const std::filesystem::path& from, const std::filesystem::path& to,
                           const std::function<unsigned long()>& attempt, RefusedFolders* refused,
                           const RetryPolicy& policy = {}, const RetryClock& clock = system_retry_clock());

}  // namespace tessolvane_core::platform
