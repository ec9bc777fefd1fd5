// Gateway and OAuth server of the emulator, over HTTP against the running program.
#include "helpers.hpp"
#include "jwt.hpp"

#include <gtest/gtest.h>

using namespace dbt;
using nlohmann::json;

namespace {

// Drives the emulator's gateway and OAuth routes over HTTP and checks statuses, error codes,
// headers and token claims. Each test gets a fresh fixture, so its backend, sessions and PKCE
// verifier are not shared with another test. The usual path is authorize(), which sends the hash
// of the verifier and gets a code back in a redirect, then token() with a form that carries the
// code and the verifier itself. Refresh tests start from a ready session instead and post refresh
// forms. The reuse window is zero here, so the test that needs one starts its own backend at the
// end.
class OAuth : public ::testing::Test {
 protected:
  // The signing secret is fixed so that a test can verify access tokens itself. A reuse window of
  // 0 makes the replay of a rotated refresh token fail at once, which the rotation test relies on.
  tarsk_test::DevBackend backend{tarsk_test::DevBackendOptions::with_args({"--jwt-secret", kSecret, "--refresh-reuse", "0"})};
  const std::string redirect = "http://127.0.0.1:53682/callback";
  // Drawn once per fixture: the challenge sent to authorize and the verifier sent to the token
  // route must come from the same value, or the exchange fails.
  const std::string verifier = devbackend::random_token(32);

  // The S256 form of PKCE: the server sees this hash first and can later compare it with the hash
  // of the verifier sent in the exchange.
  std::string challenge() const { return devbackend::base64url_encode(devbackend::sha256(verifier)); }

  tarsk_test::HttpAnswer authorize(const std::string& extra_query = {}) {
    std::string q = "/auth/v1/oauth/authorize?response_type=code&client_id=" + backend.client_id() +
                    "&redirect_uri=" + devbackend::url_encode(redirect) + "&scope=email&state=st4te" +
                    "&code_challenge=" + challenge() + "&code_challenge_method=S256" + extra_query;
    return backend.request("GET", q);
  }

  tarsk_test::HttpAnswer token(const std::string& form) {
    return backend.request("POST", "/auth/v1/oauth/token", form,
                           {{"apikey", backend.api_key()}, {"Content-Type", "application/x-www-form-urlencoded"}});
  }

  // The verifier is a parameter, not the fixture's own, so that a test can send one that does not
  // match the challenge.
  std::string code_exchange_form(const std::string& code, const std::string& v) {
    return "grant_type=authorization_code&code=" + code + "&redirect_uri=" + devbackend::url_encode(redirect) +
           "&client_id=" + backend.client_id() + "&code_verifier=" + v;
  }

  // Keep client_id as the last field: the refresh test cuts the form at "&client_id" to get a
  // request without a client.
  std::string refresh_form(const std::string& rt) {
    return "grant_type=refresh_token&refresh_token=" + rt + "&client_id=" + backend.client_id();
  }
};

TEST_F(OAuth, GatewayAsksForTheApiKeyEverywhereButTheOAuthServersOpenRoutes) {
  for (std::string path : {"/rest/v1/takes", "/functions/v1/take_artifacts_upload-presign", "/auth/v1/user",
                           "/auth/v1/oauth/authorizations/x", "/rest/v1/rpc/take_naming"}) {
    SCOPED_TRACE(path);
    // Every path is posted to, whatever method it serves, because the key check is expected to
    // answer before the route does.
    auto missing = backend.request("POST", path, "{}");
    EXPECT_EQ(missing.status, 401);
    EXPECT_EQ(missing.json()["message"], "No API key found in request");
    EXPECT_EQ(missing.header("sb-error-code"), "UNAUTHORIZED_MISSING_API_KEY");
    auto wrong = backend.request("POST", path, "{}", {{"apikey", "not-the-key"}});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.json()["message"], "Invalid API key");
    EXPECT_EQ(wrong.header("sb-error-code"), "UNAUTHORIZED_INVALID_API_KEY");
  }
  // The browser opens the authorize page without any header; the other open routes reach the
  // auth server with a key, a wrong key or none.
  EXPECT_EQ(authorize().status, 302);
  // An open route must behave the same with no key and with a wrong one, so both go through the
  // same checks.
  for (const Headers& key :
       {Headers{}, Headers{{"apikey", "not-the-key"}}}) {
    SCOPED_TRACE(key.empty() ? "no key" : "wrong key");
    // The request leaves out redirect_uri on purpose. Its complaint can come only from the
    // authorize handler, which shows that the gateway let the request through.
    EXPECT_EQ(backend.request("GET", "/auth/v1/oauth/authorize?client_id=" + backend.client_id(), "", key).json()["msg"],
              "redirect_uri is required");
    auto h = key;
    h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    auto unknown = backend.request("POST", "/auth/v1/oauth/token", refresh_form("no-such-token"), h);
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.json()["error_code"], "refresh_token_not_found");
    // What these routes make of an empty object is left open. The checks rule out a 401 and the
    // gateway's own error header.
    for (std::string path : {"/auth/v1/oauth/userinfo", "/auth/v1/oauth/clients/register"}) {
      auto a = backend.request("POST", path, "{}", key);
      EXPECT_NE(a.status, 401) << path;
      EXPECT_EQ(a.header("sb-error-code"), "") << path;
    }
  }
}

