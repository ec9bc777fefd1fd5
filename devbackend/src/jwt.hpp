// HS256 JSON Web Tokens: the access tokens the emulator issues and checks.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace devbackend::jwt {

std::string sign_hs256(const nlohmann::json& claims, std::string_view secret);

// Why a token was refused, in the data API's terms (code, message, details).
struct Verdict {
  bool ok = false;
  nlohmann::json claims;    // set when ok
  std::string code;         // e.g. PGRST301, PGRST303
  std::string message;
  std::string details;      // empty means null
};

// Checks form, algorithm, signature, then the time claims (with `leeway` seconds of clock
// skew) and the audience. The role claim is checked by the caller.
Verdict verify_hs256(std::string_view token, std::string_view secret, int64_t now, int64_t leeway,
                     std::string_view audience);

}  // namespace devbackend::jwt
