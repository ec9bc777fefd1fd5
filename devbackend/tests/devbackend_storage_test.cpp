// The presign function, the object store behind its URLs, and fault injection.
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace dbt;
using nlohmann::json;

namespace {

// Checks over HTTP how the emulator hands out presigned upload URLs, what its object store accepts
// through them, and how injected faults change its answers. Each fixture test gets its own
// emulator and a demo token; backend is declared before demo because the token comes from it. An
// upload test takes an entry from presign's urls, sends a body to its uploadUrl with put, then
// compares the bytes on disk with the record in backend.objects(). The expiry test stands outside
// the fixture, as it starts its emulator with another option.
class Storage : public ::testing::Test {
 protected:
  tarsk_test::DevBackend backend;
  std::string demo = backend.access_token(kDemo);

  tarsk_test::HttpAnswer presign(const std::string& take, const json& kinds, const std::string& token) {
    // The qualifier is needed: inside the class the plain name finds this member, not the free
    // function.
    return dbt::presign(backend, take, kinds, token);
  }
  tarsk_test::HttpAnswer put(const std::string& url, const std::string& body, const std::string& content_type) {
    return dbt::put(backend, url, body, content_type);
  }
  void register_row(const std::string& take, const std::string& kind, const std::string& filename) {
    json row = {{"take_id", take}, {"organization_id", kDemoOrg}, {"kind", kind}, {"filename", filename}};
    auto a = backend.request("POST", "/rest/v1/take_artifacts", row.dump(),
                             authed(backend, demo, {{"Content-Type", "application/json"}}));
    // A failed ASSERT leaves only this helper; the calling test records the failure and runs on.
    ASSERT_EQ(a.status, 201) << a.body;
  }
};

TEST_F(Storage, PresignIssuesUrlsOnlyForRegisteredKindsWithoutAnObject) {
  register_row(kSunset, "meta", "meta.json");
  // cam has its object already, thumb and meta are registered without one, depth has no row.
  auto a = presign(kSunset, {"cam", "depth", "meta", "thumb"}, demo);
  ASSERT_EQ(a.status, 200) << a.body;
  json body = a.json();
  ASSERT_TRUE(body["expiresAt"].is_string());
  std::vector<std::string> kinds;
  // nlohmann::json keeps object keys sorted by default, so the expected list is alphabetical
  // whatever order the answer used.
  for (auto& [k, v] : body["urls"].items()) kinds.push_back(k);
  EXPECT_EQ(kinds, (std::vector<std::string>{"meta", "thumb"}));
  json thumb = body["urls"]["thumb"];
  EXPECT_EQ(thumb["contentType"], "image/jpeg");
  EXPECT_EQ(thumb["key"], std::string(kDemoOrg) + "/" + kSunset + "/thumb.jpg");
  // rfind with position 0 is a prefix test. The added slash ends the port, so a base URL ending in
  // :80 would not match :8080.
  EXPECT_EQ(thumb["uploadUrl"].get<std::string>().rfind(backend.base_url() + "/", 0), 0u);
  EXPECT_FALSE(query_value(thumb["uploadUrl"], "X-Amz-Signature").empty());

  // A visible take without rows is no error: urls must be present as an empty object, since a
  // missing member would read as null and fail.
  EXPECT_EQ(presign(kBeach, {"cam"}, demo).json()["urls"], json::object());
  EXPECT_EQ(presign(kHidden, {"cam"}, demo).status, 404);
  // The take's own organization gets a URL for the same kind, so the 404 above depends on who
  // asks.
  EXPECT_EQ(presign(kHidden, {"cam"}, backend.access_token(kOther)).json()["urls"].size(), 1u);

  auto no_auth = backend.request("POST", "/functions/v1/take_artifacts_upload-presign", "{}",
                                 {{"apikey", backend.api_key()}});
  EXPECT_EQ(no_auth.status, 401);
  EXPECT_EQ(no_auth.json(), json({{"code", 401}, {"message", "Missing authorization header"}}));
  EXPECT_EQ(presign(kSunset, {"thumb"}, backend.access_token(kDemo, -5)).json()["message"], "Invalid JWT");
  auto bad = backend.request("POST", "/functions/v1/take_artifacts_upload-presign", "not json",
                             authed(backend, demo, {{"Content-Type", "application/json"}}));
  EXPECT_EQ(bad.status, 400);
  // Here kinds is valid JSON but a string instead of an array, unlike the unparsable body before
  // it.
  EXPECT_EQ(presign(kSunset, "thumb", demo).status, 400);
  EXPECT_EQ(backend.request("POST", "/functions/v1/nope", "{}", authed(backend, demo)).status, 404);
}

TEST_F(Storage, SignedPutStoresTheBodyAndRefusesTamperedOrMismatchedRequests) {
  json entry = presign(kSunset, {"thumb"}, demo).json()["urls"]["thumb"];
  const std::string url = entry["uploadUrl"];
  const std::string body(300000, 'j');

  // The URL was issued for image/jpeg, and the content type is covered by the signature.
  auto wrong_type = put(url, body, "image/png");
  EXPECT_EQ(wrong_type.status, 403);
  EXPECT_NE(wrong_type.body.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos);
  EXPECT_EQ(wrong_type.header("Content-Type"), "application/xml");

  // Each pair changes one signed part: key, lifetime, date or bucket. The changed date lies
  // centuries back, yet the signature error is expected, so the signature has to be judged before
  // expiry.
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"thumb.jpg", "cam.mp4"}, {"X-Amz-Expires=900", "X-Amz-Expires=9000"}, {"X-Amz-Date=2", "X-Amz-Date=1"},
           {"/r2/tarsk-artifacts/", "/r2/other-bucket/"}}) {
    SCOPED_TRACE(to);
    std::string tampered = url;
    // The old text must occur in the URL; otherwise find gives npos and replace throws, so no case
    // can pass with an unchanged URL.
    tampered.replace(tampered.find(from), from.size(), to);
    auto a = put(tampered, body, "image/jpeg");
    EXPECT_EQ(a.status, 403);
    EXPECT_NE(a.body.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos) << a.body;
  }
  auto unsigned_put = put(url.substr(0, url.find('?')), body, "image/jpeg");
  EXPECT_EQ(unsigned_put.status, 403);
  EXPECT_NE(unsigned_put.body.find("<Code>AccessDenied</Code>"), std::string::npos);
  // The method is signed too: a URL issued for PUT does not open a GET.
  EXPECT_EQ(backend.request("GET", path_and_query(url), "", {{"Content-Type", "image/jpeg"}}).status, 403);
  EXPECT_TRUE(backend.objects().empty());

  auto ok = put(url, body, "image/jpeg");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.header("ETag"), "\"" + md5_hex(body) + "\"");
  EXPECT_EQ(read_file(backend.object_path(entry["key"])), body);
  json objects = backend.objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["size"], 300000);
  // The record holds the bare MD5, while the header wraps it in quotes.
  EXPECT_EQ("\"" + objects[0]["etag"].get<std::string>() + "\"", ok.header("ETag"));
  // A URL may be used again until it expires; the object is replaced.
  EXPECT_EQ(put(url, "second", "image/jpeg").status, 200);
  // Six bytes replace 300000, so a leftover tail of the longer body would show here.
  EXPECT_EQ(read_file(backend.object_path(entry["key"])), "second");
}