TEST_F(OAuth, AuthorizeRedirectsWithCodeAndStateAndTheCodeIsExchangedOnceWithItsVerifier) {
  auto a = authorize();
  ASSERT_EQ(a.status, 302);
  std::string location = a.header("Location");
  // rfind with position 0 is a prefix test: the redirect must begin with the client's own address,
  // followed directly by the query.
  ASSERT_EQ(location.rfind(redirect + "?", 0), 0u) << location;
  EXPECT_EQ(query_value(location, "state"), "st4te");
  std::string code = query_value(location, "code");
  ASSERT_FALSE(code.empty());

  // A failed verifier must not use up the code, since the same code is exchanged successfully
  // further down. The order of these requests is therefore part of the test.
  auto wrong = token(code_exchange_form(code, devbackend::random_token(32)));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.json(), json({{"error", "invalid_grant"},
                                {"error_description",
                                 "PKCE verification failed: code challenge does not match previously saved code verifier"}}));
  // This form has neither verifier nor redirect_uri; the missing verifier is what gets reported,
  // and the code survives this attempt too.
  auto none = token("grant_type=authorization_code&code=" + code + "&client_id=" + backend.client_id());
  EXPECT_EQ(none.status, 400);
  EXPECT_NE(none.body.find("code_verifier is required"), std::string::npos);

  auto ok = token(code_exchange_form(code, verifier));
  ASSERT_EQ(ok.status, 200) << ok.body;
  json body = ok.json();
  EXPECT_EQ(body["token_type"], "bearer");
  EXPECT_EQ(body["expires_in"], 3600);
  EXPECT_FALSE(body["refresh_token"].get<std::string>().empty());
  // The authorize request asked for scope=email, yet the token answer does not repeat a scope.
  EXPECT_FALSE(body.contains("scope"));

  // Checks the signature with the secret that the fixture handed to the backend, so the claims
  // below come from a token that was really signed with it.
  auto v = devbackend::jwt::verify_hs256(body["access_token"].get<std::string>(), kSecret,
                                         devbackend::now_seconds(), 0, "authenticated");
  ASSERT_TRUE(v.ok) << v.message;
  EXPECT_EQ(v.claims["sub"], "11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(v.claims["email"], kDemo);
  EXPECT_EQ(v.claims["role"], "authenticated");
  EXPECT_EQ(v.claims["aud"], "authenticated");
  // Five seconds of tolerance cover the time that passes between issuing the token and reading the
  // clock here.
  EXPECT_NEAR(v.claims["exp"].get<double>(), double(devbackend::now_seconds() + 3600), 5.0);

  // The same form that just succeeded now fails, with a description that differs from the verifier
  // mismatch above: the code itself is gone.
  auto again = token(code_exchange_form(code, verifier));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["error"], "invalid_grant");
  EXPECT_EQ(again.json()["error_description"], "Invalid authorization code");
}

TEST_F(OAuth, AuthorizeRefusesBadClientsHereAndRedirectsOtherProblems) {
  struct Case {
    std::string query;
    std::string error_code;
  };
  const std::string cid = "client_id=" + backend.client_id();
  const std::string ruri = "redirect_uri=" + devbackend::url_encode(redirect);
  // With a missing or unknown client, or an address that does not match, there is no proven place
  // to redirect to, so the answer is a direct 400. The last two cases differ from the accepted
  // address by one port number and by one trailing slash: the match is exact.
  for (const Case& c : std::vector<Case>{
           {ruri, "validation_failed"},
           {cid, "validation_failed"},
           {"client_id=not-a-uuid&" + ruri, "oauth_client_not_found"},
           {"client_id=00000000-0000-4000-8000-000000000000&" + ruri, "oauth_client_not_found"},
           {cid + "&redirect_uri=" + devbackend::url_encode("http://127.0.0.1:53683/callback"), "validation_failed"},
           {cid + "&redirect_uri=" + devbackend::url_encode(redirect + "/"), "validation_failed"},
       }) {
    SCOPED_TRACE(c.query);
    auto a = backend.request("GET", "/auth/v1/oauth/authorize?" + c.query);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json()["error_code"], c.error_code);
    EXPECT_EQ(a.header("x-sb-error-code"), c.error_code);
  }

  // Client and redirect address are valid from here on, so the remaining problems travel back to
  // the client as a redirect.
  const std::string base = "/auth/v1/oauth/authorize?" + cid + "&" + ruri + "&state=s1";
  // In order: a response type other than code, a scope that is refused, no challenge, a challenge
  // that is too short, and an unsupported challenge method.
  for (const std::string& q : {std::string("&response_type=token&code_challenge=") + challenge() +
                                   "&code_challenge_method=S256",
                               std::string("&scope=admin&code_challenge=") + challenge() + "&code_challenge_method=S256",
                               std::string("&code_challenge_method=S256"),
                               std::string("&code_challenge=short&code_challenge_method=S256"),
                               std::string("&code_challenge=") + challenge() + "&code_challenge_method=S512"}) {
    SCOPED_TRACE(q);
    auto a = backend.request("GET", base + q);
    ASSERT_EQ(a.status, 302);
    std::string loc = a.header("Location");
    EXPECT_EQ(query_value(loc, "error"), "invalid_request");
    // The client matches an answer to its request by state, so errors must carry it as well.
    EXPECT_EQ(query_value(loc, "state"), "s1");
    EXPECT_TRUE(query_value(loc, "code").empty());
  }

  // Comes last because it changes how the backend answers the authorize requests that follow.
  backend.refuse_sign_in();
  auto refused = authorize();
  ASSERT_EQ(refused.status, 302);
  std::string loc = refused.header("Location");
  EXPECT_EQ(query_value(loc, "error"), "access_denied");
  EXPECT_EQ(query_value(loc, "error_description"), "User denied the request");
  // query_value gives the decoded text, so the raw header is searched too: spaces must be written
  // as plus signs.
  EXPECT_NE(loc.find("error_description=User+denied+the+request"), std::string::npos);
}

