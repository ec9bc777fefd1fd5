// The interactive sign-in against a scripted backend on 127.0.0.1, with a test browser that
// follows the authorize redirect to the loopback listener. Serial: binds port 53682.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "auth.hpp"
#include "config.hpp"
#include "log.hpp"
#include "loopback.hpp"
#include "socket_compat.hpp"
#include "platform/browser.hpp"
#include "platform/credential_store.hpp"
#include "scripted_http_server.hpp"
#include "test_browser.hpp"

namespace auth = tessolvane_core::auth;
namespace cfg = tessolvane_core::config;
namespace cs = tessolvane_core::platform;
namespace lb = tessolvane_core::loopback;
namespace ss = tessolvane_core::session_store;
using tarsk_test::raw_response;
using tarsk_test::RawRequest;
using tarsk_test::ScriptedHttpServer;
using tarsk_test::TestBrowser;
using tessolvane_core::Session;
using C = auth::AuthError::Case;

namespace {

const char* const CLIENT_ID = "7a1c2e3f-4b5d-4e6f-8a9b-0c1d2e3f4a5b";
const char* const API_KEY = "sign-in-test-api-key";
// Letters, digits and hyphens only, so the same text stands unescaped in the redirect query, the
// token request's body and the search of the log.
const char* const CODE = "the-authorization-code-0451";

std::string b64(const std::string& s) {
    return auth::base64url_encode(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
// Three dot-separated segments, as a JWT needs; only the first two are encoded here. The claims
// `sub`, `email` and `exp` give the last three fields of the Session that CodeFlowWithPkce
// expects.
const std::string ACCESS = b64(R"({"alg":"HS256"})") + "." +
                           b64(R"({"sub":"user-9","email":"nine@example.com","exp":1765007200})") + ".c2ln";

// The value of a query member, as sent.
std::string query_value(const std::string& target, const std::string& name) {
    // Nothing is percent-decoded. For "/p?a=1&state=xy" the rest is "a=1&state=xy"; the pieces are
    // "a=1" and then, from position 4, "state=xy", which gives "xy" for `state`.
    const auto q = target.find('?');
    std::string rest = q == std::string::npos ? "" : target.substr(q + 1);
    size_t pos = 0;
    // `<=` lets an empty last piece be looked at too. The loop still ends, because the last piece
    // sets `pos` to one past the size.
    while (pos <= rest.size()) {
        auto amp = rest.find('&', pos);
        if (amp == std::string::npos) amp = rest.size();
        const std::string piece = rest.substr(pos, amp - pos);
        // The "=" belongs to the comparison: without it, asking for `code` would also match
        // `code_challenge=...`.
        if (piece.rfind(name + "=", 0) == 0) return piece.substr(name.size() + 1);
        pos = amp + 1;
    }
    // Differs from the empty string, which a member sent as "name=" gives.
    return "<absent>";
}

// A backend whose authorize page approves at once by redirecting to the loopback listener with
// `redirect_query` (in which "{state}" stands for the state it was given), and whose token
// endpoint answers `token_answer`.
struct Backend {
    // This and `token_answer` are declared before `server`, so they exist before its handler can
    // run and outlive it.
    std::string redirect_query = "code=" + std::string(CODE) + "&state={state}";
    std::string token_answer = raw_response(200, "OK", R"({"access_token":")" + ACCESS +
                                                           R"(","token_type":"bearer","expires_in":3600,"refresh_token":"first-refresh"})");
    // The handler reads both strings through `this` at each request, so a test can change them
    // between sign-ins without a new server. It also ties the server to this object's address.
    ScriptedHttpServer server{[this](const RawRequest& req) {
        if (req.method == "GET" && req.target.rfind("/auth/v1/oauth/authorize?", 0) == 0) {
            std::string q = redirect_query;
            // 7 is the length of "{state}". The value goes back exactly as it came, still encoded;
            // a query without the placeholder, as in StateMismatch, is sent unchanged.
            if (auto at = q.find("{state}"); at != std::string::npos) q.replace(at, 7, query_value(req.target, "state"));
            return raw_response(302, "Found", "", "Location: http://127.0.0.1:53682/callback?" + q + "\r\n");
        }
        if (req.method == "POST" && req.target == "/auth/v1/oauth/token") return token_answer;
        return raw_response(404, "Not Found", "");
    }};
};

// Swaps the process-wide credential store, configuration, browser opener and log sinks for test
// ones, and puts them back after each test. A test sets its special answers on `backend_` or
// `browser_` before it calls run_sign_in.
class SignIn : public ::testing::Test {
protected:
    void SetUp() override {
        cs::set_active_credential_store(cs::make_memory_credential_store());
        cfg::set_active_config({backend_.server.base_url(), "tarskdevbackendlocal", CLIENT_ID, API_KEY});
        cs::set_browser_opener(browser_.opener());
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged_);
        tessolvane_core::log::sinks()->add_sink(sink_);
        // At the most detailed level, so that the search for secrets in CodeFlowWithPkce covers
        // every record a sign-in can write.
        tessolvane_core::log::set_levels("trace");
    }
    void TearDown() override {
        browser_.join();
        // The sink writes into `logged_`, which dies with the fixture; left registered, it would
        // write to a destroyed stream in the next test.
        tessolvane_core::log::sinks()->remove_sink(sink_);
        cs::set_browser_opener(nullptr);
        cfg::reset_active_config();
        cs::set_active_credential_store(nullptr);
    }
    std::vector<RawRequest> token_requests() {
        // Every POST counts, whatever its path, so an empty result means that nothing at all was
        // posted to the backend.
        std::vector<RawRequest> out;
        for (auto& r : backend_.server.requests()) {
            if (r.method == "POST") out.push_back(r);
        }
        return out;
    }

