// Token answers, the access token's claims and base64url.
//
// Every input is tried three ways: as base64url text and as bytes to encode (strict decoding takes
// exactly the canonical form: what decodes encodes back to the same text); as a token endpoint's
// body (a session made from it carries the answer's texts unchanged and the right refresh token);
// and as the claims JSON inside an access token (a session carries the claims' values).
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "fuzz_check.hpp"
#include "utf8.hpp"

namespace auth = tessolvane_core::auth;
using Case = auth::AuthError::Case;

namespace {

bool base64url_alphabet(std::string_view s) {
    for (char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::size_t dots(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += c == '.';
    return n;
}

void check_base64url(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::string encoded = auth::base64url_encode(bytes, text.size());
    FUZZ_CHECK(base64url_alphabet(encoded));
    FUZZ_CHECK(encoded.size() == (text.size() * 4 + 2) / 3);
    auto back = auth::base64url_decode(encoded);
    FUZZ_CHECK(back.ok() && back.value() == text);

    auto decoded = auth::base64url_decode(text);
    if (decoded.ok()) {
        FUZZ_CHECK(base64url_alphabet(text) && text.size() % 4 != 1);
        const auto& d = decoded.value();
        FUZZ_CHECK(auth::base64url_encode(reinterpret_cast<const unsigned char*>(d.data()), d.size()) == text);
    }
}

// A session made from `response`: its texts come from the answer and the claims, unchanged.
void check_session(const auth::TokenResponse& response, const std::optional<std::string>& previous) {
    auto session = auth::session_from_token_response(response, previous);
    const std::string& token = response.access_token;
    const bool has_refresh = (response.refresh_token && !response.refresh_token->empty()) || (previous && !previous->empty());
    if (!session.ok()) {
        const auto& e = session.error();
        FUZZ_CHECK(e.kind == Case::JwtDecode || e.kind == Case::TokenExchange);
        if (e.kind == Case::TokenExchange) {
            FUZZ_CHECK(!has_refresh && e.detail == "token response carried no refresh token");
        }
        if (dots(token) != 2) {
            FUZZ_CHECK(e.kind == Case::JwtDecode);
            FUZZ_CHECK(e.detail == "expected 3 JWT segments, got " + std::to_string(dots(token) + 1));
        }
        FUZZ_CHECK(!auth::fmt_auth_error(e).empty());
        return;
    }
    FUZZ_CHECK(has_refresh && dots(token) == 2);
    const auto& s = session.value();
    FUZZ_CHECK(s.access_token == token);
    FUZZ_CHECK(s.refresh_token == (response.refresh_token && !response.refresh_token->empty() ? *response.refresh_token : *previous));
    const auto first = token.find('.');
    const auto middle = token.substr(first + 1, token.find('.', first + 1) - first - 1);
    auto claims = auth::base64url_decode(middle);
    FUZZ_CHECK(claims.ok());
    if (claims.value().size() <= 8192) {
        const auto lenient = nlohmann::json::parse(claims.value());
        FUZZ_CHECK(lenient["sub"] == s.user_id && lenient["email"] == s.email && lenient["exp"] == s.expires_at);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarsk_fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tarsk_fuzz::as_text(data, size);
    check_base64url(text);

    // The token endpoint's body.
    auto response = auth::decode_token_response(std::string(text));
    if (response.ok()) {
        FUZZ_CHECK(tessolvane_core::utf8::is_valid(text));
        check_session(response.value(), std::nullopt);
        check_session(response.value(), std::string("previous-refresh"));
    }

    // The claims inside an access token.
    auth::TokenResponse wrapped;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    wrapped.access_token = "eyJhbGciOiJIUzI1NiJ9." + auth::base64url_encode(bytes, size) + ".c2ln";
    wrapped.refresh_token = size % 2 ? std::optional<std::string>("r") : std::nullopt;
    check_session(wrapped, size % 3 ? std::optional<std::string>("p") : std::nullopt);
    return 0;
}
