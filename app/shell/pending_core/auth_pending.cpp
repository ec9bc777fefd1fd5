// Stand-in for the token refresh until core/src/auth.cpp exists; the build drops this file as
// soon as the real implementation is there.
#include "auth.hpp"

namespace tessolvane_core::auth {

Result<Session, AuthError> refresh_session(const std::string&) {
    return err(AuthError{AuthError::Case::HttpClient, "no token endpoint in this build"});
}

}  // namespace tessolvane_core::auth
