// The token call, the token response and claims, and the refresh, against scripted HTTP servers
// on 127.0.0.1.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include <openssl/sha.h>

#include "auth.hpp"
#include "config.hpp"
#include "log.hpp"
#include "platform/credential_store.hpp"
#include "scripted_http_server.hpp"

namespace auth = tessolvane_core::auth;
namespace cfg = tessolvane_core::config;
namespace cs = tessolvane_core::platform;
namespace ss = tessolvane_core::session_store;
using tarsk_test::raw_response;
using tarsk_test::RawRequest;
using tarsk_test::ScriptedHttpServer;
using tessolvane_core::Session;
using C = auth::AuthError::Case;

namespace {

// This value serves twice: RequestShape expects it unchanged in the apikey header, and
// RefreshStoresTheNewSession searches the captured log for it.
const char* const API_KEY = "test-api-key-0123456789";

std::string b64(const std::string& s) {
    return auth::base64url_encode(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
// The last segment is a fixed text, not a signature computed over the other two. Tests that expect
// these tokens to be accepted therefore rely on the claims being read without a signature check.
std::string jwt(const std::string& claims) { return b64(R"({"alg":"HS256","typ":"JWT"})") + "." + b64(claims) + ".c2ln"; }
// A JSON array nested `levels` deep.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }
// SessionFromResponse repeats the sub, email and exp given here as the fields of the expected
// Session, so a change here has to be made there too.
const std::string GOOD_CLAIMS = R"({"sub":"user-7","email":"a@example.com","exp":1765003600,"role":"authenticated"})";

// refresh_member is a whole JSON member rather than a value, so a caller can send an empty token
// or pass an empty string to leave the member out; the comma is added only when there is a member.
// The access text goes in unescaped and must not contain quotes or backslashes, which holds for
// jwt() output because it is base64url text and dots.
std::string token_json(const std::string& access, const std::string& refresh_member = R"("refresh_token":"r2")") {
    return R"({"access_token":")" + access + R"(","token_type":"bearer","expires_in":3600)" +
           (refresh_member.empty() ? "" : "," + refresh_member) + "}";
}

// The configuration and the credential store that the auth calls use are shared, active objects
// rather than arguments. Tests that reach them belong in this fixture, which installs a store
// before each test and resets both afterwards.
class TokenCalls : public ::testing::Test {
protected:
    // A new in-memory store for each test keeps a session saved by one test from being loaded by
    // the next.
    void SetUp() override { cs::set_active_credential_store(cs::make_memory_credential_store()); }
    // The reset sits here rather than at the end of the tests because gtest also runs TearDown
    // after an ASSERT has left the test body early.
    void TearDown() override {
        cfg::reset_active_config();
        cs::set_active_credential_store(nullptr);
    }
    void point_at(const ScriptedHttpServer& server) {
        // The third value comes back as client_id in the body that refresh_session sends, and the
        // fourth as the apikey header. The base URL belongs to one server object, so a test that
        // starts another server has to call this again.
        cfg::set_active_config({server.base_url(), "tarskdevbackendlocal", "7a1c2e3f-4b5d-4e6f-8a9b-0c1d2e3f4a5b", API_KEY});
    }
    // request_token against a server that answers once with `answer`.
    tessolvane_core::Result<auth::TokenResponse, auth::AuthError> call(const std::string& answer) {
        // The handler holds a reference to the answer, which is fine because the server is
        // destroyed when this method returns, before the caller's string can go away.
        ScriptedHttpServer server([&](const RawRequest&) { return answer; });
        point_at(server);
        auto client = auth::auth_http_client();
        // EXPECT is used because ASSERT expands to a plain return, which does not compile in a
        // function that returns a value.
        EXPECT_TRUE(client);
        return auth::request_token(client.value(), server.base_url(), {{"grant_type", "refresh_token"}});
    }
};

}  // namespace

TEST(TokenHelpers, FormUrlencoded) {
    // A space becomes a plus, so a literal plus must become %2B to stay distinct. The characters *
    // - . _ pass through while ~ ! ' ( ) are escaped, and a character outside ASCII is escaped
    // byte by byte: the two bytes C3 A9 give %C3%A9. An empty name with an empty value still
    // yields a lone equals sign.
    EXPECT_EQ(auth::form_urlencode({{"a b", "x*-._~!'()"}, {"e", "\xC3\xA9"}, {"", ""}, {"k", "1+1=2&"}}),
              "a+b=x*-._%7E%21%27%28%29&e=%C3%A9&=&k=1%2B1%3D2%26");
    EXPECT_EQ(auth::form_urlencode({{"redirect_uri", "http://127.0.0.1:53682/callback"}}),
              "redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Fcallback");
}

TEST(TokenHelpers, Base64url) {
    struct Case {
        std::string text;
        // The marker can share this field with real results because no row that should succeed
        // decodes to bytes starting with an exclamation mark.
        std::string bytes;  // "!" + reason prefix for an error
    };
    // Two symbols carry 12 bits, of which 8 form a byte and 4 are left over. In "Zg" the leftover
    // bits are 0000, so it decodes to "f"; in "Zh" they are 0001, so it is refused rather than
    // read as a second spelling of "f". A single symbol has 6 bits, too few for a byte. The number
    // in the symbol errors is the character code in decimal, for example 61 for the equals sign.
    const Case cases[] = {
        {"", ""}, {"Zg", "f"}, {"Zm8", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg", "foob"},
        {"-_8", "\xFB\xFF"},
        {"Zh", "!invalid base64url last symbol"},   // stray bits in the last symbol
        {"Z", "!invalid base64url length"},
        {"Zg==", "!invalid base64url symbol 61"},   // no padding allowed
        {"Zm9v+/", "!invalid base64url symbol 43"}, // the standard alphabet's symbols are not ours
        {"Zm 9", "!invalid base64url symbol 32"},
    };
    for (const auto& c : cases) {
        auto got = auth::base64url_decode(c.text);
        if (!c.bytes.empty() && c.bytes[0] == '!') {
            ASSERT_FALSE(got) << c.text;
            // rfind with position 0 can match only at the start, so this is a prefix test and the
            // error may carry further detail after the listed reason.
            EXPECT_EQ(got.error().rfind(c.bytes.substr(1), 0), 0u) << c.text << ": " << got.error();
        } else {
            ASSERT_TRUE(got) << c.text << ": " << got.error();
            EXPECT_EQ(got.value(), c.bytes);
            // Encoding the bytes again must give the same text, which ties encoder and decoder to
            // one spelling without padding.
            EXPECT_EQ(b64(c.bytes), c.text);
        }
    }
}

TEST(TokenHelpers, StatusLines) {
    EXPECT_EQ(auth::status_line(400), "400 Bad Request");
    EXPECT_EQ(auth::status_line(302), "302 Found");
    EXPECT_EQ(auth::status_line(500), "500 Internal Server Error");
    // A code without a known name still gives a printable line, which the "unknown status" row of
    // AnswersTable depends on.
    EXPECT_EQ(auth::status_line(499), "499 <unknown status code>");
}

TEST_F(TokenCalls, RequestShape) {
    ScriptedHttpServer server([](const RawRequest&) { return raw_response(200, "OK", token_json(jwt(GOOD_CLAIMS))); });
    point_at(server);
    auto client = auth::auth_http_client();
    ASSERT_TRUE(client);
    // The refresh token contains a space, a slash and a plus so that the body check below also
    // shows that field values are form-encoded on the way out.
    auto r = auth::request_token(client.value(), server.base_url(),
                                 {{"grant_type", "refresh_token"}, {"refresh_token", "a b/+"}, {"client_id", "c"}});
    ASSERT_TRUE(r) << auth::fmt_auth_error(r.error());
    EXPECT_EQ(r.value().refresh_token, "r2");
    EXPECT_EQ(r.value().expires_in, 3600u);
    const auto reqs = server.requests();
    // This has to be an ASSERT because the lines below index reqs[0]. A count of one also shows
    // that a successful call is not sent twice.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/auth/v1/oauth/token");
    EXPECT_EQ(reqs[0].headers.at("apikey"), API_KEY);
    EXPECT_EQ(reqs[0].headers.at("content-type"), "application/x-www-form-urlencoded");
    // The key travels in its own header, and no authorization header may accompany it.
    EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
    EXPECT_EQ(reqs[0].body, "grant_type=refresh_token&refresh_token=a+b%2F%2B&client_id=c");
}

TEST_F(TokenCalls, AnswersTable) {
    // 5 MiB is 5,242,880 bytes, well above the limit of 1,048,576 that the "huge success body" row
    // expects to see reported.
    const std::string huge(5 * 1024 * 1024, 'x');
    struct Case {
        std::string name;
        std::string answer;
        bool ok;
        // Read only for rows that should fail; rows with ok set to true fill it with an arbitrary
        // case and leave the text empty.
        C kind;
        std::string text;  // fmt_auth_error; a trailing '*' makes it a prefix
    };
    const std::string invalid_grant = R"({"error":"invalid_grant","error_description":"Invalid authorization code"})";
    // The msg text is the same for every code put in, including user_banned, which must not count
    // as an expired sign-in. The rows thus show that the code decides the outcome and not the
    // message.
    const std::string http_error = R"({"code":400,"error_code":"%s","msg":"Invalid Refresh Token"})";
    const auto gone = [&](const std::string& code) {
        std::string body = http_error;
        // The 2 is the length of the placeholder being replaced.
        body.replace(body.find("%s"), 2, code);
        return body;
    };
    // SignInExpired needs both status 400 and a listed code: refresh_token_already_used with 409
    // stays a TokenExchange error, as does INVALID_GRANT in capitals. Status names come from the
    // number, so 401 sent as "Whatever" reads "Unauthorized". An error body that is cut short or
    // too long becomes <no body> while the status is kept, but an oversized 200 body is a parse
    // failure. The invalid byte FF is replaced by U+FFFD, the three bytes EF BF BD. The literals
    // around "b" are split because b would otherwise be read as another hex digit.
    const Case cases[] = {
        {"invalid_grant", raw_response(400, "Bad Request", invalid_grant), false, C::SignInExpired,
         "sign-in expired: 400 Bad Request: " + invalid_grant},
        {"not found", raw_response(400, "Bad Request", gone("refresh_token_not_found")), false, C::SignInExpired,
         "sign-in expired: 400 Bad Request: " + gone("refresh_token_not_found")},
        {"already used", raw_response(400, "Bad Request", gone("refresh_token_already_used")), false, C::SignInExpired,
         "sign-in expired: 400 Bad Request: " + gone("refresh_token_already_used")},
        {"no session", raw_response(400, "Bad Request", gone("session_not_found")), false, C::SignInExpired, "sign-in expired: *"},
        {"session ended", raw_response(400, "Bad Request", gone("session_expired")), false, C::SignInExpired, "sign-in expired: *"},
        {"versioned error shape", raw_response(400, "Bad Request", R"({"code":"session_expired","message":"x"})"), false,
         C::SignInExpired, "sign-in expired: *"},
        {"banned user", raw_response(400, "Bad Request", gone("user_banned")), false, C::TokenExchange,
         "token exchange failed: 400 Bad Request: " + gone("user_banned")},
        {"code on another status", raw_response(409, "Conflict", gone("refresh_token_already_used")), false,
         C::TokenExchange, "token exchange failed: 409 Conflict: *"},
        {"capitals", raw_response(400, "Bad Request", "INVALID_GRANT"), false, C::TokenExchange,
         "token exchange failed: 400 Bad Request: INVALID_GRANT"},
        {"401", raw_response(401, "Whatever", "nope"), false, C::TokenExchange, "token exchange failed: 401 Unauthorized: nope"},
        {"unknown status", raw_response(499, "Odd", "x"), false, C::TokenExchange,
         "token exchange failed: 499 <unknown status code>: x"},
        {"body cut short", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\nonly part", false,
         C::TokenExchange, "token exchange failed: 500 Internal Server Error: <no body>"},
        {"huge error body", raw_response(500, "Internal Server Error", huge), false, C::TokenExchange,
         "token exchange failed: 500 Internal Server Error: <no body>"},
        {"huge success body", raw_response(200, "OK", huge), false, C::TokenExchange,
         "token exchange failed: response parse: response body is longer than 1048576 bytes"},
        {"not UTF-8", raw_response(502, "Bad Gateway", "a\xFF" "b"), false, C::TokenExchange,
         "token exchange failed: 502 Bad Gateway: a\xEF\xBF\xBD" "b"},
        {"201", raw_response(201, "Created", token_json("a.b.c")), true, C::TokenExchange, ""},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", false, C::TokenExchange, "token exchange failed: response parse: *"},
        {"fractional expires_in", raw_response(200, "OK", R"({"access_token":"a","expires_in":1.5})"), false,
         C::TokenExchange, "token exchange failed: response parse: field `expires_in`: invalid type: floating point `1.5`, expected u64"},
        {"null members", raw_response(200, "OK", R"({"access_token":"a","refresh_token":null,"expires_in":null,"user":{}})"),
         true, C::TokenExchange, ""},
        {"no access token", raw_response(200, "OK", R"({"refresh_token":"r"})"), false, C::TokenExchange,
         "token exchange failed: response parse: missing field `access_token`"},
        {"array", raw_response(200, "OK", R"(["a","r",1])"), false, C::TokenExchange,
         "token exchange failed: response parse: invalid type: sequence, expected struct TokenResponse"},
        // A member repeated with a deeply nested value: refused, never walked on the stack.
        {"deeply nested member", raw_response(200, "OK", R"({"access_token":"a","x":)" + nested(30000) + R"(,"x":1})"),
         false, C::TokenExchange,
         "token exchange failed: response parse: recursion limit exceeded: nested deeper than 128 levels"},
        {"deeply nested error", raw_response(400, "Bad Request", R"({"code":)" + nested(100000) + "}"), false,
         C::TokenExchange, "token exchange failed: 400 Bad Request: *"},
    };
    for (const auto& c : cases) {
        auto r = call(c.answer);
        // The ok flag must match before anything else is read, since error() is used below only on
        // a failed result. An ASSERT ends the whole test, so rows after a mismatch do not run.
        ASSERT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + auth::fmt_auth_error(r.error()));
        if (c.ok) continue;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        const std::string text = auth::fmt_auth_error(r.error());
        // The star itself is cut off before comparing: "sign-in expired: *" has 18 characters, so
        // the first 17 of the actual text are compared.
        if (!c.text.empty() && c.text.back() == '*') {
            EXPECT_EQ(text.substr(0, c.text.size() - 1), c.text.substr(0, c.text.size() - 1)) << c.name;
        } else {
            EXPECT_EQ(text, c.text) << c.name;
        }
    }
}

TEST_F(TokenCalls, RedirectIsNotFollowed) {
    std::string base;
    // The handler captures base by reference because the server's address is known only once the
    // server exists. It is filled in below before the first request is made.
    ScriptedHttpServer server([&](const RawRequest& req) {
        // The redirect target would hand out a valid token, so a client that followed it would
        // succeed and fail the test instead of ending in some other error.
        if (req.target == "/elsewhere") return raw_response(200, "OK", token_json(jwt(GOOD_CLAIMS)));
        return raw_response(302, "Found", "moved", "Location: " + base + "/elsewhere\r\n");
    });
    base = server.base_url();
    point_at(server);
    auto client = auth::auth_http_client();
    auto r = auth::request_token(client.value(), server.base_url(), {{"grant_type", "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(auth::fmt_auth_error(r.error()), "token exchange failed: 302 Found: moved");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(TokenCalls, NoAnswerAtAll) {
    int port;
    {
        // The inner block ends the server's life before the call is made, while its port number is
        // kept for the URL.
        ScriptedHttpServer gone([](const RawRequest&) { return std::string(); });
        port = gone.port();
    }
    auto client = auth::auth_http_client();
    auto r = auth::request_token(client.value(), "http://127.0.0.1:" + std::to_string(port), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, C::TokenExchange);
    // The reason after the prefix is not pinned to any wording; it only has to be there.
    EXPECT_GT(auth::fmt_auth_error(r.error()).size(), std::string("token exchange failed: ").size());
}

TEST(TokenClaims, SessionFromResponse) {
    struct Case {
        std::string access;
        // An empty optional stands for a member that was not sent, or for no earlier token. An
        // empty string must behave the same way: a refresh of "" falls back to previous, and a
        // previous of "" does not count as a token.
        std::optional<std::string> refresh, previous;
        std::string expect;  // "ok <refresh>" or the error text (prefix when it ends in '*')
    };
    // Used once with and once without a refresh token. Both rows expect the missing email to be
    // reported, which fixes the order: claims are decoded before the refresh token is checked.
    const std::string claims_no_email = R"({"sub":"u","exp":1})";
    // Two dots alone make three empty segments, so that row passes the segment count and fails
    // when the empty claims are parsed. The exp value 1.7e9 is a whole number but is written as
    // floating point, so it is refused as an integer.
    const Case cases[] = {
        {jwt(GOOD_CLAIMS), "r2", std::nullopt, "ok r2"},
        {jwt(GOOD_CLAIMS), "", "old", "ok old"},
        {jwt(GOOD_CLAIMS), std::nullopt, "old", "ok old"},
        {jwt(GOOD_CLAIMS), std::nullopt, std::nullopt, "token exchange failed: token response carried no refresh token"},
        {jwt(GOOD_CLAIMS), std::nullopt, "", "token exchange failed: token response carried no refresh token"},
        {"a.b", "r", std::nullopt, "couldn't decode JWT claims: expected 3 JWT segments, got 2"},
        {jwt(GOOD_CLAIMS) + ".x", "r", std::nullopt, "couldn't decode JWT claims: expected 3 JWT segments, got 4"},
        {"..", "r", std::nullopt, "couldn't decode JWT claims: parse error*"},
        {"h." + b64(GOOD_CLAIMS) + "=.s", "r", std::nullopt, "couldn't decode JWT claims: invalid base64url*"},
        {"h." + b64(GOOD_CLAIMS) + "==.s", "r", std::nullopt, "couldn't decode JWT claims: invalid base64url*"},
        {jwt(R"({"sub":"u","email":"e","exp":1.7e9})"), "r", std::nullopt,
         "couldn't decode JWT claims: field `exp`: invalid type: floating point `1700000000`, expected i64"},
        {jwt(claims_no_email), "r", std::nullopt, "couldn't decode JWT claims: missing field `email`"},
        {jwt(claims_no_email), std::nullopt, std::nullopt, "couldn't decode JWT claims: missing field `email`"},
        {jwt(R"({"sub":"u","sub":"v","email":"e","exp":1})"), "r", std::nullopt, "couldn't decode JWT claims: duplicate field `sub`"},
        {jwt(R"("just a string")"), "r", std::nullopt, "couldn't decode JWT claims: invalid type: a string, expected struct AccessTokenClaims"},
        {jwt(R"({"sub":"u","email":"e","exp":1,"x":)" + nested(30000) + R"(,"x":0})"), "r", std::nullopt,
         "couldn't decode JWT claims: recursion limit exceeded: nested deeper than 128 levels"},
    };
    for (const auto& c : cases) {
        // The lifetime of 3600 must not influence the result: the expected Session takes its
        // expiry from the exp claim.
        auto s = auth::session_from_token_response(auth::TokenResponse{c.access, c.refresh, 3600}, c.previous);
        if (c.expect.rfind("ok ", 0) == 0) {
            ASSERT_TRUE(s) << c.access << ": " << auth::fmt_auth_error(s.error());
            // substr(3) drops the "ok " marker and leaves the expected refresh token. The other
            // fields are those of GOOD_CLAIMS, so a row that should succeed has to use that token.
            EXPECT_EQ(s.value(), (Session{c.access, c.expect.substr(3), "user-7", "a@example.com", 1765003600}));
        } else {
            ASSERT_FALSE(s) << c.access;
            const std::string text = auth::fmt_auth_error(s.error());
            if (c.expect.back() == '*') {
                EXPECT_EQ(text.substr(0, c.expect.size() - 1), c.expect.substr(0, c.expect.size() - 1)) << c.access << ": " << text;
            } else {
                EXPECT_EQ(text, c.expect) << c.access;
            }
        }
    }
}

TEST_F(TokenCalls, RefreshStoresTheNewSession) {
    // The handler reads this variable by reference at each request, so assigning to it later
    // changes the next answer without a new server.
    std::string refresh_member = R"("refresh_token":"rotated")";
    ScriptedHttpServer server([&](const RawRequest&) {
        return raw_response(200, "OK", token_json(jwt(GOOD_CLAIMS), refresh_member));
    });
    point_at(server);

    // Log lines of the whole refresh are captured: no token and no API key may show up.
    std::ostringstream logged;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
    tessolvane_core::log::sinks()->add_sink(sink);
    // The lowest level is switched on so that even the most detailed lines reach the sink and are
    // searched.
    tessolvane_core::log::set_levels("trace");

    auto s = auth::refresh_session("old-refresh");
    ASSERT_TRUE(s) << auth::fmt_auth_error(s.error());
    EXPECT_EQ(s.value().refresh_token, "rotated");
    // Two layers are opened here: value() takes the Result apart, and the star takes the session
    // out of a holder that can be empty when nothing is stored.
    EXPECT_EQ(*ss::load_session().value(), s.value());
    EXPECT_EQ(server.requests().at(0).body,
              "grant_type=refresh_token&refresh_token=old-refresh&client_id=7a1c2e3f-4b5d-4e6f-8a9b-0c1d2e3f4a5b");

    refresh_member = R"("refresh_token":"")";  // an empty rotation keeps the token we had
    // At this point the store holds "rotated" while the caller passes "kept". Finding "kept"
    // afterwards shows that the fallback is the token passed in, not the one stored earlier.
    s = auth::refresh_session("kept");
    ASSERT_TRUE(s);
    EXPECT_EQ(ss::load_session().value()->refresh_token, "kept");

    // The sink writes into the local stream, so it has to be detached before that stream is
    // destroyed at the end of the test.
    tessolvane_core::log::sinks()->remove_sink(sink);
    // jwt() gives the same text for the same claims, so calling it again yields exactly the access
    // token the server sent.
    for (const std::string& secret : {std::string(API_KEY), std::string("old-refresh"), std::string("rotated"), jwt(GOOD_CLAIMS)}) {
        EXPECT_EQ(logged.str().find(secret), std::string::npos) << secret;
    }
}

TEST_F(TokenCalls, RefusedRefreshLeavesTheStoreAlone) {
    // The access token has three segments but no readable claims, which does not matter because it
    // is only saved, loaded and compared.
    const Session stored{"a.b.c", "stored-refresh", "u", "e", 1};
    ASSERT_TRUE(ss::save_session(stored));
    for (const std::string& body : {std::string(R"({"error":"invalid_grant"})"),
                                   std::string(R"({"code":400,"error_code":"refresh_token_already_used","msg":"Invalid Refresh Token: Already Used"})")}) {
        // Each refusal gets its own server, hence the repeated point_at inside the loop.
        ScriptedHttpServer server([&](const RawRequest&) { return raw_response(400, "Bad Request", body); });
        point_at(server);
        auto s = auth::refresh_session("stored-refresh");
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind, C::SignInExpired) << body;
        // The stored session must survive the refusal field by field, even though the error says
        // that the sign-in has expired.
        EXPECT_EQ(*ss::load_session().value(), stored);
    }
}

TEST_F(TokenCalls, ASessionBeyondTheBasicPlaneIsStoredAndLoadsBack) {
    // 700 characters beyond the Basic Multilingual Plane in the e-mail: 1,400 UTF-16 units, more
    // than one credential holds in 1,000 characters.
    std::string email, email_utf8;
    // Each turn adds one character in two spellings: a JSON surrogate pair, kept as escapes by the
    // doubled backslashes, and the same character as four UTF-8 bytes. The parser therefore has to
    // join the pairs, and the expected e-mail is 2,800 bytes long.
    for (int i = 0; i < 700; ++i) email += "\\ud83d\\ude00", email_utf8 += "\xF0\x9F\x98\x80";
    ScriptedHttpServer server([&](const RawRequest&) {
        return raw_response(200, "OK", token_json(jwt(R"({"sub":"u","email":")" + email + R"(","exp":1})")));
    });
    point_at(server);
    auto s = auth::refresh_session("r");
    ASSERT_TRUE(s) << auth::fmt_auth_error(s.error());
    EXPECT_EQ(s.value().email, email_utf8);
    auto stored = ss::load_session();
    // Both the load and the presence of a session are checked, because the next line dereferences
    // the inner value.
    ASSERT_TRUE(stored && stored.value());
    EXPECT_EQ(*stored.value(), s.value());
}

TEST_F(TokenCalls, AStoreFailureFailsTheRefresh) {
    // A store that refuses every write.
    class RefusingStore : public cs::CredentialStore {
    public:
        std::shared_ptr<cs::CredentialStore> inner = cs::make_memory_credential_store();
        tessolvane_core::Result<std::string, cs::CredentialError> get(const cs::CredentialEntry& e) override {
            return inner->get(e);
        }
        tessolvane_core::Status<cs::CredentialError> set(const cs::CredentialEntry&, const std::string&) override {
            // The text "refused" is expected again at the end of the formatted error, behind the
            // prefixes that the auth layer and the credential error add.
            return tessolvane_core::err(cs::CredentialError{cs::CredentialError::Case::PlatformFailure, "refused", 0});
        }
        tessolvane_core::Status<cs::CredentialError> remove(const cs::CredentialEntry& e) override {
            return inner->remove(e);
        }
    };
    cs::set_active_credential_store(std::make_shared<RefusingStore>());
    // The server grants a valid token, so the failure can come only from saving it. The caller
    // must then get an error and not a session that was never stored.
    ScriptedHttpServer server([&](const RawRequest&) { return raw_response(200, "OK", token_json(jwt(GOOD_CLAIMS))); });
    point_at(server);
    auto s = auth::refresh_session("r");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, C::Store);
    EXPECT_EQ(auth::fmt_auth_error(s.error()), "keyring: Platform secure storage failure: refused");
}

TEST(TokenHelpers, AuthorizeUrl) {
    // The redirect address, the scope and the S256 method are not arguments; the function supplies
    // them. Hyphens and underscores in the state and the challenge must come through unescaped.
    auto url = auth::authorize_url("https://abcdefghijklmnopqrst.example.co", "cid", "st-ate", "ch_al-lenge");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url.value(),
              "https://abcdefghijklmnopqrst.example.co/auth/v1/oauth/authorize?response_type=code&client_id=cid"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Fcallback&scope=email&state=st-ate"
              "&code_challenge=ch_al-lenge&code_challenge_method=S256");
    // The bases fail in different ways: empty, no scheme, a space in the host, and a bracket that
    // is never closed.
    for (const char* bad : {"", "no scheme here", "https://exa mple.co", "https://[bad"}) {
        auto r = auth::authorize_url(bad, "cid", "s", "c");
        // gtest evaluates the streamed text only when the assertion fails, so value() is read only
        // if a URL was wrongly produced.
        ASSERT_FALSE(r) << bad << " -> " << r.value();
        EXPECT_FALSE(r.error().empty());
    }
}

TEST(TokenHelpers, PkcePairAndState) {
    const auto pair = auth::make_pkce_pair();
    // 43 characters are what 32 bytes need without padding: 256 bits at 6 bits per character is
    // 42.7, rounded up. The challenge has the same length because a SHA-256 digest is also 32
    // bytes.
    EXPECT_EQ(pair.verifier.size(), 43u);
    EXPECT_EQ(pair.challenge.size(), 43u);
    // RFC 7636 appendix B: the challenge of its example verifier.
    const std::string example = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    unsigned char digest[32];
    // The hash covers the verifier's characters as they are sent, not the bytes they would decode
    // to.
    SHA256(reinterpret_cast<const unsigned char*>(example.data()), example.size(), digest);
    EXPECT_EQ(auth::base64url_encode(digest, 32), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // 22 characters correspond to 16 bytes: 128 bits at 6 per character is 21.3, rounded up.
    EXPECT_EQ(auth::make_state().size(), 22u);
    // Two calls in a row must differ, so a constant or cached state would fail here.
    EXPECT_NE(auth::make_state(), auth::make_state());
}
