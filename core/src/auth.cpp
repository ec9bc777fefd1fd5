/*
 * Signs a user in through the browser with an OAuth authorization code and PKCE, and later trades
 * a refresh token for a new session. Both run_sign_in and refresh_session post a form through
 * request_token, build a Session from the access token's claims in session_from_token_response,
 * and return it only once it is saved. Sign-in must keep its order: listener, browser, callback,
 * state check, exchange. Failures travel as AuthError, whose case separates an ended sign-in from
 * other token failures.
 */
#include "auth.hpp"

#include <array>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "config.hpp"
#include "http_tls.hpp"
#include "log.hpp"
#include "loopback.hpp"
#include "platform/browser.hpp"
#include "platform/credential_store.hpp"
#include "strict_json.hpp"
#include "url_encoding.hpp"

namespace tessolvane_core::auth {

namespace sj = strict_json;
using platform::secure_zero;

// Loopback and Store pass their detail through unchanged, while StateMismatch has a fixed text and
// ignores the detail, so it may be empty. The return after the switch only serves values outside
// the enumerators.
std::string fmt_auth_error(const AuthError& e) {
    using C = AuthError::Case;
    switch (e.kind) {
        case C::Browser: return fmt::format("couldn't open browser: {}", e.detail);
        case C::Loopback: return e.detail;
        case C::StateMismatch: return "OAuth state mismatch — possible CSRF, ignoring the callback";
        case C::AuthorizeUrl: return fmt::format("couldn't build authorize URL: {}", e.detail);
        case C::TokenExchange: return fmt::format("token exchange failed: {}", e.detail);
        case C::SignInExpired: return fmt::format("sign-in expired: {}", e.detail);
        case C::JwtDecode: return fmt::format("couldn't decode JWT claims: {}", e.detail);
        case C::Store: return e.detail;
        case C::HttpClient: return fmt::format("HTTP client setup failed: {}", e.detail);
    }
    return e.detail;
}

namespace {

AuthError auth_error(AuthError::Case kind, std::string detail) { return AuthError{kind, std::move(detail)}; }

// Wipes a string that held a secret when it goes out of scope.
struct Wiped {
    // Holding the secret here covers each way out of the scope, early returns included, without a
    // wipe at every return.
    std::string s;
    ~Wiped() { secure_zero(s); }
};

}  // namespace

// ---- HTTP client --------------------------------------------------------------------------------

HttpClient::HttpClient(HttpClient&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
    // Without this test a self-move would clean up the handle and then keep using it.
    if (this != &other) {
        if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}
HttpClient::~HttpClient() {
    if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<HttpClient, AuthError> auth_http_client() {
    // libcurl's global setup runs once per process, and threads that arrive meanwhile wait for it.
    // Its result stays in a static, so a failed setup is reported to every later caller and is not
    // tried again.
    static std::once_flag once;
    static CURLcode global = CURLE_OK;
    std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global != CURLE_OK) return err(auth_error(AuthError::Case::HttpClient, curl_easy_strerror(global)));
    CURL* curl = curl_easy_init();
    if (!curl) return err(auth_error(AuthError::Case::HttpClient, "couldn't create a libcurl handle"));
    return HttpClient(curl);
}

// ---- Helpers ------------------------------------------------------------------------------------

std::string form_urlencode(const FormFields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out.push_back('&');
        url::append_form_encoded(out, name);
        out.push_back('=');
        url::append_form_encoded(out, value);
    }
    return out;
}

// Writes no '=' padding. Each full group of 3 bytes becomes 4 symbols; 1 byte left over becomes 2
// symbols and 2 bytes become 3, with the unused low bits zero. The single byte 0xFF gives 63 and
// 48, so "_w".
std::string base64url_encode(const unsigned char* data, std::size_t size) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // This is size * 4 / 3 rounded up, the exact length without padding: 32 bytes give 130 / 3 =
    // 43 symbols.
    out.reserve((size * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    if (size - i == 1) {
        const unsigned v = data[i] << 16;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
    } else if (size - i == 2) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
    }
    return out;
}

// Strict inverse of base64url_encode: padding, the '+' and '/' of plain base64, and whitespace are
// all refused. Errors give only a length, a symbol code or an offset, so the decoded text itself
// stays out of messages.
Result<std::string, std::string> base64url_decode(std::string_view text) {
    const auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    // A lone last symbol carries 6 bits, too few for a byte, so no input can encode to such a
    // length.
    if (text.size() % 4 == 1) return err(fmt::format("invalid base64url length {}", text.size()));
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int v = value(text[i]);
        if (v < 0) {
            return err(fmt::format("invalid base64url symbol {}, offset {}", static_cast<int>(static_cast<unsigned char>(text[i])), i));
        }
        // acc is never cleared. Old bits move out at the top, which is well defined for unsigned,
        // and fewer than 8 unread bits remain after each round, so the low end stays right.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero, so that each byte string has just one accepted spelling. "_w"
    // ends with 4 zero bits and decodes to 0xFF; "_x" ends with 0001 and is refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        return err(fmt::format("invalid base64url last symbol, offset {}", text.size() - 1));
    }
    return out;
}

