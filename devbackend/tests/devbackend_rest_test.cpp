// The emulator's data API: filters, select lists, Prefer forms, visibility, token errors, bad input.
#include "helpers.hpp"
#include "jwt.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

using namespace dbt;
using nlohmann::json;

namespace {

// Exercises the emulator's PostgREST-like data API over HTTP and compares statuses, headers, error
// codes and rows with fixed expectations. Each test starts a fresh backend and signs in the demo
// user; get() and send() add that user's credentials or those a test passes in. The expected rows
// come from the backend's starting data, in which the demo user sees three takes and five
// artifacts. A test that writes therefore sees its own changes but not those of another test. Raw
// requests are used where the body must not be valid JSON or where repeated headers matter.
class Rest : public ::testing::Test {
 protected:
  // The secret is fixed so that the token tests can sign their own tokens, both ones the backend
  // accepts as signed and ones it must refuse.
  tarsk_test::DevBackend backend{tarsk_test::DevBackendOptions::with_args({"--jwt-secret", kSecret})};
  // Must stay below backend: members are initialised in order of declaration, and this one asks
  // the backend for a token.
  std::string demo = backend.access_token(kDemo);

  tarsk_test::HttpAnswer get(const std::string& target, const std::string& token) {
    return backend.request("GET", target, "", authed(backend, token));
  }
  // An empty prefer sends no Prefer header, and an empty token means the demo user. The body
  // passes through dump(), so it is always valid JSON; tests for broken bodies call
  // backend.request directly.
  tarsk_test::HttpAnswer send(const std::string& method, const std::string& target, const json& body,
                              const std::string& prefer = {}, const std::string& token = {}) {
    Headers extra{{"Content-Type", "application/json"}};
    if (!prefer.empty()) extra.emplace_back("Prefer", prefer);
    return backend.request(method, target, body.dump(), authed(backend, token.empty() ? demo : token, extra));
  }
  // Leaves out r2_key, so an inserted row starts with a null key. Take and organization are
  // separate arguments so that a test can combine ones that do not belong together.
  json artifact(const std::string& take, const std::string& kind, const std::string& org = kDemoOrg) {
    return {{"content_type", "video/mp4"}, {"duration_ms", 1000}, {"filename", kind + ".mp4"}, {"height", 720},
            {"kind", kind},               {"organization_id", org}, {"size", 42},                {"take_id", take},
            {"width", 1280}};
  }
};

TEST_F(Rest, FiltersAndSelectListsFollowTheUrlGrammar) {
  // kHidden belongs to another organization and kBeach has no artifacts at the start, so neither
  // adds rows to the answer.
  const std::string ids = std::string(kSunset) + "," + kStudio + "," + kHidden + "," + kBeach;
  auto uploaded = get("/rest/v1/take_artifacts?take_id=in.(" + ids + ")&r2_key=not.is.null&select=take_id,kind", demo);
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  EXPECT_EQ(uploaded.header("Content-Type"), "application/json; charset=utf-8");
  // Both ends count from zero and are inclusive: four rows are 0-3. The star stands for a total
  // that was not asked for.
  EXPECT_EQ(uploaded.header("Content-Range"), "0-3/*");
  EXPECT_EQ(uploaded.json(), json::parse(R"([{"take_id":"tk0123456789abcdefABCDEF","kind":"cam"},
    {"take_id":"tkStudioLight00000000002","kind":"cam"},{"take_id":"tkStudioLight00000000002","kind":"meta"},
    {"take_id":"tkStudioLight00000000002","kind":"thumb"}])"));

  // The counterpart of not.is.null above: the Sunset take has one artifact with a key and one
  // without, and the query after this one returns both.
  EXPECT_EQ(get("/rest/v1/take_artifacts?take_id=eq." + std::string(kSunset) + "&r2_key=is.null&select=kind", demo).json(),
            json::parse(R"([{"kind":"thumb"}])"));
  EXPECT_EQ(get("/rest/v1/take_artifacts?take_id=eq." + std::string(kSunset) + "&select=kind", demo).json(),
            json::parse(R"([{"kind":"cam"},{"kind":"thumb"}])"));
  EXPECT_EQ(get("/rest/v1/takes?id=eq." + std::string(kSunset) + "&select=organization_id", demo).json(),
            json::parse(R"([{"organization_id":"0a0a0a0a-0000-4000-8000-000000000001"}])"));
  // Quoted members of in.(), an alias, an empty answer.
  EXPECT_EQ(get("/rest/v1/takes?id=in.(%22" + std::string(kBeach) + "%22)&select=take:id", demo).json(),
            json::parse(R"([{"take":"tkBeachWalk0000000000001"}])"));
  auto none = get("/rest/v1/takes?id=eq.tkNoSuchTake0000000000000&select=id", demo);
  EXPECT_EQ(none.body, "[]");
  // With no rows there is no first or last index to give, so the range itself is a star.
  EXPECT_EQ(none.header("Content-Range"), "*/*");
  // All columns without select.
  EXPECT_EQ(get("/rest/v1/takes?id=eq." + std::string(kBeach), demo).json()[0].size(), 5u);
}

TEST_F(Rest, UsersSeeOnlyTakesOfTheirOrganizations) {
  // Signs in a user of the other organization, to show that the same request gives each user
  // different rows.
  std::string other = backend.access_token(kOther);
  std::string all = "/rest/v1/takes?select=id&order=id";
  EXPECT_EQ(get(all, demo).json().size(), 3u);
  EXPECT_EQ(get(all, other).json(), json::parse(R"([{"id":"tkOtherOrg00000000000003"}])"));
  // Without a user token: the anonymous role sees nothing.
  EXPECT_EQ(backend.request("GET", all, "", {{"apikey", backend.api_key()}}).body, "[]");

  // Asks for a visible, a hidden and an unknown take. The last two are left out without an error,
  // so the answer does not tell a hidden take from one that does not exist.
  auto naming = send("POST", "/rest/v1/rpc/take_naming", {{"p_take_ids", {kSunset, kHidden, "tkUnknown000000000000000"}}});
  ASSERT_EQ(naming.status, 200) << naming.body;
  EXPECT_EQ(naming.json(), json::parse(R"([{"take_id":"tk0123456789abcdefABCDEF","folder":"Shoot",
    "name_prefix":"Sunset_tk0123456789abcdefABCDEF"}])"));
  // An empty list is valid input and gives an empty array, not an error.
  EXPECT_EQ(send("POST", "/rest/v1/rpc/take_naming", {{"p_take_ids", json::array()}}).body, "[]");

