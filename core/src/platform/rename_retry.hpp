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
#include <functional>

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

}  // namespace tessolvane_core::platform