    Backend backend_;
    TestBrowser browser_;
    std::ostringstream logged_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace

TEST_F(SignIn, CodeFlowWithPkce) {
    auto session = auth::run_sign_in();
    ASSERT_TRUE(session) << auth::fmt_auth_error(session.error());
    // The expiry is the `exp` claim of the access token, not a time worked out from `expires_in`.
    EXPECT_EQ(session.value(), (Session{ACCESS, "first-refresh", "user-9", "nine@example.com", 1765007200}));
    EXPECT_EQ(*ss::load_session().value(), session.value());

    // The authorize URL: the seven pairs in order.
    ASSERT_EQ(browser_.opened().size(), 1u);
    const std::string url = browser_.opened()[0];
    const std::string prefix = backend_.server.base_url() + "/auth/v1/oauth/authorize?response_type=code&client_id=" +
                               CLIENT_ID + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Fcallback&scope=email&state=";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    const std::string state = query_value(url, "state");
    const std::string challenge = query_value(url, "code_challenge");
    // query_value finds a member wherever it stands, so the URL is rebuilt whole: this fails on an
    // extra pair or another order.
    EXPECT_EQ(url, prefix + state + "&code_challenge=" + challenge + "&code_challenge_method=S256");
    EXPECT_EQ(state.size(), 22u);
    // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character, unpadded base64url needs
    // 43 characters.
    EXPECT_EQ(challenge.size(), 43u);

    // The browser saw the success page.
    const auto pages = browser_.pages();
    // The first page is the backend's 302, the second the loopback listener's answer to the
    // redirect.
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[1].body, lb::SUCCESS_PAGE);

    // The code exchange: five fields in order, a verifier whose S256 digest is the challenge.
    const auto tokens = token_requests();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].headers.at("apikey"), API_KEY);
    const std::string body = tokens[0].body;
    const std::string head = std::string("grant_type=authorization_code&code=") + CODE +
                             "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Fcallback&client_id=" + CLIENT_ID +
                             "&code_verifier=";
    ASSERT_EQ(body.rfind(head, 0), 0u) << body;
    // The verifier is taken as everything up to the end of the body, so a sixth field would fail
    // the length check below.
    const std::string verifier = body.substr(head.size());
    ASSERT_EQ(verifier.size(), 43u);
    // The base64url alphabet only. PKCE would also permit '.' and '~', but they are not accepted
    // here.
    for (char c : verifier) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << verifier;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The digest is taken over the verifier's characters as sent, not over bytes decoded from
    // them, as S256 demands.
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    EXPECT_EQ(auth::base64url_encode(digest, sizeof digest), challenge);

    // Two records at the auth target; the code, the verifier, the tokens and the key never show.
    const std::string log = logged_.str();
    EXPECT_NE(log.find("Opening browser at: " + url), std::string::npos) << log;
    EXPECT_NE(log.find("Callback received: "), std::string::npos) << log;
    // The code reaches the program in the callback's query, so the "Callback received" record must
    // leave it out. The state and the challenge are not in this list, since the logged URL holds
    // both.
    for (const std::string& secret : {std::string(CODE), verifier, ACCESS, std::string("first-refresh"), std::string(API_KEY)}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

TEST_F(SignIn, EverySignInHasItsOwnStateAndVerifier) {
    ASSERT_TRUE(auth::run_sign_in());
    // The first sign-in's browser must be done before the same TestBrowser serves the second.
    browser_.join();
    ASSERT_TRUE(auth::run_sign_in());
    const auto opened = browser_.opened();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_NE(query_value(opened[0], "state"), query_value(opened[1], "state"));
    // Equal verifiers would give equal digests, so different challenges prove different verifiers.
    EXPECT_NE(query_value(opened[0], "code_challenge"), query_value(opened[1], "code_challenge"));
}

TEST_F(SignIn, StateMismatch) {
    backend_.redirect_query = "code=abc&state=someone-elses-state";
    auto r = auth::run_sign_in();
    ASSERT_FALSE(r);
    EXPECT_EQ(auth::fmt_auth_error(r.error()), "OAuth state mismatch — possible CSRF, ignoring the callback");
    // The browser is still shown success; the mismatch appears only in what run_sign_in returns.
    EXPECT_EQ(browser_.pages().back().body, lb::SUCCESS_PAGE);
    // The state is checked before the exchange, so a code from a foreign callback is never sent
    // on.
    EXPECT_TRUE(token_requests().empty());
    EXPECT_FALSE(ss::load_session().value());
}

TEST_F(SignIn, ProviderRefusal) {
    // The right state is returned here, so the error comes from the refusal and not from a
    // mismatch. Each '+' must be decoded to a space in the message.
    backend_.redirect_query = "error=access_denied&error_description=User+denied+the+request&state={state}";
    auto r = auth::run_sign_in();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, C::Loopback);
    EXPECT_EQ(auth::fmt_auth_error(r.error()), "OAuth provider returned an error: User denied the request");
    EXPECT_EQ(browser_.pages().back().body, lb::FAILURE_PAGE);
    EXPECT_TRUE(token_requests().empty());
}