  // Another organization's rows are neither written nor reported.
  auto patch = send("PATCH", "/rest/v1/take_artifacts?take_id=eq." + std::string(kHidden) + "&kind=eq.cam&r2_key=is.null",
                    {{"r2_key", "x"}}, "return=representation");
  EXPECT_EQ(patch.status, 200);
  EXPECT_EQ(patch.body, "[]");
  // Names the other organization, which the demo user may not write for.
  auto insert = send("POST", "/rest/v1/take_artifacts", artifact(kHidden, "comp", kOtherOrg),
                     "return=representation,resolution=ignore-duplicates");
  EXPECT_EQ(insert.status, 403);
  EXPECT_EQ(insert.json()["code"], "42501");
  // Names the user's own organization but a take of the other one. Checking the organization
  // column alone would let this row in.
  auto foreign_take = send("POST", "/rest/v1/take_artifacts", artifact(kHidden, "comp"),
                           "return=representation,resolution=ignore-duplicates");
  EXPECT_EQ(foreign_take.status, 403);
  // Read as the owner: the key is still null and no comp row was added, so none of the three
  // attempts left a trace.
  EXPECT_EQ(get("/rest/v1/take_artifacts?take_id=eq." + std::string(kHidden) + "&select=kind,r2_key", other).json(),
            json::parse(R"([{"kind":"cam","r2_key":null}])"));
}

