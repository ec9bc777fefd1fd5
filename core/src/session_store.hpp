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
// For the end of the process: waits (at most `wait` in all) until no PendingWrite is alive and
// no store operation runs, then keeps any other from starting. Returns whether it got there in
// time.
bool hold_for_exit(std::chrono::milliseconds wait);

// A session write to come: held by a refresh from before its token request is sent until its
// answer is stored (or dropped). The token endpoint rotates the refresh token when it answers, so
// an answer lost with the process would leave the stored session refused at the next start:
// hold_for_exit lets such a write finish. One made once the exit has begun is not `admitted`, and
// its request must not be sent.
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
// The refusal of a token request that would start after the exit began.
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