TEST_F(OAuth, RefreshRotatesAndRefusesUsedUnknownAndRevokedTokens) {
  json first = backend.session(kDemo);
  std::string rt1 = first["refresh_token"];

  auto r2 = token(refresh_form(rt1));
  ASSERT_EQ(r2.status, 200) << r2.body;
  std::string rt2 = r2.json()["refresh_token"];
  EXPECT_NE(rt2, rt1);
  EXPECT_FALSE(r2.json().contains("id_token"));

  // Replaying the rotated-out token (no reuse window here) is refused and ends the family.
  auto replay = token(refresh_form(rt1));
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(replay.json(), json({{"code", 400},
                                 {"error_code", "refresh_token_already_used"},
                                 {"msg", "Invalid Refresh Token: Already Used"}}));
  EXPECT_EQ(replay.header("x-sb-error-code"), "refresh_token_already_used");
  // rt2 was never used itself. It fails because the replay of rt1 ended the whole family.
  EXPECT_EQ(token(refresh_form(rt2)).json()["error_code"], "refresh_token_already_used");

  auto unknown = token(refresh_form("no-such-token"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json()["error_code"], "refresh_token_not_found");
  EXPECT_EQ(unknown.json()["msg"], "Invalid Refresh Token: Refresh Token Not Found");

  // A new session is needed, as the replay above ended the first one. Revocation then gives its
  // own code, distinct from that of a used token.
  std::string rt = backend.session(kDemo)["refresh_token"];
  backend.revoke_sessions(kDemo);
  auto revoked = token(refresh_form(rt));
  EXPECT_EQ(revoked.status, 400);
  EXPECT_EQ(revoked.json()["error_code"], "session_not_found");

  auto empty = token("grant_type=refresh_token&client_id=" + backend.client_id());
  EXPECT_EQ(empty.json()["error"], "invalid_request");
  // Cuts the form just before its last field, which leaves the grant type and the refresh token
  // but no client.
  auto no_client = token(refresh_form(rt).substr(0, refresh_form(rt).find("&client_id")));
  EXPECT_EQ(no_client.json()["error_code"], "invalid_credentials");
  auto grant = token("grant_type=password&client_id=" + backend.client_id());
  EXPECT_EQ(grant.json()["error"], "unsupported_grant_type");
}

// Builds its own backend, since the fixture's window of 0 would refuse the replay. With 60
// seconds, a client that lost the answer to its refresh can repeat the request.
TEST(OAuthReuseWindow, ReplayOfTheJustRotatedTokenGetsTheCurrentOne) {
  tarsk_test::DevBackend backend{tarsk_test::DevBackendOptions::with_args({"--refresh-reuse", "60"})};
  std::string rt1 = backend.session(kDemo)["refresh_token"];
  auto form = [&](const std::string& rt) {
    return "grant_type=refresh_token&refresh_token=" + rt + "&client_id=" + backend.client_id();
  };
  auto post = [&](const std::string& body) {
    return backend.request("POST", "/auth/v1/oauth/token", body,
                           {{"apikey", backend.api_key()}, {"Content-Type", "application/x-www-form-urlencoded"}});
  };
  // The first use rotates rt1 into rt2. The second use of rt1 falls inside the window and must
  // return rt2 again, not a third token.
  std::string rt2 = post(form(rt1)).json()["refresh_token"];
  auto replay = post(form(rt1));
  ASSERT_EQ(replay.status, 200) << replay.body;
  EXPECT_EQ(replay.json()["refresh_token"], rt2);
}

}  // namespace