TEST_F(Rest, InsertAndUpdateAnswerAsThePreferHeaderAsks) {
  const std::string both = "return=representation,resolution=ignore-duplicates";
  auto created = send("POST", "/rest/v1/take_artifacts", artifact(kBeach, "cam"), both);
  ASSERT_EQ(created.status, 201) << created.body;
  // The applied preferences come back in the server's own order, not in the order of the request.
  EXPECT_EQ(created.header("Preference-Applied"), "resolution=ignore-duplicates, return=representation");
  ASSERT_EQ(created.json().size(), 1u);
  EXPECT_EQ(created.json()[0]["take_id"], kBeach);
  EXPECT_EQ(created.json()[0]["size"], 42);
  EXPECT_TRUE(created.json()[0]["r2_key"].is_null());

  // The row exists already, so it is skipped: still 201, but with no row to report.
  auto duplicate = send("POST", "/rest/v1/take_artifacts", artifact(kBeach, "cam"), both);
  EXPECT_EQ(duplicate.status, 201);
  EXPECT_EQ(duplicate.body, "[]");
  // Without ignore-duplicates the same row is a unique violation, 23505.
  auto plain_duplicate = send("POST", "/rest/v1/take_artifacts", artifact(kBeach, "cam"), "return=representation");
  EXPECT_EQ(plain_duplicate.status, 409);
  EXPECT_EQ(plain_duplicate.json()["code"], "23505");
  // No Prefer header: the row is created but not sent back.
  auto minimal = send("POST", "/rest/v1/take_artifacts", artifact(kBeach, "comp"));
  EXPECT_EQ(minimal.status, 201);
  EXPECT_EQ(minimal.body, "");
  // Ignoring duplicates does not excuse a missing take: the foreign key error, 23503, is still
  // reported.
  auto unknown_take = send("POST", "/rest/v1/take_artifacts", artifact("tkNoSuchTake0000000000000", "cam"), both);
  EXPECT_EQ(unknown_take.status, 409);
  EXPECT_EQ(unknown_take.json()["code"], "23503");

  // The r2_key=is.null filter makes the update a one-time claim. The first PATCH sets k1; after
  // that the row no longer matches, so k2 and k3 change nothing.
  const std::string target = "/rest/v1/take_artifacts?take_id=eq." + std::string(kBeach) + "&kind=eq.cam&r2_key=is.null";
  auto written = send("PATCH", target, {{"r2_key", "k1"}}, "return=representation");
  ASSERT_EQ(written.status, 200) << written.body;
  EXPECT_EQ(written.json().size(), 1u);
  EXPECT_EQ(written.json()[0]["r2_key"], "k1");
  EXPECT_EQ(written.header("Preference-Applied"), "return=representation");
  auto again = send("PATCH", target, {{"r2_key", "k2"}}, "return=representation");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "[]");
  EXPECT_EQ(again.header("Content-Length"), "2");
  // Without a representation the answer is 204, even when no row matched.
  auto no_rep = send("PATCH", target, {{"r2_key", "k3"}});
  EXPECT_EQ(no_rep.status, 204);
  EXPECT_EQ(get("/rest/v1/take_artifacts?take_id=eq." + std::string(kBeach) + "&kind=eq.cam&select=r2_key", demo).json(),
            json::parse(R"([{"r2_key":"k1"}])"));
}

TEST_F(Rest, UnusableTokensGetTheDataApisUnauthorizedAnswers) {
  struct Case {
    std::string token;
    std::string code;
    std::string message;
  };
  // Valid for ten more minutes. The copies below change one claim each, so a refusal can be traced
  // to that claim.
  json claims = {{"sub", "11111111-1111-4111-8111-111111111111"}, {"aud", "authenticated"},
                 {"role", "authenticated"}, {"exp", devbackend::now_seconds() + 600}};
  json wrong_aud = claims;
  wrong_aud["aud"] = "someone-else";
  json odd_role = claims;
  odd_role["role"] = "superuser";
  // The tokens fail at different stages: expiry, signature, audience, number of parts, unreadable
  // parts, and last a role that does not exist. That last token is correctly signed and in date,
  // so its error has a database code instead of a PGRST one.
  for (const Case& c : std::vector<Case>{
           {backend.access_token(kDemo, -120), "PGRST303", "JWT expired"},
           {devbackend::jwt::sign_hs256(claims, "some-other-secret-entirely"), "PGRST301",
            "No suitable key or wrong key type"},
           {devbackend::jwt::sign_hs256(wrong_aud, kSecret), "PGRST303", "JWT not in audience"},
           {"abc.def", "PGRST301", "Expected 3 parts in JWT; got 2"},
           {"a.b.c", "PGRST301", "JWT cryptographic operation failed"},
           {devbackend::jwt::sign_hs256(odd_role, kSecret), "22023", "role \"superuser\" does not exist"},
       }) {
    SCOPED_TRACE(c.message);
    // The request itself is valid and succeeds with a good token, so the 401 can only be due to
    // the token.
    auto a = get("/rest/v1/takes?select=id", c.token);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.json()["code"], c.code);
    EXPECT_EQ(a.json()["message"], c.message);
    EXPECT_TRUE(a.json().contains("details"));
    EXPECT_TRUE(a.json()["hint"].is_null());
    EXPECT_NE(a.header("WWW-Authenticate").find("invalid_token"), std::string::npos);
  }
  // A token expired by less than the allowed clock skew still works.
  EXPECT_EQ(get("/rest/v1/takes?select=id", backend.access_token(kDemo, -10)).status, 200);
}

