// The signed-in state (one Session) and its place in the system's credential store.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common.hpp"

namespace tessolvane_core::session_store {

struct Session {
    std::string access_token;
    std::string refresh_token;
    std::string user_id;
    std::string email;
    std::int64_t expires_at = 0;  // Unix seconds

    bool operator==(const Session&) const = default;
};

struct SessionStoreError {
    enum class Case { Keyring, Decode };
    Case kind;
    std::string detail;  // the credential-store layer's or the JSON reader's text

    // "keyring: {}" / "session decode: {}"
    std::string text() const;
};


// None when nothing is stored.
Result<std::optional<Session>, SessionStoreError> load_session();
// Replaces whatever was stored.
Status<SessionStoreError> save_session(const Session& session);
// Succeeds when nothing is stored.
Status<SessionStoreError> clear_session();
// For the end of the process, in two steps. First the answers awaited: waits (at most
// `answer_wait`) until no PendingWrite is alive, or at once when an OwedClear is alive (a
// sign-out clears whatever those answers would store). Then the store is closed: no write (save
// or clear) begins any more, and the writes under way are let end, for at most `write_wait` of
// their own; an owed clear is carried out last, within the same `write_wait`. Returns whether all
// of that ended in time (an answer still awaited, or a write still blocked, say on a keyring
// prompt, is left).
bool hold_for_exit(std::chrono::milliseconds answer_wait, std::chrono::milliseconds write_wait);

// A clear of the stored session that the process owes the user: a sign-out the page sent that has
// not run yet (it waits for the session restore at start-up). While one is alive, hold_for_exit
// carries out the clear itself should the process end first, and does not wait for the answers of
// refreshes, which would be stored after it.
class OwedClear {
public:
    OwedClear();
    ~OwedClear();
    OwedClear(const OwedClear&) = delete;
    OwedClear& operator=(const OwedClear&) = delete;
};

// A session write to come: held by a refresh from before its token request is sent until its
// answer is stored (or dropped). The token endpoint rotates the refresh token when it answers, so
// an answer lost with the process would leave the stored session refused at the next start:
// hold_for_exit waits for such an answer (within its first bound) and lets its write finish. One
// made once the exit has begun is not `admitted`, and its request must not be sent.
class PendingWrite {
public:
    PendingWrite();
    ~PendingWrite();
    PendingWrite(const PendingWrite&) = delete;
    PendingWrite& operator=(const PendingWrite&) = delete;
    bool admitted() const { return admitted_; }

private:
    bool admitted_;
};
// The refusal of a token request that would start after the exit began, and of a store write
// that would begin after the exit closed the store (as a Keyring error).
inline constexpr const char* ENDING_TEXT = "the program is ending";
// Whether the session expires sooner than `secs` seconds from now.
bool session_expires_within(const Session& session, std::int64_t secs);
// The same test against a given `now` (Unix seconds): expires_at - now < secs, the subtraction
// wrapping in two's complement.
bool session_expires_within_at(const Session& session, std::int64_t secs, std::int64_t now);

// The stored JSON form of a Session (compact, members in the record's order), and its strict
// reading (each member exactly once, others ignored, `expires_at` a 64-bit integer). The error
// is the JSON reader's or writer's message.
Result<std::string, std::string> encode_session(const Session& session);
Result<Session, std::string> decode_session(std::string_view text);

}  // namespace tessolvane_core::session_store

namespace tessolvane_core {
using session_store::Session;
}
