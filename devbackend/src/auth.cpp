// OAuth 2.1 authorization server with PKCE, as the auth service answers it.
#include "jwt.hpp"
#include "respond.hpp"
#include "server.hpp"
#include "util.hpp"

#include <set>
#include <sstream>

namespace devbackend {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {
// Counted in seconds from the created_at that oauth_authorize stores with the code; oauth_token
// checks it when the code is exchanged.
constexpr int64_t kAuthorizationTtl = 600;  // an authorization request lives 10 minutes

// Form encoding as the auth service's URL writer does it: spaces become '+'.
std::string form_escape(std::string_view s) {
  // The bytes are read as unsigned so that one above 0x7F still gives table indexes from 0 to 15:
  // 0xE2 splits into 14 and 2 and is written as %E2. With a signed char the shift could give a
  // negative index.
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Appends the pairs (already in name order) to the redirect URI, keeping its own query.
std::string with_query(const std::string& uri, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = uri;
  // A URI that already has a question mark takes its first new pair after an ampersand. With
  // code=ab, "/cb" becomes "/cb?code=ab" and "/cb?x=1" becomes "/cb?x=1&code=ab".
  bool first = uri.find('?') == std::string::npos;
  for (auto& [k, v] : pairs) {
    out += first ? '?' : '&';
    first = false;
    out += form_escape(k) + "=" + form_escape(v);
  }
  return out;
}

// Returns the value of the first pair with this name, so later duplicates are ignored. A missing
// parameter and an empty one both come back as an empty string, and the caller treats them alike.
std::string param(const httplib::Request& req, const char* name) {
  for (auto& [k, v] : target_query(req.target))
    if (k == name) return v;
  return {};
}

// Checks just the scheme: a letter, then letters, digits, plus, minus or dot up to the first
// colon. "a1:x" passes, while "1a:x", ":x" and "a/b:c" fail. What follows the colon is not looked
// at; the caller tests for a fragment and a query itself. The casts keep bytes above 0x7F within
// the range the ctype functions accept.
bool absolute_uri(const std::string& s) {
  size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool ok = std::isalpha(uint8_t(c)) || (i > 0 && (std::isdigit(uint8_t(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}
}  // namespace

// Validates the request, signs in the configured user without a page and redirects back with a
// one-time code. The order of checks matters: until the redirect URI has matched a registered one,
// errors are answered directly, and after that they travel to the client through redirect_error.
void Backend::oauth_authorize(const httplib::Request& req, httplib::Response& res) {
  const std::string client_id = param(req, "client_id");
  const std::string redirect_uri = param(req, "redirect_uri");
  std::string response_type = param(req, "response_type");
  std::string scope = param(req, "scope");
  const std::string state = param(req, "state");
  const std::string resource = param(req, "resource");
  const std::string challenge = param(req, "code_challenge");
  std::string method = param(req, "code_challenge_method");

  // Problems with the client or its redirect URI are answered here, never redirected.
  if (client_id.empty()) return auth_error(req, res, 400, "validation_failed", "client_id is required");
  if (redirect_uri.empty()) return auth_error(req, res, 400, "validation_failed", "redirect_uri is required");
  if (!is_uuid(client_id)) return auth_error(req, res, 400, "oauth_client_not_found", "invalid client_id format");
  if (lower(client_id) != lower(cfg_.client_id))
    return auth_error(req, res, 400, "oauth_client_not_found", "invalid client_id");
  // The match is exact, character by character, so a different case, port or trailing slash counts
  // as unregistered.
  bool registered = false;
  for (auto& uri : cfg_.redirect_uris)
    if (uri == redirect_uri) registered = true;
  if (!registered) return auth_error(req, res, 400, "validation_failed", "invalid redirect_uri");

  // The pairs are added in name order, as with_query expects: error, error_description, state. The
  // state is echoed only if the client sent one, so that it can match the answer to its request.
  auto redirect_error = [&](const std::string& error, const std::string& description) {
    std::vector<std::pair<std::string, std::string>> q{{"error", error}, {"error_description", description}};
    if (!state.empty()) q.emplace_back("state", state);
    res.set_redirect(with_query(redirect_uri, q), 302);
  };

  if (response_type.empty()) response_type = "code";
  if (scope.empty()) scope = "email";
  if (response_type != "code") return redirect_error("invalid_request", "only response_type=code is supported");
  static const std::set<std::string> kScopes{"openid", "profile", "email", "phone", "offline_access"};
  {
    // Splits on whitespace and checks each word, so "email profile" passes and "email admin" is
    // refused naming admin. The scope string itself is later stored as it was sent.
    std::istringstream words(scope);
    std::string w;
    while (words >> w)
      if (!kScopes.count(w)) return redirect_error("invalid_request", "unsupported scope: " + w);
  }
  if (challenge.empty() || method.empty())
    return redirect_error("invalid_request", "PKCE flow requires both code_challenge and code_challenge_method");
  // Stored in lower case because oauth_token compares it with the literal "s256" and handles any
  // other value as plain. The check below must therefore let nothing but these two names through.
  method = lower(method);
  if (method != "s256" && method != "plain")
    return redirect_error("invalid_request", "code_challenge_method must be 'S256' or 'plain'");
  // Both limits are inclusive. An S256 challenge is exactly 43 characters: 32 hash bytes are 256
  // bits, which at 6 bits per character need 43 without padding.
  if (challenge.size() < 43 || challenge.size() > 128)
    return redirect_error("invalid_request", "code_challenge must be between 43 and 128 characters");
  // The resource is optional and is only validated here; it is not stored with the code.
  if (!resource.empty()) {
    if (!absolute_uri(resource)) return redirect_error("invalid_request", "resource must be an absolute URI");
    if (resource.find('#') != std::string::npos)
      return redirect_error("invalid_request", "resource must not contain a fragment");
    if (resource.find('?') != std::string::npos)
      return redirect_error("invalid_request", "resource must not contain a query");
  }

  // The development sign-in: no consent page; approve or refuse at once.
  SignInMode mode;
  {
    // Copies the mode under the lock, so the refusal flag, its texts and the email come from one
    // consistent setting, and the lock is not held during the database work below.
    std::lock_guard lock(control_mutex_);
    mode = signin_;
  }
  if (mode.refuse) return redirect_error(mode.error, mode.description);
  auto user = db_.query("SELECT id FROM users WHERE email = ?1", {mode.email});
  if (user.empty()) return redirect_error("server_error", "error creating authorization");

  // The row ties the code to what oauth_token checks at the exchange: client, redirect URI,
  // challenge and its method. User and scope are carried on into the session. The client id is
  // lowered because the exchange compares it with a lowered id. The row is written before the
  // redirect, so the client can redeem the code as soon as it arrives.
  std::string code = random_token(32);
  db_.exec("INSERT INTO oauth_codes(code, client_id, user_id, redirect_uri, code_challenge, code_challenge_method, "
           "scope, created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
           {code, lower(client_id), user[0]["id"], redirect_uri, challenge, method, scope, now_seconds()});
  std::vector<std::pair<std::string, std::string>> q{{"code", code}};
  if (!state.empty()) q.emplace_back("state", state);
  res.set_redirect(with_query(redirect_uri, q), 302);
}

// Builds the signed access token from the stored user and session rows. The session row must
// already be inserted when this runs: without it the client id falls back to the configured one,
// the scope to "email" and the sign-in time to now.
std::string Backend::access_token_for(const std::string& user_id, const std::string& session_id, int64_t lifetime) {
  auto user = db_.query("SELECT email FROM users WHERE id = ?1", {user_id});
  auto session = db_.query("SELECT client_id, scope, created_at FROM sessions WHERE id = ?1", {session_id});
  int64_t now = now_seconds();
  // The exp and iat claims move with each call: at second 1000 with a lifetime of 3600 they are
  // 4600 and 1000. The timestamp inside amr is the session's creation time, so it stays the same
  // across refreshes.
  json claims = {
      {"iss", base_url() + "/auth/v1"},
      {"sub", user_id},
      {"aud", "authenticated"},
      {"exp", now + lifetime},
      {"iat", now},
      {"email", user.empty() ? "" : user[0]["email"].get<std::string>()},
      {"phone", ""},
      {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
      {"user_metadata", json::object()},
      {"role", "authenticated"},
      {"aal", "aal1"},
      {"amr", json::array({{{"method", "oauth"}, {"timestamp", session.empty() ? now : session[0]["created_at"].get<int64_t>()}}})},
      {"session_id", session_id},
      {"is_anonymous", false},
      {"client_id", session.empty() ? cfg_.client_id : session[0]["client_id"].get<std::string>()},
      {"scope", session.empty() ? "email" : session[0]["scope"].get<std::string>()},
  };
  return jwt::sign_hs256(claims, cfg_.jwt_secret);
}

// Writes nothing to the database: the caller stores the refresh token and commits. The lifetime
// goes both into the signed token and into expires_in, so the two agree. The ordered type keeps
// the fields in the order they are set here.
ordered_json Backend::issue_tokens(const std::string& user_id, const std::string& session_id,
                                   const std::string& refresh_token, int64_t lifetime) {
  ordered_json out;
  out["access_token"] = access_token_for(user_id, session_id, lifetime);
  out["token_type"] = "bearer";
  out["expires_in"] = lifetime;
  out["refresh_token"] = refresh_token;
  return out;
}

// Reads the body into one field map, identifies the client, then runs the requested grant. Each
// grant does its database work in a transaction and commits before it sends tokens, so a client
// does not receive tokens whose rows were not committed.
void Backend::oauth_token(const httplib::Request& req, httplib::Response& res, Reader reader) {
  std::string raw;
  bool too_large = false;
  if (!read_json_body(req, res, reader, raw, too_large)) {
    return send_json(res, 413, std::string(R"({"message":"Request Entity Too Large"})"), "application/json");
  }

  // JSON when the client says so, else a form.
  std::map<std::string, std::string> f;
  // In JSON, values that are not strings are skipped, so a numeric code is reported as missing. In
  // a form, the last of several equal names wins, unlike the first-match rule of param.
  if (req.get_header_value("Content-Type").find("application/json") != std::string::npos) {
    json doc = parse_json(raw);
    if (!doc.is_object())
      return auth_error(req, res, 400, "bad_json", "Could not parse request body as JSON");
    for (auto& [k, v] : doc.items())
      if (v.is_string()) f[k] = v.get<std::string>();
  } else {
    for (auto& [k, v] : parse_query(raw, true)) f[k] = v;
  }
  // Tests for the name before indexing, because indexing a map inserts the missing key. That would
  // break the later count on redirect_uri, which tells an absent field from an empty one.
  auto field = [&](const char* n) { return f.count(n) ? f[n] : std::string(); };

  // Client authentication: a public client, no secret.
  std::string client_id = field("client_id");
  std::string used_method = "none";
  const std::string authz = req.get_header_value("Authorization");
  // The scheme is matched without regard to case. A shorter header cannot match, so the substr
  // from position 6 stays in range.
  if (lower(authz.substr(0, 6)) == "basic ") {
    used_method = "client_secret_basic";
    std::string b64 = trim(authz.substr(6));
    // Rewrites standard Base64 into the URL alphabet and drops the padding for base64url_decode.
    // "YTo=" becomes "YTo", decodes to "a:" and gives the client id "a".
    for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    // An id in the body takes precedence over the one in the header. If the decoded text has no
    // colon, all of it is taken as the id.
    if (auto decoded = base64url_decode(b64); decoded && client_id.empty())
      client_id = decoded->substr(0, decoded->find(':'));
  } else if (!field("client_secret").empty()) {
    used_method = "client_secret_post";
  }
  if (client_id.empty())
    return auth_error(req, res, 400, "invalid_credentials", "Invalid client credentials: client_id is required");
  if (!is_uuid(client_id)) return auth_error(req, res, 400, "invalid_credentials", "Invalid client_id format");
  if (lower(client_id) != lower(cfg_.client_id))
    return auth_error(req, res, 400, "invalid_credentials", "Invalid client credentials");
  // Any method but none is refused, even with the right client id. The test comes after the id
  // checks, so a missing, malformed or unknown id gets its own message first.
  if (used_method != "none")
    return auth_error(req, res, 400, "invalid_credentials",
                      "invalid authentication method: client is registered for 'none' but '" + used_method +
                          "' was used");
  // Stored codes and sessions hold the lower-case id, and the comparisons below are exact.
  client_id = lower(client_id);

  const std::string grant = field("grant_type");
  if (grant.empty()) return oauth_error(res, "invalid_request", "grant_type is required");
  // Read once, so the expiry tests and the rows written below share one time.
  int64_t now = now_seconds();

  if (grant == "authorization_code") {
    const std::string code = field("code");
    if (code.empty()) return oauth_error(res, "invalid_request", "code is required for authorization_code grant");
    Transaction tx(db_);
    auto rows = db_.query("SELECT * FROM oauth_codes WHERE code = ?1", {code});
    if (rows.empty()) return oauth_error(res, "invalid_grant", "Invalid authorization code");
    auto& a = rows[0];
    // A code is still good at exactly 600 seconds: created at 1000, it passes at 1600 and is
    // expired at 1601. The expired row is deleted, and that needs a commit of its own although the
    // answer is an error.
    if (a["created_at"].get<int64_t>() + kAuthorizationTtl < now) {
      db_.exec("DELETE FROM oauth_codes WHERE code = ?1", {code});
      tx.commit();
      return oauth_error(res, "invalid_grant", "Authorization code has expired");
    }
    if (a["client_id"] != client_id)
      return oauth_error(res, "invalid_grant", "Authorization code was not issued for this client");
    // The redirect URI may be left out, but if the field is sent, even empty, it must equal the
    // stored one.
    if (f.count("redirect_uri") && field("redirect_uri") != a["redirect_uri"].get<std::string>())
      return oauth_error(res, "invalid_grant", "Invalid redirect_uri");
    const std::string verifier = field("code_verifier");
    if (verifier.empty())
      return oauth_error(res, "invalid_grant",
                         "PKCE verification failed: code_verifier is required when PKCE challenge is present");
    // For s256 the verifier is hashed and encoded the way the client made its challenge; for plain
    // the verifier is itself the expected challenge.
    std::string expected = a["code_challenge_method"] == "s256" ? base64url_encode(sha256(verifier)) : verifier;
    if (!constant_time_equal(expected, a["code_challenge"].get<std::string>()))
      return oauth_error(res, "invalid_grant",
                         "PKCE verification failed: code challenge does not match previously saved code verifier");
    // The user is looked up again because the account may have been removed or banned since the
    // code was issued.
    auto user = db_.query("SELECT id, banned FROM users WHERE id = ?1", {a["user_id"]});
    if (user.empty()) return oauth_error(res, "invalid_grant", "Invalid user");
    if (user[0]["banned"].get<int64_t>() != 0) return oauth_error(res, "access_denied", "User is banned");

    std::string sid = new_uuid(), token = random_token(24);
    // Deleting the code makes it single-use: a second exchange finds no row and is answered as an
    // invalid code. The session is inserted before issue_tokens, which reads client, scope and
    // creation time back from it. The first refresh token is stored without a parent.
    db_.exec("DELETE FROM oauth_codes WHERE code = ?1", {code});
    db_.exec("INSERT INTO sessions(id, user_id, client_id, scope, created_at) VALUES(?1, ?2, ?3, ?4, ?5)",
             {sid, a["user_id"], client_id, a["scope"], now});
    db_.exec("INSERT INTO refresh_tokens(token, session_id, created_at) VALUES(?1, ?2, ?3)", {token, sid, now});
    auto body = issue_tokens(a["user_id"].get<std::string>(), sid, token, cfg_.token_lifetime);
    tx.commit();
    res.set_header("Cache-Control", "no-store");
    return send_json(res, 200, body, "application/json");
  }

  if (grant == "refresh_token") {
    const std::string token = field("refresh_token");
    if (token.empty())
      return oauth_error(res, "invalid_request", "refresh_token is required for refresh_token grant");
    Transaction tx(db_);
    auto rows = db_.query("SELECT * FROM refresh_tokens WHERE token = ?1", {token});
    if (rows.empty())
      return auth_error(req, res, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    auto& t = rows[0];
    const std::string sid = t["session_id"].get<std::string>();
    auto sessions = db_.query("SELECT * FROM sessions WHERE id = ?1", {sid});
    // A revoked session and a missing one get the same answer, whatever the state of the refresh
    // token itself.
    if (sessions.empty() || sessions[0]["revoked"].get<int64_t>() != 0)
      return auth_error(req, res, 400, "session_not_found", "Invalid Refresh Token: No Valid Session Found");
    auto& s = sessions[0];
    if (s["client_id"] != client_id)
      return oauth_error(res, "invalid_client", "Client does not match the session's OAuth client");
    const std::string user_id = s["user_id"].get<std::string>();
    // The ban is tested before the replay handling, so a banned user gets no tokens from either
    // path below.
    auto user = db_.query("SELECT banned FROM users WHERE id = ?1", {user_id});
    if (user.empty()) return auth_error(req, res, 400, "session_not_found", "Invalid Refresh Token: No Valid Session Found");
    if (user[0]["banned"].get<int64_t>() != 0)
      return auth_error(req, res, 400, "user_banned", "Invalid Refresh Token: User Banned");

    // Suppose A was rotated to B. A replay of A finds B as its unrevoked child and gets B again
    // with a fresh access token, which helps a client that lost the first answer. Once B has been
    // rotated to C, A has no active child, and replaying it revokes C as well.
    if (t["revoked"].get<int64_t>() != 0) {
      // A replay of the token just rotated out, within the reuse interval, gets the current one.
      auto active = db_.query("SELECT token FROM refresh_tokens WHERE session_id = ?1 AND revoked = 0 AND parent = ?2",
                              {sid, token});
      // The interval's end is excluded: with an interval of 10 and a rotation at 1000, a replay at
      // 1009 is recent and one at 1010 is not. An interval of 0 turns the allowance off.
      bool recent = !t["revoked_at"].is_null() && t["revoked_at"].get<int64_t>() + cfg_.refresh_reuse_interval > now;
      if (recent && !active.empty()) {
        auto body = issue_tokens(user_id, sid, active[0]["token"].get<std::string>(), cfg_.token_lifetime);
        tx.commit();
        res.set_header("Cache-Control", "no-store");
        return send_json(res, 200, body, "application/json");
      }
      // Reuse of an older token: the whole family is revoked.
      db_.exec("UPDATE refresh_tokens SET revoked = 1, revoked_at = COALESCE(revoked_at, ?2) WHERE session_id = ?1",
               {sid, now});
      // The revocation has to be committed although the reply is an error. Tokens rotated earlier
      // keep their first revoked_at, so a replay does not restart their reuse interval.
      tx.commit();
      return auth_error(req, res, 400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    }

    // Normal rotation: the presented token is revoked with the time that starts its reuse
    // interval, and the new one names it as parent, which is the link the replay lookup above
    // follows. The session row stays as it is, so scope and sign-in time carry over.
    std::string next = random_token(24);
    db_.exec("UPDATE refresh_tokens SET revoked = 1, revoked_at = ?2 WHERE token = ?1", {token, now});
    db_.exec("INSERT INTO refresh_tokens(token, session_id, parent, created_at) VALUES(?1, ?2, ?3, ?4)",
             {next, sid, token, now});
    auto body = issue_tokens(user_id, sid, next, cfg_.token_lifetime);
    tx.commit();
    res.set_header("Cache-Control", "no-store");
    return send_json(res, 200, body, "application/json");
  }

  // Reached by any other grant name, after the client has already been accepted.
  return oauth_error(res, "unsupported_grant_type", "Unsupported grant type: " + grant);
}

}  // namespace devbackend
