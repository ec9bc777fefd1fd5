// Stand-in for the credential-store session functions until core/src/session_store.cpp exists:
// nothing is stored, so start-up begins signed out. The build drops this file as soon as the
// real implementation is there.
#include <chrono>

#include "session_store.hpp"

namespace tessolvane_core::session_store {

Result<std::optional<Session>, SessionStoreError> load_session() { return std::optional<Session>(); }
Status<SessionStoreError> save_session(const Session&) {
    return err(SessionStoreError{SessionStoreError::Case::Keyring, "no credential store in this build"});
}
Status<SessionStoreError> clear_session() { return {}; }
bool session_expires_within(const Session& session, std::int64_t secs) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return session.expires_at - now < secs;
}

}  // namespace tessolvane_core::session_store