TEST_F(SignIn, RefusedOrIncompleteExchange) {
    // Differs in every field from what the backend could grant, so an overwritten store would
    // show.
    const Session earlier{"a.b.c", "earlier", "u", "e", 1};
    struct Case {
        std::string answer;
        C kind;
        std::string text;
    };
    const Case cases[] = {
        {raw_response(400, "Bad Request", R"({"error":"invalid_grant","error_description":"Invalid authorization code"})"),
         C::SignInExpired,
         R"(sign-in expired: 400 Bad Request: {"error":"invalid_grant","error_description":"Invalid authorization code"})"},
        {raw_response(200, "OK", R"({"access_token":")" + ACCESS + R"("})"), C::TokenExchange,
         "token exchange failed: token response carried no refresh token"},
        {raw_response(200, "OK", R"({"access_token":"a.b","refresh_token":"r"})"), C::JwtDecode,
         "couldn't decode JWT claims: expected 3 JWT segments, got 2"},
    };
    for (const auto& c : cases) {
        // Saved again in each round, so that no case depends on what the one before it left in the
        // store.
        ASSERT_TRUE(ss::save_session(earlier));
        backend_.token_answer = c.answer;
        auto r = auth::run_sign_in();
        browser_.join();
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(auth::fmt_auth_error(r.error()), c.text);
        EXPECT_EQ(*ss::load_session().value(), earlier) << "a failed sign-in leaves the stored session";
    }
}

TEST_F(SignIn, BrowserThatCannotStart) {
    // Replaces the opener from SetUp, so `browser_` takes no part and no callback ever comes. The
    // sign-in has to end on the opener's error instead of waiting for one.
    cs::set_browser_opener([](const std::string&) -> tessolvane_core::Status<std::string> {
        return tessolvane_core::err(std::string("no application handles http"));
    });
    auto r = auth::run_sign_in();
    ASSERT_FALSE(r);
    EXPECT_EQ(auth::fmt_auth_error(r.error()), "couldn't open browser: no application handles http");
    // A second bind can succeed only if the failed sign-in has given up the port.
    EXPECT_TRUE(lb::CallbackListener::bind()) << "the listener is closed again";
}

TEST_F(SignIn, ABackendThatRedirectsAtOnceFindsTheListener) {
    browser_.follow_at_once();
    auto session = auth::run_sign_in();
    ASSERT_TRUE(session) << auth::fmt_auth_error(session.error());
    const auto pages = browser_.pages();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].status, 302);
    // A 200 here means that the port was already listening when the redirect came, so run_sign_in
    // has to bind before it opens the browser.
    EXPECT_EQ(pages[1].status, 200) << "the redirect met a closed port";
    EXPECT_EQ(pages[1].body, lb::SUCCESS_PAGE);
}

TEST_F(SignIn, PortHeldByAnotherProgram) {
    const int holder = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
    int one = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(53682);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Binding alone may not be enough: Linux lets two sockets with SO_REUSEADDR share a port as
    // long as neither listens.
    ASSERT_EQ(::listen(holder, 1), 0);
    browser_.stay_idle();
    auto r = auth::run_sign_in();
    // Closed before the assertions, because a failing ASSERT returns at once and would leave the
    // port taken for later tests.
    tarsk_test::close_socket(holder);
    ASSERT_FALSE(r);
    EXPECT_EQ(auth::fmt_auth_error(r.error()), "port 53682 is in use — close any other sign-in attempt and retry");
    EXPECT_TRUE(browser_.opened().empty()) << "no page is opened for a sign-in that cannot receive it";
}