TEST_F(Rest, HostileOrMalformedInputGetsErrorAnswersAndLeavesTheDataIntact) {
  // An empty code marks a request that should succeed; the loop then expects an empty array
  // instead of an error object.
  struct Case {
    std::string method, target, body;
    int status;
    std::string code;
  };
  const std::string ta = "/rest/v1/take_artifacts";
  // The first two cases decode to SQL fragments inside a filter value. They must be compared as
  // plain text, match nothing and return 200. The others must fail with the code for their kind of
  // mistake, such as 22P02 for a value of the wrong type, 42703 for an unknown column or 42501 for
  // a forbidden write.
  for (const Case& c : std::vector<Case>{
           {"GET", ta + "?take_id=eq.x%27%3B%20DROP%20TABLE%20takes%3B--&select=kind", "", 200, ""},
           {"GET", "/rest/v1/takes?id=in.(a%27)%20OR%201%3D1--,b)&select=id", "", 200, ""},
           {"GET", "/rest/v1/takes?organization_id=eq.1%20OR%201=1", "", 400, "22P02"},
           {"GET", ta + "?size=gt.abc", "", 400, "22P02"},
           {"GET", ta + "?nosuch=eq.1", "", 400, "42703"},
           {"GET", ta + "?select=kind,%22kind%22%3B%20DROP", "", 400, "42703"},
           {"GET", ta + "?take_id=xx.1", "", 400, "PGRST100"},
           {"GET", ta + "?take_id=eq", "", 400, "PGRST100"},
           {"GET", ta + "?take_id=in.a,b", "", 400, "PGRST100"},
           {"GET", "/rest/v1/users", "", 404, "PGRST205"},
           {"POST", ta, "{not json", 400, "PGRST102"},
           {"POST", ta, R"({"take_id":"x","nosuch":1})", 400, "PGRST204"},
           {"POST", ta, R"({"take_id":"tkBeachWalk0000000000001","kind":"cam","organization_id":"0a0a0a0a-0000-4000-8000-000000000001","size":"12; DROP"})", 400, "22P02"},
           {"POST", ta, R"({"take_id":"tkBeachWalk0000000000001","organization_id":"0a0a0a0a-0000-4000-8000-000000000001"})", 400, "23502"},
           {"PATCH", ta + "?take_id=eq.x", R"({"take_id":"y"})", 403, "42501"},
           {"DELETE", ta + "?take_id=eq.x", "", 403, "42501"},
           {"POST", "/rest/v1/takes", R"({"id":"x"})", 403, "42501"},
           {"POST", "/rest/v1/rpc/take_naming", R"({"ids":[]})", 404, "PGRST202"},
           {"POST", "/rest/v1/rpc/drop_everything", "{}", 404, "PGRST202"},
           {"POST", "/rest/v1/rpc/take_naming", R"({"p_take_ids":"tk1"})", 400, "22P02"},
           {"GET", ta + "?kind=like.cam%5C", "", 400, "22025"},
           // Bytes that are not UTF-8, wherever they are in the URL.
           {"GET", "/rest/v1/takes?organization_id=eq.%FF", "", 400, "22021"},
           {"GET", "/rest/v1/takes?%FF=eq.1", "", 400, "22021"},
           {"GET", "/rest/v1/takes?id=in.(%E2%82,b)", "", 400, "22021"},
           {"GET", "/rest/v1/%FF", "", 400, "22021"},
           {"POST", "/rest/v1/rpc/%FF", "{}", 400, "22021"},
       }) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    // Sends the body as it stands, because one of the cases is not JSON at all.
    auto a = backend.request(c.method, c.target, c.body, authed(backend, demo, {{"Content-Type", "application/json"}}));
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.code.empty()) {
      EXPECT_EQ(a.json()["code"], c.code) << a.body;
      EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
    }
    if (c.status == 200) {
      EXPECT_EQ(a.body, "[]");
    }
  }
  // The bytes are named, never echoed.
  EXPECT_EQ(get("/rest/v1/takes?organization_id=eq.%E2%82%28", demo).json()["message"],
            "invalid byte sequence for encoding \"UTF8\": 0xe2 0x82 0x28");
  // 2 << 20 is 2,097,152 bytes. The request is refused for its size with 413, not for being blank
  // JSON.
  auto huge = backend.request("POST", ta, std::string(2 << 20, ' '), authed(backend, demo));
  EXPECT_EQ(huge.status, 413);

  // Three takes and five artifacts are the starting counts. Any row dropped or added by the
  // requests above would show here.
  EXPECT_EQ(get("/rest/v1/takes?select=id", demo).json().size(), 3u);
  EXPECT_EQ(get(ta + "?select=kind", demo).json().size(), 5u);
}

