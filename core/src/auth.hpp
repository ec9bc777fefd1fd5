// Token endpoint, refresh and the interactive browser sign-in.
#pragma once

#include <string>

#include "common.hpp"
#include "session_store.hpp"

namespace tessolvane_core::auth {

struct AuthError {
    enum class Case {
        Browser,
        Loopback,
        StateMismatch,
        AuthorizeUrl,
        TokenExchange,
        SignInExpired,
        JwtDecode,
        Store,
        HttpClient,
    };
    Case kind;
    std::string detail;  // the carried value's text (empty for StateMismatch)
};

// The user-facing text of an AuthError.
std::string fmt_auth_error(const AuthError& error);

// Exchanges a refresh token for a new Session, stores it, and returns it.
Result<Session, AuthError> refresh_session(const std::string& refresh_token);

// Signs the user in through the default browser; the new Session is already stored.
Result<Session, AuthError> run_sign_in();

}  // namespace tessolvane_core::auth
