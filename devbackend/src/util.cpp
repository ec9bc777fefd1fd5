/*
 * Turns bytes, times and URL pieces into text and back and checks text that arrives from outside,
 * with OpenSSL doing the digests and random bytes. The functions keep no state between calls and
 * build on one another: tokens and UUIDs start in random_bytes and are spelled by the base64url or
 * hex encoder, and target_query runs through parse_query to url_decode. The base64url, date and
 * JSON readers report bad input in their return value, an empty optional or a discarded value,
 * while a failing OpenSSL call throws std::runtime_error.
 */
#include "util.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace devbackend {

namespace {
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of kB64Url. Anything outside the alphabet gives -1, '=' included, which is how the
// decoder comes to refuse padded text.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Compares ASCII ranges directly, so the locale has no say and bytes above 0x7F do not count.
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // 4n/3 rounded up, the exact unpadded length: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte of 0xFF would otherwise widen to -1
    // and set every higher bit.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kB64Url[(v >> 18) & 63];
    out += kB64Url[(v >> 12) & 63];
    out += kB64Url[(v >> 6) & 63];
    out += kB64Url[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Eight bits fill one character and a quarter-used second one, whose four low bits stay zero;
    // the decoder insists on those zeros.
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += kB64Url[(v >> 18) & 63];
    out += kB64Url[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kB64Url[(v >> 18) & 63];
    out += kB64Url[(v >> 12) & 63];
    out += kB64Url[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A length of 4k + 1 leaves a lone character of 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = b64_value(c);
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of the unsigned accumulator without harm, since at most the lowest
    // 12 are still wanted.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, so one byte string has one spelling: "QQ" decodes to "A", while
  // "QR" leaves 0001 over and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 failed");
  // The length is passed along because a raw digest may contain zero bytes.
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), md, &len))
    throw std::runtime_error("hmac failed");
  return std::string(reinterpret_cast<char*>(md), len);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Collects the differences of all bytes without leaving early, so the running time does not show
  // where the first mismatch is. Unequal lengths do return at once.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= uint8_t(a[i]) ^ uint8_t(b[i]);
  return diff == 0;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1)
    throw std::runtime_error("random source failed");
  return out;
}

std::string random_token(size_t bytes) { return base64url_encode(random_bytes(bytes)); }

std::string new_uuid() {
  std::string b = random_bytes(16);
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become 10, the
  // variant: 0xAB turns into 0x4B in the first and stays 0xAB in the second.
  b[6] = char((uint8_t(b[6]) & 0x0f) | 0x40);
  b[8] = char((uint8_t(b[8]) & 0x3f) | 0x80);
  std::string h = hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20, 12);
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool is_take_id(std::string_view s) {
  // The length is tested first, which makes reading s[0] and s[1] valid for short or empty input.
  if (s.size() != 24 || s[0] != 't' || s[1] != 'k') return false;
  for (size_t i = 2; i < s.size(); ++i)
    if (!is_alnum(s[i])) return false;
  return true;
}

bool is_plain_name(std::string_view s, size_t max_len) {
  if (s.empty() || s.size() > max_len) return false;
  for (char c : s)
    if (!is_alnum(c) && c != '_') return false;
  return true;
}

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// gmtime_r fills the caller's struct, whereas gmtime shares one static buffer between threads.
static std::tm utc_tm(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

std::string iso8601_utc(int64_t t) {
  std::tm tm = utc_tm(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string amz_date(int64_t t) {
  std::tm tm = utc_tm(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::optional<int64_t> parse_amz_date(std::string_view s) {
  // Fixes the layout and checks the digits before any number is read, so std::stoi below cannot
  // throw.
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  for (size_t i = 0; i < 15; ++i)
    if (i != 8 && !(s[i] >= '0' && s[i] <= '9')) return std::nullopt;
  auto num = [&](size_t pos, size_t len) { return std::stoi(std::string(s.substr(pos, len))); };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  // A second of 60 passes as a leap second; timegm carries it into the next minute and, unlike
  // mktime, reads the fields as UTC.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  return int64_t(timegm(&tm));
}

std::string url_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && std::isxdigit(uint8_t(s[i + 1])) &&
               std::isxdigit(uint8_t(s[i + 2]))) {
      // Reached only with two hex digits after the '%'. Otherwise the '%' is copied as it stands:
      // "%41" becomes "A", "%4" stays "%4".
      out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string url_encode(std::string_view s) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Works byte by byte, so a multi-byte character becomes several escapes, and '/' becomes
    // "%2F".
    if (is_alnum(char(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query, bool plus_is_space) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // Lets start equal the size once, for an empty last piece, which is skipped; amp + 1 then ends
  // the loop.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    if (!piece.empty()) {
      // Splitting comes before decoding, so "%26" and "%3D" remain part of a name or value.
      // "a=b=c" gives "a" and "b=c".
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(url_decode(piece, plus_is_space), "");
      else
        out.emplace_back(url_decode(piece.substr(0, eq), plus_is_space),
                         url_decode(piece.substr(eq + 1), plus_is_space));
    }
    start = amp + 1;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> target_query(const std::string& target) {
  size_t q = target.find('?');
  if (q == std::string::npos) return {};
  return parse_query(std::string_view(target).substr(q + 1), true);
}

std::optional<std::pair<size_t, size_t>> invalid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = uint8_t(s[i]);
    // Bytes 80 to C1 and F5 to FF cannot lead a sequence and get length 0.
    size_t len = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (len == 0) return std::make_pair(i, size_t(1));
    bool ok = i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto c = uint8_t(s[i + k]);
      uint8_t lo = 0x80, hi = 0xBF;
      if (k == 1 && b == 0xE0) lo = 0xA0;  // no overlong forms
      if (k == 1 && b == 0xED) hi = 0x9F;  // no surrogates
      if (k == 1 && b == 0xF0) lo = 0x90;
      if (k == 1 && b == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
      ok = c >= lo && c <= hi;
    }
    // A sequence cut off by the end claims just what is there: E2 82 as the last two bytes claims
    // 2, not 3.
    if (!ok) return std::make_pair(i, std::min(len, s.size() - i));
    i += len;
  }
  return std::nullopt;
}

nlohmann::json parse_json(std::string_view text) {
  using nlohmann::json;
  bool too_deep = false;
  // The callback sees each array and object start with the number of levels around it; from the
  // first one too deep on, nothing more is kept (the parser itself keeps its levels on the heap).
  json doc = json::parse(
      text,
      [&too_deep](int depth, json::parse_event_t event, json&) {
        // The outermost bracket has depth 0, so with a limit of 64 the 64th level (depth 63)
        // passes and the 65th is refused.
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth)
          too_deep = true;
        return !too_deep;
      },
      false);
  // The flag decides, as what was kept before the cut could pass for a whole document. Text that
  // is not JSON is already discarded, because exceptions are turned off in the call.
  return too_deep ? json(json::value_t::discarded) : doc;
}

std::string lower(std::string_view s) {
  // Changes ASCII letters and leaves other bytes alone, so UTF-8 text stays intact.
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace devbackend