// Copies and dumps of a parsed value recurse once per level: nesting beyond the bound is refused
// while parsing, on every route that reads JSON, and the emulator stays up.
TEST_F(Rest, JsonNestedDeeperThanTheBoundIsRefusedAndTheEmulatorStaysUp) {
  // Gives balanced brackets, so the text is well formed and depth is the one thing that can be
  // wrong with it.
  auto nested = [](const std::string& before, size_t levels, const std::string& after) {
    return before + std::string(levels, '[') + std::string(levels, ']') + after;
  };
  struct Case {
    std::string method, target, body;
    int status;
  };
  // Taken from the backend's own constant, so the two boundary cases follow it if it changes.
  const int bound = devbackend::kMaxJsonDepth;
  // The surrounding object is a level too: bound - 1 arrays inside it reach the bound exactly and
  // pass, while bound arrays make one level too many. The passing case gives 204 because its
  // filter matches no row and no representation was requested.
  for (const Case& c : std::vector<Case>{
           {"POST", "/rest/v1/take_artifacts", nested("", 100000, ""), 400},
           {"PATCH", "/rest/v1/take_artifacts?kind=eq.x", nested(R"({"r2_key":)", 60000, "}"), 400},
           {"POST", "/rest/v1/rpc/take_naming", nested(R"({"p_take_ids":)", 60000, "}"), 400},
           {"POST", "/functions/v1/take_artifacts_upload-presign", nested(R"({"takeId":"x","kinds":)", 60000, "}"), 400},
           {"POST", "/auth/v1/oauth/token", nested(R"({"grant_type":)", 60000, "}"), 400},
           {"POST", "/admin/seed", nested(R"({"users":)", 60000, "}"), 400},
           // The bound itself: an object around arrays as deep as allowed, and one level more.
           {"PATCH", "/rest/v1/take_artifacts?kind=eq.x", nested(R"({"r2_key":)", size_t(bound - 1), "}"), 204},
           {"PATCH", "/rest/v1/take_artifacts?kind=eq.x", nested(R"({"r2_key":)", size_t(bound), "}"), 400},
       }) {
    // Cuts the body to 20 characters, as some bodies are over a hundred thousand long.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 20));
    tarsk_test::HttpAnswer a;
    ASSERT_NO_THROW(a = backend.request(c.method, c.target, c.body,
                                        authed(backend, demo, {{"Content-Type", "application/json"}})));
    EXPECT_EQ(a.status, c.status) << a.body;
    // Asked after every case, so that a crash is pinned to the body that caused it; the emulator's
    // log is printed if the request throws.
    ASSERT_NO_THROW(EXPECT_EQ(backend.request("GET", "/health").status, 200)) << backend.log_text();
  }
}

