// Token endpoint, refresh and the interactive browser sign-in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// The two halves of refresh_session, for a caller that decides itself whether the new session
// is stored: the exchange (nothing stored), and the store's write (its failure as case Store).
Result<Session, AuthError> exchange_refresh_token(const std::string& refresh_token);
Status<AuthError> store_refreshed_session(const Session& session);

// Signs the user in through the default browser; the new Session is already stored.
Result<Session, AuthError> run_sign_in();

// ---- The token call and its parts -------------------------------------------------------------

// The token endpoint's success answer. Other members are ignored.
struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;  // absent or null: none
    std::optional<std::uint64_t> expires_in;   // read, never used
};

// A blocking HTTP client for the token calls: 30 seconds per request, redirects never followed.
// One is made per refresh and per sign-in.
class HttpClient {
public:
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    ~HttpClient();

    void* curl_handle() const { return handle_; }

private:
    friend Result<HttpClient, AuthError> auth_http_client();
    explicit HttpClient(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

inline constexpr long TOKEN_REQUEST_TIMEOUT_SECS = 30;
// The most of an answer body a token call reads; a longer body counts as unreadable.
inline constexpr std::size_t TOKEN_BODY_LIMIT = 1024 * 1024;

using FormFields = std::vector<std::pair<std::string, std::string>>;

Result<HttpClient, AuthError> auth_http_client();

// POSTs the form to <base_url>/auth/v1/oauth/token with the API key as `apikey`.
Result<TokenResponse, AuthError> request_token(HttpClient& client, const std::string& base_url,
                                               const FormFields& fields);

// The strict reading of a token endpoint's success body; the error is the JSON reader's text.
Result<TokenResponse, std::string> decode_token_response(const std::string& body);

// Reads the access token's claims into a Session. The refresh token is the response's when
// present and not empty, else `previous` when given and not empty.
Result<Session, AuthError> session_from_token_response(TokenResponse response,
                                                       const std::optional<std::string>& previous);

// ---- Small helpers (tested on their own) ------------------------------------------------------

// application/x-www-form-urlencoded as the WHATWG URL standard writes it.
std::string form_urlencode(const FormFields& fields);
// Base64url without padding.
std::string base64url_encode(const unsigned char* data, std::size_t size);
// Strict base64url: its alphabet only, no "=", no stray bits in the last symbol.
Result<std::string, std::string> base64url_decode(std::string_view text);
// "<code> <reason phrase>", or "<code> <unknown status code>".
std::string status_line(long code);
// The refusal of a token request that means the grant is no longer usable.
bool is_expired_grant(long status, const std::string& body);

// The PKCE verifier and its S256 challenge, and the state of one sign-in.
struct PkcePair {
    std::string verifier;
    std::string challenge;
};
PkcePair make_pkce_pair();
std::string make_state();
// The authorize URL with its seven query pairs, or the URL parser's text.
Result<std::string, std::string> authorize_url(const std::string& base_url, const std::string& client_id,
                                               const std::string& state, const std::string& challenge);

}  // namespace tessolvane_core::auth
