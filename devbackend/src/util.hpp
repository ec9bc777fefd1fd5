// Small helpers of the backend emulator: encodings, digests, random ids, times, URL pieces.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devbackend {

std::string base64url_encode(std::string_view bytes);
// Strict: alphabet A-Z a-z 0-9 - _, no padding, no stray bits.
std::optional<std::string> base64url_decode(std::string_view text);

std::string hex(std::string_view bytes);
std::string sha256(std::string_view data);                        // raw 32 bytes
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw 32 bytes
bool constant_time_equal(std::string_view a, std::string_view b);

std::string random_bytes(size_t n);
std::string random_token(size_t bytes);  // base64url of n random bytes
std::string new_uuid();                  // version 4, lower case
bool is_uuid(std::string_view s);
bool is_take_id(std::string_view s);     // "tk" + 22 ASCII letters or digits
bool is_plain_name(std::string_view s, size_t max_len);  // [A-Za-z0-9_]{1,max}

int64_t now_seconds();
std::string iso8601_utc(int64_t unix_seconds);          // 2026-12-17T05:00:00Z
std::string amz_date(int64_t unix_seconds);             // 20261217T050000Z
std::optional<int64_t> parse_amz_date(std::string_view s);

std::string url_decode(std::string_view s, bool plus_is_space);
std::string url_encode(std::string_view s);  // RFC 3986 unreserved kept
// Splits "a=b&c=d" into ordered pairs, decoding names and values.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query, bool plus_is_space);

// The query of a request target (after the first '?'), split at the first '=' of each pair.
std::vector<std::pair<std::string, std::string>> target_query(const std::string& target);

// Where the first byte sequence that is not UTF-8 starts and how many bytes it claims (its lead
// byte's length, within the text); nullopt when the text is UTF-8.
std::optional<std::pair<size_t, size_t>> invalid_utf8(std::string_view s);

// The deepest nesting of arrays and objects a JSON text may have. Deeper text is refused while it
// is parsed, before a value of it is built: copies and dumps of a value recurse once per level, and
// 100,000 levels (200 KB of brackets) would overflow a worker's stack.
constexpr int kMaxJsonDepth = 64;

// Every JSON text from outside (request bodies, token parts, seed files) is parsed here. Returns a
// discarded value when the text is not JSON or nests deeper than kMaxJsonDepth.
nlohmann::json parse_json(std::string_view text);

std::string lower(std::string_view s);
std::string trim(std::string_view s);

}  // namespace devbackend
