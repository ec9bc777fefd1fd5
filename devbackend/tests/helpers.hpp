// Shared bits of the emulator's tests.
#pragma once

#include "devbackend_fixture.hpp"
#include "util.hpp"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace dbt {

using Headers = std::vector<std::pair<std::string, std::string>>;

// These constants must match the data the emulator starts with, because tests use the accounts and
// takes without creating them. They are plain pointers, so joining two needs a std::string first,
// as in std::string(kDemoOrg) + "/" + kSunset.
constexpr const char* kDemo = "demo@tarsk.local";
constexpr const char* kOther = "other@tarsk.local";
constexpr const char* kDemoOrg = "0a0a0a0a-0000-4000-8000-000000000001";
constexpr const char* kOtherOrg = "0b0b0b0b-0000-4000-8000-000000000002";
constexpr const char* kSunset = "tk0123456789abcdefABCDEF";   // cam uploaded, thumb row without key
constexpr const char* kBeach = "tkBeachWalk0000000000001";    // no artifact rows
constexpr const char* kStudio = "tkStudioLight00000000002";   // cam, meta, thumb uploaded
constexpr const char* kHidden = "tkOtherOrg00000000000003";   // the other organization's take
constexpr const char* kSecret = "test-secret-of-the-emulator-tests";

inline Headers authed(const tarsk_test::DevBackend& b, const std::string& token, Headers extra = {}) {
  Headers h{{"apikey", b.api_key()}, {"Authorization", "Bearer " + token}};
  // Extra headers are appended without a check for duplicates; one repeating a name above does not
  // replace it.
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

inline std::string query_value(const std::string& url, const std::string& name) {
  size_t q = url.find('?');
  if (q == std::string::npos) return {};
  for (auto& [k, v] : devbackend::parse_query(url.substr(q + 1), true))
    if (k == name) return v;
  return {};
}

inline std::string path_and_query(const std::string& url) {
  size_t scheme = url.find("://");
  // For http the separator is at 4, so the search starts at 7, past its two slashes. The rest is
  // copied unchanged, which keeps a signed query intact.
  size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

inline std::string md5_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  // The length is passed explicitly because the 16 raw bytes may include zeros; the result has 32
  // digits.
  return devbackend::hex(std::string(reinterpret_cast<char*>(md), len));
}

inline std::string read_file(const std::filesystem::path& p) {
  // A file that cannot be opened reads as empty, so callers who must tell the two apart check for
  // existence.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The presign function's answer for a take's kinds.
inline tarsk_test::HttpAnswer presign(const tarsk_test::DevBackend& b, const std::string& take,
                                      const nlohmann::json& kinds, const std::string& token) {
  // kinds may be any JSON value, which lets a test send a malformed one.
  return b.request("POST", "/functions/v1/take_artifacts_upload-presign",
                   nlohmann::json{{"kinds", kinds}, {"takeId", take}}.dump(),
                   authed(b, token, {{"Content-Type", "application/json"}}));
}

// An upload to a presigned URL.
inline tarsk_test::HttpAnswer put(const tarsk_test::DevBackend& b, const std::string& url, const std::string& body,
                                  const std::string& content_type) {
  // The URL's host is dropped and the request goes to b. No key or token is sent: the signature in
  // the query alone grants the upload.
  return b.request("PUT", path_and_query(url), body, {{"Content-Type", content_type}});
}

}  // namespace dbt