std::string status_line(long code) {
    static const std::pair<long, const char*> PHRASES[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
        {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
        {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
        {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    for (const auto& [c, phrase] : PHRASES) {
        if (c == code) return fmt::format("{} {}", code, phrase);
    }
    return fmt::format("{} <unknown status code>", code);
}

// Decides whether the user has to sign in again or the call merely failed. The text
// "invalid_grant" counts with any status and needs no valid JSON; the other codes count only with
// status 400 and as an exact member value. A body that can't be parsed gives false, so the error
// stays an ordinary token failure.
bool is_expired_grant(long status, const std::string& body) {
    if (body.find("invalid_grant") != std::string::npos) return true;
    // The token endpoint answers a refresh token that is unknown, already used, or whose session
    // has ended with 400 and an error code of its own rather than "invalid_grant".
    if (status != 400) return false;
    static constexpr std::array<std::string_view, 4> GONE = {
        "refresh_token_not_found", "refresh_token_already_used", "session_not_found", "session_expired"};
    const auto doc = strict_json::parse(body);
    if (!doc || !doc.value().root().is_object()) return false;
    const auto& parsed = doc.value().root();
    // Either member may hold the code. An error_code that is missing, not a string or not in the
    // list doesn't stop the look at code.
    for (const char* member : {"error_code", "code"}) {
        auto it = parsed.find(member);
        if (it != parsed.end() && it->is_string()) {
            const auto& code = it->get_ref<const std::string&>();
            for (auto gone : GONE) {
                if (code == gone) return true;
            }
        }
    }
    return false;
}

// ---- The token call -----------------------------------------------------------------------------

namespace {

// Outlives the transfer in request_token. too_long records why write_body stopped, because libcurl
// itself only reports a write error.
struct BodySink {
    std::string data;
    bool too_long = false;
};

size_t write_body(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto* sink = static_cast<BodySink*>(userdata);
    const size_t n = size * nmemb;
    // Tested before appending, so memory use stays bounded however much the server sends. A body
    // of exactly TOKEN_BODY_LIMIT bytes is still accepted.
    if (sink->data.size() + n > TOKEN_BODY_LIMIT) {
        sink->too_long = true;
        return 0;  // stops the transfer
    }
    sink->data.append(ptr, n);
    return n;
}

}  // namespace

// Fields are read by their place in the name list below, so a change to that list must change the
// indexes too. Only access_token is required.
Result<TokenResponse, std::string> decode_token_response(const std::string& body) {
    auto doc = sj::parse(body);
    if (!doc) return err(doc.error());
    auto f = sj::record_fields(doc.value(), doc.value().root(), "struct TokenResponse",
                               {"access_token", sj::optional_field("refresh_token"), sj::optional_field("expires_in")},
                               sj::Positional::Refused);
    if (!f) return err(f.error());
    TokenResponse r;
    auto access = sj::as_string(f.value()[0], "access_token");
    if (!access) return err(access.error());
    r.access_token = std::move(access).value();
    // A missing refresh_token and a JSON null both leave the field unset, and
    // session_from_token_response then falls back to the earlier token. Any other value that isn't
    // a string is an error.
    if (const auto* v = f.value()[1]; v && !v->is_null()) {
        auto refresh = sj::as_string(v, "refresh_token");
        if (!refresh) return err(refresh.error());
        r.refresh_token = std::move(refresh).value();
    }
    if (const auto* v = f.value()[2]; v && !v->is_null()) {
        auto expires = sj::as_u64(v, "expires_in");
        if (!expires) return err(expires.error());
        r.expires_in = expires.value();
    }
    return r;
}

// Sends one form to the token endpoint and sorts the outcome: no answer, a status outside 200 to
// 299, a broken body, or a decoded response. The form holds secrets, so it goes in the POST body
// and never in the URL or an error message.
Result<TokenResponse, AuthError> request_token(HttpClient& client, const std::string& base_url,
                                               const FormFields& fields) {
    CURL* curl = static_cast<CURL*>(client.curl_handle());
    const std::string url = base_url + "/auth/v1/oauth/token";
    // libcurl doesn't copy CURLOPT_POSTFIELDS, so this string must stay alive and unchanged until
    // the transfer is over.
    Wiped body{form_urlencode(fields)};
    Wiped apikey_header{"apikey: " + config::api_key()};

    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, apikey_header.s.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    BodySink sink;
    std::array<char, CURL_ERROR_SIZE> error_text{};

    // Reset drops the options of an earlier request but keeps open connections. It also drops the
    // TLS setup, so http_tls::apply has to come after it.
    curl_easy_reset(curl);
    http_tls::apply(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.s.c_str());
    // With the size given, libcurl doesn't look for a terminating zero to find the end of the
    // form.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.s.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // A redirect is not followed, so the form with its code or refresh token goes to no other
    // address. A 3xx answer ends as an error in the status check below.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, TOKEN_REQUEST_TIMEOUT_SECS);
    // Keeps libcurl from using signals for timeouts, which is unsafe in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text.data());
    const CURLcode rc = curl_easy_perform(curl);
    // Stays 0 when no response arrived, which is how the checks below tell a failed connection
    // from an answer that broke off.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Nothing of this request may stay on the reused handle.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);
    // The response may hold fresh tokens, so its text is moved into a wiped string before any of
    // the returns below.
    Wiped received{std::move(sink.data)};

    const auto transfer_error = [&] {
        // Comes first because libcurl's own text would only speak of a failed write. After that
        // the detailed error buffer is preferred, and the general text for the code is used when
        // the buffer is empty.
        if (sink.too_long) return fmt::format("response body is longer than {} bytes", TOKEN_BODY_LIMIT);
        std::string text = error_text[0] ? std::string(error_text.data()) : std::string(curl_easy_strerror(rc));
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    };

    if (rc != CURLE_OK && status == 0) {
        // No answer at all: connection, TLS or the time limit.
        return err(auth_error(AuthError::Case::TokenExchange, transfer_error()));
    }
    if (status < 200 || status > 299) {
        // A body that broke off isn't quoted or searched for an expired grant, so such an answer
        // counts as a plain token failure.
        const std::string text = rc == CURLE_OK ? loopback::utf8_lossy(received.s) : std::string("<no body>");
        const std::string message = fmt::format("{}: {}", status_line(status), text);
        if (is_expired_grant(status, text)) return err(auth_error(AuthError::Case::SignInExpired, message));
        return err(auth_error(AuthError::Case::TokenExchange, message));
    }
    // The status was fine but the body is cut short or too long, so it must not reach the decoder.
    if (rc != CURLE_OK) {
        return err(auth_error(AuthError::Case::TokenExchange, fmt::format("response parse: {}", transfer_error())));
    }
    auto decoded = decode_token_response(received.s);
    if (!decoded) {
        return err(auth_error(AuthError::Case::TokenExchange, fmt::format("response parse: {}", decoded.error())));
    }
    return std::move(decoded).value();
}

// Builds the session from the claims in the middle JWT segment and picks the refresh token to
// keep. `previous` is the token just spent in a refresh, or nullopt after an interactive sign-in.
Result<Session, AuthError> session_from_token_response(TokenResponse response,
                                                       const std::optional<std::string>& previous) {
    const std::string& token = response.access_token;
    // These views point into response.access_token, so they must not be used once that string is
    // moved into the Session at the end.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = token.find('.', start);
        // Empty segments count too: "a.b.c" and "a..c" both give 3 parts, while a token without
        // dots gives 1 and is refused.
        parts.emplace_back(std::string_view(token).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) {
        return err(auth_error(AuthError::Case::JwtDecode, fmt::format("expected 3 JWT segments, got {}", parts.size())));
    }
    auto claims_json = base64url_decode(parts[1]);
    if (!claims_json) return err(auth_error(AuthError::Case::JwtDecode, claims_json.error()));

    auto doc = sj::parse(claims_json.value());
    if (!doc) return err(auth_error(AuthError::Case::JwtDecode, doc.error()));
    auto f = sj::record_fields(doc.value(), doc.value().root(), "struct AccessTokenClaims", {"sub", "email", "exp"},
                               sj::Positional::Refused);
    if (!f) return err(auth_error(AuthError::Case::JwtDecode, f.error()));
    auto sub = sj::as_string(f.value()[0], "sub");
    if (!sub) return err(auth_error(AuthError::Case::JwtDecode, sub.error()));
    auto email = sj::as_string(f.value()[1], "email");
    if (!email) return err(auth_error(AuthError::Case::JwtDecode, email.error()));
    // The session's expiry comes from this claim; expires_in from the response is not used here.
    auto exp = sj::as_i64(f.value()[2], "exp");
    if (!exp) return err(auth_error(AuthError::Case::JwtDecode, exp.error()));

    std::string refresh;
    // A server may leave the refresh token out of a refresh answer, which means the old one stays
    // in use. An empty string is treated like a missing one, so a Session never gets an empty
    // refresh token.
    if (response.refresh_token && !response.refresh_token->empty()) {
        refresh = std::move(*response.refresh_token);
    } else if (previous && !previous->empty()) {
        refresh = *previous;
    } else {
        return err(auth_error(AuthError::Case::TokenExchange, "token response carried no refresh token"));
    }
    return Session{std::move(response.access_token), std::move(refresh), std::move(sub).value(),
                   std::move(email).value(), exp.value()};
}

// Does the network half only and saves nothing. A caller that keeps the result has to pass it to
// store_refreshed_session, as refresh_session does.
Result<Session, AuthError> exchange_refresh_token(const std::string& refresh_token) {
    auto client = auth_http_client();
    if (!client) return err(client.error());
    auto response = request_token(client.value(), config::backend_url(),
                                  {{"grant_type", "refresh_token"},
                                   {"refresh_token", refresh_token},
                                   {"client_id", config::oauth_client_id()}});
    if (!response) return err(response.error());
    // The token just used is the fallback when the answer brings no new one.
    return session_from_token_response(std::move(response).value(), refresh_token);
}

Status<AuthError> store_refreshed_session(const Session& session) {
    if (auto saved = session_store::save_session(session); !saved) {
        return err(auth_error(AuthError::Case::Store, saved.error().text()));
    }
    return {};
}

Result<Session, AuthError> refresh_session(const std::string& refresh_token) {
    // Taken before the request and held until the function returns, so it spans both the exchange
    // and the save. When it isn't admitted, nothing is sent and the stored refresh token isn't
    // spent.
    session_store::PendingWrite pending;
    if (!pending.admitted()) return err(auth_error(AuthError::Case::HttpClient, session_store::ENDING_TEXT));
    auto session = exchange_refresh_token(refresh_token);
    if (!session) return session;
    // A failed save makes the whole refresh fail, although the server has already issued the new
    // tokens.
    if (auto stored = store_refreshed_session(session.value()); !stored) return err(stored.error());
    return session;
}

// ---- Interactive sign-in ------------------------------------------------------------------------

namespace {

// `bytes` must not exceed the 64 bytes of buf; the callers here ask for 32 and 16. A failing
// generator is reported by an exception, not by a Result.
std::string random_base64url(std::size_t bytes) {
    std::array<unsigned char, 64> buf{};
    if (RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) {
        // The process's secure random source failing is not something to sign in without.
        throw std::runtime_error("the secure random generator failed");
    }
    std::string out = base64url_encode(buf.data(), bytes);
    OPENSSL_cleanse(buf.data(), buf.size());
    return out;
}

}  // namespace

PkcePair make_pkce_pair() {
    PkcePair pair;
    pair.verifier = random_base64url(32);
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    // Hashes the verifier's text, not the random bytes behind it, because the server repeats the
    // hash on the code_verifier string it receives. 32 random bytes give 43 symbols, the shortest
    // verifier PKCE allows.
    SHA256(reinterpret_cast<const unsigned char*>(pair.verifier.data()), pair.verifier.size(), digest.data());
    pair.challenge = base64url_encode(digest.data(), digest.size());
    return pair;
}

// 16 random bytes, written as 22 symbols.
std::string make_state() { return random_base64url(16); }

Result<std::string, std::string> authorize_url(const std::string& base_url, const std::string& client_id,
                                               const std::string& state, const std::string& challenge) {
    CURLU* u = curl_url();
    if (!u) return err(std::string("out of memory"));
    const std::string raw = base_url + "/auth/v1/oauth/authorize";
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, raw.c_str(), 0);
    char* parsed = nullptr;
    char* query = nullptr;
    // Reading the URL back gives libcurl's parsed form, so a malformed base URL fails here and not
    // in the browser.
    if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_URL, &parsed, 0);
    if (rc != CURLUE_OK) {
        curl_url_cleanup(u);
        return err(std::string(curl_url_strerror(rc)));
    }
    // An existing query is extended with '&'; a second '?' would become part of its last value.
    const bool has_query = curl_url_get(u, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query && *query;
    std::string url = parsed;
    curl_free(parsed);
    curl_free(query);
    curl_url_cleanup(u);
    // A fragment would end up after the query; the base URL never has one, but keep it last.
    std::string fragment;
    if (const auto hash = url.find('#'); hash != std::string::npos) {
        fragment = url.substr(hash);
        url.erase(hash);
    }
    url += has_query ? "&" : "?";
    url += form_urlencode({{"response_type", "code"},
                           {"client_id", client_id},
                           {"redirect_uri", config::LOOPBACK_REDIRECT},
                           {"scope", config::OAUTH_SCOPE},
                           {"state", state},
                           {"code_challenge", challenge},
                           {"code_challenge_method", "S256"}});
    return url + fragment;
}

Result<Session, AuthError> run_sign_in() {
    auto client = auth_http_client();
    if (!client) return err(client.error());

    PkcePair pkce = make_pkce_pair();
    const std::string state = make_state();
    const std::string base_url = config::backend_url();
    const std::string client_id = config::oauth_client_id();

    auto url = authorize_url(base_url, client_id, state, pkce.challenge);
    if (!url) return err(auth_error(AuthError::Case::AuthorizeUrl, url.error()));

    // The listener is up before the browser starts: a backend that redirects at once (consent
    // given before) must find it. A port already held fails here, with no page opened.
    auto listener = loopback::CallbackListener::bind();
    if (!listener) {
        secure_zero(pkce.verifier);
        return err(auth_error(AuthError::Case::Loopback, listener.error().text()));
    }

    auto logger = log::target("tessolvane_core::auth");
    logger->info("Opening browser at: {}", url.value());
    if (auto opened = platform::open_browser(url.value()); !opened) {
        secure_zero(pkce.verifier);
        return err(auth_error(AuthError::Case::Browser, opened.error()));  // the listener closes here
    }

    auto callback = listener.value().wait(std::chrono::seconds(config::SIGN_IN_WAIT_SECS));
    if (!callback) {
        secure_zero(pkce.verifier);
        return err(auth_error(AuthError::Case::Loopback, callback.error().text()));
    }
    // Only the code is moved out. The state stays in callback, which must therefore outlive the
    // reference below.
    Wiped code{std::move(callback.value().code)};
    const std::string& returned_state = callback.value().state;

    // The first 8 characters of the state only; the authorization code never reaches a log.
    std::string shown;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < returned_state.size(); ++i) {
        const auto c = static_cast<unsigned char>(returned_state[i]);
        // Bytes of the form 10xxxxxx continue a UTF-8 character and aren't counted. The loop stops
        // at the first byte of the ninth character, so a longer character is never cut in half.
        if ((c & 0xC0) != 0x80 && ++chars > 8) break;
        // The state comes from outside: no control character reaches the log.
        shown.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
    }
    logger->info("Callback received: state {}…", shown);

    // Checked before the code is used, so a callback that doesn't belong to this sign-in is never
    // exchanged. The lengths are compared first because CRYPTO_memcmp reads state.size() bytes
    // from both sides; its run time doesn't depend on where they differ.
    if (returned_state.size() != state.size() ||
        CRYPTO_memcmp(returned_state.data(), state.data(), state.size()) != 0) {
        secure_zero(pkce.verifier);
        return err(auth_error(AuthError::Case::StateMismatch, {}));
    }

    auto response = request_token(client.value(), base_url,
                                  {{"grant_type", "authorization_code"},
                                   {"code", code.s},
                                   {"redirect_uri", config::LOOPBACK_REDIRECT},
                                   {"client_id", client_id},
                                   {"code_verifier", pkce.verifier}});
    // The request was the verifier's last use, so it is wiped before the result is looked at, on
    // success and failure alike.
    secure_zero(pkce.verifier);
    if (!response) return err(response.error());
    // There is no earlier token to fall back on, so an answer without a refresh token fails the
    // sign-in.
    auto session = session_from_token_response(std::move(response).value(), std::nullopt);
    if (!session) return err(session.error());
    if (auto saved = session_store::save_session(session.value()); !saved) {
        return err(auth_error(AuthError::Case::Store, saved.error().text()));
    }
    return session;
}

}  // namespace tessolvane_core::auth
