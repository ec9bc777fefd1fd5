// The session's entries in the real Secret Service under the real service name, looked at from
// outside with secret-tool. Serial: the one test here owns the "vozovarudizova" entries.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "platform/credential_store.hpp"
#include "session_store.hpp"

namespace cs = tessolvane_core::platform;
namespace ss = tessolvane_core::session_store;
using tessolvane_core::Session;

namespace {

std::pair<std::string, int> lookup(const std::string& user) {
    std::string out;
    FILE* p = popen(("secret-tool lookup service vozovarudizova user " + user + " 2>/dev/null").c_str(), "r");
    if (!p) return {"", -1};
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int status = pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

TEST(KeyringSession, ChunkLayoutSeenFromOutside) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the keyring daemon: run through scripts/run-tests.sh";
    cs::set_active_credential_store(nullptr);
    ASSERT_TRUE(ss::clear_session());

    // A JSON text of 2,345 characters, some of them outside ASCII.
    Session s{"\xC3\xA9\xC3\xA8", "refresh-token", "user-1", "someone@example.com", 1765000000};
    while (ss::encode_session(s).value().size() < 2345 + 2) s.access_token += "x";
    const std::string json = ss::encode_session(s).value();
    ASSERT_TRUE(ss::save_session(s));

    EXPECT_EQ(lookup("oauth-session"), (std::pair<std::string, int>{"3", 0}));
    std::string joined;
    for (int n = 0; n < 3; ++n) {
        auto [chunk, status] = lookup("oauth-session-" + std::to_string(n));
        EXPECT_EQ(status, 0);
        joined += chunk;
    }
    EXPECT_EQ(lookup("oauth-session-0").first, json.substr(0, 1002));  // 1,000 characters, two of them 2 bytes
    EXPECT_EQ(lookup("oauth-session-2").first, json.substr(2002));
    EXPECT_EQ(joined, json);
    EXPECT_EQ(lookup("oauth-session-3").second, 1);

    auto loaded = ss::load_session();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded.value(), s);

    ASSERT_TRUE(ss::clear_session());
    for (const char* user : {"oauth-session", "oauth-session-0", "oauth-session-1", "oauth-session-2"}) {
        EXPECT_EQ(lookup(user).second, 1) << user;
    }
    EXPECT_FALSE(ss::load_session().value().has_value());
}