TEST_F(Rest, TheApiKeyAsBearerTokenRunsAsAnonymous) {
  // What a client without a session sends: the project's anon key in both headers.
  auto anon = get("/rest/v1/takes?select=id", backend.api_key());
  EXPECT_EQ(anon.status, 200) << anon.body;
  EXPECT_EQ(anon.body, "[]");
  // The key is passed as the token, which replaces the demo user's. The anonymous role gets 401
  // with 42501, where a signed-in user without the right gets 403 with the same code.
  auto insert = send("POST", "/rest/v1/take_artifacts", artifact(kBeach, "cam"), "", backend.api_key());
  EXPECT_EQ(insert.status, 401);
  EXPECT_EQ(insert.json()["code"], "42501");
  // The function route does not run as anonymous: it refuses the key with an error body of its own
  // shape.
  auto presign = backend.request("POST", "/functions/v1/take_artifacts_upload-presign",
                                 json{{"kinds", {"thumb"}}, {"takeId", kSunset}}.dump(), authed(backend, backend.api_key()));
  EXPECT_EQ(presign.status, 401);
  EXPECT_EQ(presign.json(), json({{"error", "Unauthorized"}}));
  // Only the key itself: anything else must be a token this emulator signed.
  EXPECT_EQ(get("/rest/v1/takes?select=id", backend.api_key() + "x").status, 401);
}

TEST_F(Rest, ItemRangesAndCountsAnswerAsPostgrest) {
  // A client that keeps every header line, to see that Content-Range comes once.
  httplib::Client client("127.0.0.1", backend.port());
  // An empty range sends no Range headers, and count asks for the exact total through Prefer.
  struct Case {
    std::string query, range;
    bool count;
    int status;
    std::string content_range;  // empty: an error answer
    size_t rows;
  };
  // Three rows exist. With a count, a partial answer is 206 and a complete one 200; without a
  // count it stays 200. Starting right at the total, as 3-5 does, gives an empty 206, while 5-9
  // starts past it and gives 416, but only when counted. A reversed range fails either way, and
  // one in bytes is ignored. Range and limit are intersected: limit=2 allows rows 0 and 1, the
  // range 1-5 starts at 1, so row 1 is left.
  for (const Case& c : std::vector<Case>{
           {"", "0-1", false, 200, "0-1/*", 2},
           {"", "0-1", true, 206, "0-1/3", 2},
           {"", "1-", true, 206, "1-2/3", 2},
           {"", "0-9", true, 200, "0-2/3", 3},
           {"", "3-5", true, 206, "*/3", 0},
           {"", "5-9", false, 200, "*/*", 0},
           {"", "5-9", true, 416, "", 0},
           {"", "2-1", false, 416, "", 0},
           {"", "bytes=0-1", false, 200, "0-2/*", 3},
           {"&limit=2", "1-5", false, 200, "1-1/*", 1},
           {"&limit=1&offset=1", "", true, 206, "1-1/3", 1},
           {"&offset=7", "", false, 200, "*/*", 0},
           {"&offset=7", "", true, 416, "", 0},
       }) {
    SCOPED_TRACE("range " + c.range + " query " + c.query + (c.count ? " counted" : ""));
    httplib::Headers h{{"apikey", backend.api_key()}, {"Authorization", "Bearer " + demo}};
    if (!c.range.empty()) h.emplace("Range", c.range);
    if (!c.range.empty()) h.emplace("Range-Unit", "items");
    if (c.count) h.emplace("Prefer", "count=exact");
    auto a = client.Get(("/rest/v1/takes?select=id&order=id" + c.query).c_str(), h);
    // The result is empty if the connection failed, so this must stop the test before the pointer
    // is used.
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << a->body;
    json body = json::parse(a->body);
    // An error answer has no rows or range to compare, so the loop moves on after checking its
    // code and message.
    if (c.content_range.empty()) {
      EXPECT_EQ(body["code"], "PGRST103");
      EXPECT_EQ(body["message"], "Requested range not satisfiable");
      continue;
    }
    EXPECT_EQ(a->get_header_value_count("Content-Range"), 1u);
    EXPECT_EQ(a->get_header_value("Content-Range"), c.content_range);
    EXPECT_EQ(body.size(), c.rows);
  }
  // Offset 5 is past the three rows, and the count makes that an error whose details name both
  // numbers.
  auto past = client.Get("/rest/v1/takes?select=id&offset=5",
                         {{"apikey", backend.api_key()}, {"Authorization", "Bearer " + demo}, {"Prefer", "count=exact"}});
  ASSERT_TRUE(past);
  EXPECT_EQ(json::parse(past->body)["details"], "An offset of 5 was requested, but there are only 3 rows.");
}