TEST_F(Storage, ParallelUploadsToOneKeyLeaveTheRecordOfTheBytesStored) {
  json entry = presign(kSunset, {"thumb"}, demo).json()["urls"]["thumb"];
  const std::string url = entry["uploadUrl"];
  constexpr int kUploads = 20, kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> uploads;
    // Sized before the threads start, so each one writes its own element and no lock is needed.
    std::vector<int> statuses(kUploads);
    // The index is captured by value because the loop changes it. Bodies run from 8192 bytes of
    // 'a' to 17920 bytes of 't', so a record from one upload cannot match the bytes of another.
    for (int i = 0; i < kUploads; ++i)
      uploads.emplace_back([&, i] {
        // Each upload differs in size and content.
        statuses[size_t(i)] = put(url, std::string(size_t(8192 + 512 * i), char('a' + i)), "image/jpeg").status;
      });
    // Joining comes before the ASSERT below, which may return: destroying a joinable thread ends
    // the process.
    for (auto& t : uploads) t.join();
    ASSERT_EQ(statuses, std::vector<int>(kUploads, 200));
    // Which upload wins is left open; only the agreement of bytes and record counts.
    const std::string stored = read_file(backend.object_path(entry["key"]));
    json objects = backend.objects();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["size"], stored.size()) << "round " << round;
    EXPECT_EQ(objects[0]["etag"], md5_hex(stored)) << "round " << round;
    if (HasFailure()) break;
  }
}

