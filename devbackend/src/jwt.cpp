/*
 * Signs and checks compact HS256 tokens. Signing joins the encoded header and claims with a dot
 * and appends the HMAC of that text; verification splits at the dots, recomputes the HMAC and
 * looks at the claims only once it matches. The first failed check returns its own code and
 * message, so the order of the checks decides which refusal a client sees.
 */
#include "jwt.hpp"

#include "util.hpp"

namespace devbackend::jwt {

std::string sign_hs256(const nlohmann::json& claims, std::string_view secret) {
  const std::string header = R"({"alg":"HS256","typ":"JWT"})";
  std::string input = base64url_encode(header) + "." + base64url_encode(claims.dump());
  return input + "." + base64url_encode(hmac_sha256(secret, input));
}

namespace {
Verdict refuse(std::string code, std::string message, std::string details = {}) {
  Verdict v;
  v.code = std::move(code);
  v.message = std::move(message);
  v.details = std::move(details);
  return v;
}

// A fractional time is cut toward zero: 1700000000.9 becomes 1700000000.
bool numeric_claim(const nlohmann::json& claims, const char* name, int64_t& out) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return false;
  out = it->is_number_float() ? int64_t(it->get<double>()) : it->get<int64_t>();
  return true;
}
}  // namespace

Verdict verify_hs256(std::string_view token, std::string_view secret, int64_t now, int64_t leeway,
                     std::string_view audience) {
  if (token.empty()) return refuse("PGRST301", "Empty JWT is sent in Authorization header");
  // Counting starts at one because n dots make n + 1 parts. The two find calls below rely on
  // exactly two dots being there.
  size_t parts = 1;
  for (char c : token)
    if (c == '.') ++parts;
  if (parts != 3) return refuse("PGRST301", "Expected 3 parts in JWT; got " + std::to_string(parts));

  size_t d1 = token.find('.');
  size_t d2 = token.find('.', d1 + 1);
  std::string_view h64 = token.substr(0, d1);
  std::string_view p64 = token.substr(d1 + 1, d2 - d1 - 1);
  std::string_view s64 = token.substr(d2 + 1);

  auto header_bytes = base64url_decode(h64);
  auto payload_bytes = base64url_decode(p64);
  auto sig = base64url_decode(s64);
  if (!header_bytes || !payload_bytes || !sig) return refuse("PGRST301", "JWT cryptographic operation failed");
  nlohmann::json header = parse_json(*header_bytes);
  nlohmann::json claims = parse_json(*payload_bytes);
  if (!header.is_object() || !claims.is_object())
    return refuse("PGRST301", "JWT cryptographic operation failed");

  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string())
    return refuse("PGRST301", "Wrong or unsupported encoding algorithm", "The JWT header carries no algorithm");
  if (*alg != "HS256")
    return refuse("PGRST301", "Wrong or unsupported encoding algorithm",
                  "Unsupported algorithm: " + alg->get<std::string>());

  // The HMAC covers the text as received, without the second dot; JSON written out again could
  // differ in spacing or key order.
  std::string input(token.substr(0, d2));
  if (!constant_time_equal(hmac_sha256(secret, input), *sig))
    return refuse("PGRST301", "No suitable key or wrong key type", "None of the keys was able to decode the JWT");

  int64_t t = 0;
  // With exp 1000 and a leeway of 30 the token still passes at 1030 and is refused at 1031.
  if (numeric_claim(claims, "exp", t) && now > t + leeway) return refuse("PGRST303", "JWT expired");
  if (numeric_claim(claims, "nbf", t) && t > now + leeway) return refuse("PGRST303", "JWT not yet valid");
  if (numeric_claim(claims, "iat", t) && t > now + leeway) return refuse("PGRST303", "JWT issued at future");

  auto aud = claims.find("aud");
  // An empty audience turns this check off; in an array one matching entry is enough.
  if (aud != claims.end() && !audience.empty()) {
    bool match = false;
    if (aud->is_string()) {
      match = *aud == audience;
    } else if (aud->is_array()) {
      for (auto& a : *aud)
        if (a.is_string() && a == audience) match = true;
    }
    if (!match) return refuse("PGRST303", "JWT not in audience");
  }

  Verdict v;
  v.ok = true;
  v.claims = std::move(claims);
  return v;
}

}  // namespace devbackend::jwt