TEST_F(Rest, LikeTellsCapitalsApartAndNullsSortLastInAscendingOrder) {
  // Collects one column in the order of the answer. The value is converted to a string, so a null
  // in that column would throw; the callers pick columns and filters that avoid this.
  auto column = [&](const std::string& target, const char* name) {
    std::vector<std::string> out;
    for (auto& row : get(target, demo).json()) out.push_back(row[name]);
    return out;
  };
  auto folders = [&](const std::string& filter) {
    return column("/rest/v1/takes?select=folder&order=folder&" + filter, "folder");
  };
  using V = std::vector<std::string>;
  // The star matches any run of characters and the underscore exactly one, so S_udio finds Studio.
  // The lower-case pattern finds Shoot with ilike but not with like.
  EXPECT_EQ(folders("folder=like.sh*"), V{});
  EXPECT_EQ(folders("folder=like.Sh*"), V{"Shoot"});
  EXPECT_EQ(folders("folder=ilike.sh*"), V{"Shoot"});
  EXPECT_EQ(folders("folder=like.S_udio"), V{"Studio"});
  EXPECT_EQ(folders("folder=like.*o*"), (V{"Shoot", "Studio"}));
  EXPECT_EQ(folders("folder=like.S%5B*"), V{});  // GLOB's own characters mean themselves

  // The Sunset take: cam has a key, thumb has none.
  auto kinds = [&](const std::string& order) {
    return column("/rest/v1/take_artifacts?select=kind&take_id=eq." + std::string(kSunset) + "&order=" + order, "kind");
  };
  // No direction means ascending. Descending turns the place of the nulls around as well, unless
  // nullsfirst or nullslast says otherwise.
  EXPECT_EQ(kinds("r2_key"), (V{"cam", "thumb"}));
  EXPECT_EQ(kinds("r2_key.asc"), (V{"cam", "thumb"}));
  EXPECT_EQ(kinds("r2_key.desc"), (V{"thumb", "cam"}));
  EXPECT_EQ(kinds("r2_key.asc.nullsfirst"), (V{"thumb", "cam"}));
  EXPECT_EQ(kinds("r2_key.desc.nullslast"), (V{"cam", "thumb"}));
}

TEST_F(Rest, ABulkInsertOfRowsWithDifferentKeysNamesItsColumns) {
  // The first row has a filename but no size, the second a size but no filename.
  json rows = json::array({{{"take_id", kBeach}, {"organization_id", kDemoOrg}, {"kind", "cam"}, {"filename", "cam.mp4"}},
                           {{"take_id", kBeach}, {"organization_id", kDemoOrg}, {"kind", "thumb"}, {"size", 7}}});
  // Without a columns list the rows must share the same keys. The refusal must also store nothing,
  // or the final insert of the same two kinds would meet duplicates.
  auto refused = send("POST", "/rest/v1/take_artifacts", rows, "return=representation");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["code"], "PGRST102");
  // The list is checked against the table, so a column that does not exist is refused by name
  // before any row is stored.
  auto unknown = send("POST", "/rest/v1/take_artifacts?columns=take_id,nosuch", rows, "return=representation");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json()["code"], "PGRST204");

  // Keys outside the list are ignored; listed keys a row lacks are null.
  auto a = send("POST", "/rest/v1/take_artifacts?columns=take_id,organization_id,kind,filename&select=kind,filename,size",
                rows, "return=representation");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.json(), json::parse(R"([{"kind":"cam","filename":"cam.mp4","size":null},
                                      {"kind":"thumb","filename":null,"size":null}])"));
}

}  // namespace