TEST(StorageExpiry, AnExpiredUrlIsRefusedWithAccessDenied) {
  tarsk_test::DevBackend backend{tarsk_test::DevBackendOptions::with_args({"--presign-lifetime", "1"})};
  std::string token = backend.access_token(kDemo);
  auto a = backend.request("POST", "/functions/v1/take_artifacts_upload-presign",
                           json{{"kinds", {"thumb"}}, {"takeId", kSunset}}.dump(),
                           authed(backend, token, {{"Content-Type", "application/json"}}));
  std::string url = a.json()["urls"]["thumb"]["uploadUrl"];
  // Signed dates carry whole seconds. After 2.1 seconds the clock shows at least 2 more than the
  // signed date, past the lifetime of 1 even if the limit itself still counts as valid.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto late = backend.request("PUT", path_and_query(url), "x", {{"Content-Type", "image/jpeg"}});
  EXPECT_EQ(late.status, 403);
  // A PUT without a signature also gets AccessDenied, so the message is what identifies expiry.
  EXPECT_NE(late.body.find("<Code>AccessDenied</Code><Message>Request has expired</Message>"), std::string::npos);
}

TEST_F(Storage, ObjectKeysNeverLeaveTheStore) {
  // The targets try plain parent steps, the same steps percent-encoded (%2e%2e decodes to two
  // dots), and another bucket.
  for (const std::string& target : {std::string("/r2/tarsk-artifacts/../../../etc/passwd"),
                                    std::string("/r2/tarsk-artifacts/%2e%2e/%2e%2e/escape"),
                                    std::string("/r2/other-bucket/x")}) {
    SCOPED_TRACE(target);
    auto a = backend.request("PUT", target + "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=a&X-Amz-Date=20261217T000000Z"
                                             "&X-Amz-Expires=900&X-Amz-SignedHeaders=content-type%3Bhost&X-Amz-Signature=00",
                             "data", {{"Content-Type", "image/jpeg"}});
    EXPECT_GE(a.status, 400);
    EXPECT_LT(a.status, 500);
  }
  EXPECT_FALSE(std::filesystem::exists(backend.data_dir() / "escape"));
  EXPECT_TRUE(backend.objects().empty());
}

TEST_F(Storage, InjectedFaultsAnswerDelayOrDropTheNextRequestsOnly) {
  const std::string target = "/rest/v1/takes?select=id";
  // The fault's path has no query, yet it must match this target.
  backend.inject_fault({{"path", "/rest/v1/takes"}, {"count", 2}, {"status", 503}, {"body", "{\"message\":\"down\"}"},
                        {"contentType", "application/json"}});
  EXPECT_EQ(backend.request("GET", target, "", authed(backend, demo)).status, 503);
  EXPECT_EQ(backend.request("GET", target, "", authed(backend, demo)).json()["message"], "down");
  // A count of 2 is used up by the two requests above, so the third is answered normally.
  EXPECT_EQ(backend.request("GET", target, "", authed(backend, demo)).status, 200);

  // Without a count the fault applies once: the first presign loses its connection and throws, the
  // second succeeds.
  backend.inject_fault({{"method", "POST"}, {"path", "/functions/v1/*"}, {"drop", true}});
  EXPECT_THROW(presign(kSunset, {"thumb"}, demo), std::runtime_error);
  EXPECT_EQ(presign(kSunset, {"thumb"}, demo).status, 200);

  // A delay without a status holds the answer back but leaves it unchanged, hence the 200.
  backend.inject_fault({{"path", "/rest/v1/takes"}, {"delayMs", 300}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(backend.request("GET", target, "", authed(backend, demo)).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  backend.inject_fault({{"path", "/rest/v1/*"}, {"status", 500}});
  // The fault set just before has met no request yet, so clearing has to discard it unused.
  backend.clear_faults();
  EXPECT_EQ(backend.request("GET", target, "", authed(backend, demo)).status, 200);
  // Values beyond the limits are refused when the fault is set, before any request could meet it.
  EXPECT_THROW(backend.inject_fault({{"path", "/x"}, {"count", 100000}, {"status", 500}}), std::runtime_error);
  EXPECT_THROW(backend.inject_fault({{"path", "/x"}, {"delayMs", 600000}}), std::runtime_error);
}

}  // namespace
