// The credential-store layer: limits and texts on every store, and the Secret Service store
// against a real gnome-keyring daemon (scripts/run-tests.sh starts one on a private bus).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "platform/credential_store.hpp"

namespace cs = tessolvane_core::platform;

// The Secret Service store exists on Linux only; the Credential Manager is tested in
// platform_windows_test.
#ifndef _WIN32
namespace {

// Output and exit status of a shell command.
std::pair<std::string, int> run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return {"", -1};
    std::array<char, 4096> buf{};
    // Appending by the count read, not as a C string, keeps zero bytes in the output.
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // The pipe is read to its end first, so the command cannot block on a full pipe while pclose
    // waits for it. WEXITSTATUS means something only after a normal exit, so a command killed by a
    // signal gives -1.
    const int status = pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Tells only that an address is set, not that a daemon answers there.
bool have_session_bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// A service name of its own per test, so parallel test processes never share entries.
std::string own_service() {
    // Valid only while a test is running, since current_test_info is null otherwise; SetUp
    // qualifies. WriteReadReplaceDelete in process 4242 gives
    // "tarsk-test-WriteReadReplaceDelete-4242".
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("tarsk-test-") + info->name() + "-" + std::to_string(getpid());
}

}  // namespace
#endif

TEST(CredentialLimits, CheckedOnEveryStore) {
    cs::set_active_credential_store(cs::make_memory_credential_store());
    // One over the limit is refused when the entry is made, before any store access; exactly 513
    // is accepted below.
    auto long_user = cs::credential_entry("svc", std::string(514, 'u'));
    ASSERT_FALSE(long_user);
    EXPECT_EQ(long_user.error().text(), "Attribute 'user' is longer than platform limit of 513 chars");
    EXPECT_TRUE(cs::credential_entry("svc", std::string(513, 'u')));
    // The service alone is exactly at the limit, but the target is user, dot and service: 1 + 1 +
    // 32767 = 32769, which is over.
    auto long_target = cs::credential_entry(std::string(32767, 's'), "u");
    ASSERT_FALSE(long_target);
    EXPECT_EQ(long_target.error().text(), "Attribute 'target' is longer than platform limit of 32767 chars");

    auto e = cs::credential_entry("svc", "u").value();
    EXPECT_EQ(e.target(), "u.svc");
    struct Case {
        std::string secret;
        bool fits;
    };
    // The limit counts UTF-16 bytes, not characters or UTF-8 bytes. An emoji is a surrogate pair
    // of 4 bytes, so 640 make 2560 and fit while 641 make 2564. A euro sign takes 3 bytes in UTF-8
    // but 2 in UTF-16, so 1280 of them fit although the string holds 3840 bytes.
    const Case cases[] = {
        {std::string(1280, 'a'), true},                      // 2,560 bytes as UTF-16
        {std::string(1281, 'a'), false},
        {[] { std::string s; for (int i = 0; i < 1281; ++i) s += "\xC3\xA9"; return s; }(), false},
        {[] { std::string s; for (int i = 0; i < 640; ++i) s += "\xF0\x9F\x98\x80"; return s; }(), true},
        {[] { std::string s; for (int i = 0; i < 641; ++i) s += "\xF0\x9F\x98\x80"; return s; }(), false},
        {[] { std::string s; for (int i = 0; i < 1280; ++i) s += "\xE2\x82\xAC"; return s; }(), true},  // euro signs
    };
    for (const auto& c : cases) {
        auto set = cs::credential_set(e, c.secret);
        EXPECT_EQ(set.ok(), c.fits) << c.secret.size();
        if (!c.fits) {
            EXPECT_EQ(set.error().text(),
                      "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
        }
    }
    // Making an entry does not require that it exists; only the read reports the missing secret.
    auto missing = cs::credential_get(cs::credential_entry("svc", "nobody").value());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "No matching entry found in secure storage");
    cs::set_active_credential_store(nullptr);
}

#ifndef _WIN32
// Gives each test a service name of its own on the platform store and removes its entries
// afterwards. TearDown also runs after a skip in SetUp, and the still empty service_ then tells it
// that there is nothing to delete.
class SecretService : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_session_bus()) GTEST_SKIP() << "needs the keyring daemon: run through scripts/run-tests.sh";
        cs::set_active_credential_store(nullptr);  // the platform store
        service_ = own_service();
    }
    void TearDown() override {
        if (!service_.empty()) {
            // Lists the users that the tests of this fixture store; a new user name must be added
            // here or its entry stays in the keyring. Results are dropped because a test may have
            // deleted or never created an entry.
            for (const char* user : {"alice", "bob", "outside"}) {
                (void)cs::credential_delete(cs::credential_entry(service_, user).value());
            }
        }
    }
    std::string service_;
};

TEST_F(SecretService, WriteReadReplaceDelete) {
    auto alice = cs::credential_entry(service_, "alice").value();
    auto bob = cs::credential_entry(service_, "bob").value();

    // A missing entry is reported as NoEntry by both read and delete, so delete is not silently
    // idempotent.
    auto none = cs::credential_get(alice);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, cs::CredentialError::Case::NoEntry);
    EXPECT_EQ(cs::credential_delete(alice).error().kind, cs::CredentialError::Case::NoEntry);

    // Mixes quotes with two-byte and four-byte characters to show that the text comes back byte
    // for byte.
    const std::string text = "{\"a\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}";
    ASSERT_TRUE(cs::credential_set(alice, text));
    ASSERT_TRUE(cs::credential_set(bob, "other"));
    EXPECT_EQ(cs::credential_get(alice).value(), text);
    ASSERT_TRUE(cs::credential_set(alice, "short"));  // replaces, no second item
    EXPECT_EQ(cs::credential_get(alice).value(), "short");
    EXPECT_EQ(cs::credential_get(bob).value(), "other");

    // Seen from outside: one item, labelled with the target name, found by service and user.
    auto [lookup, status] = run("secret-tool lookup service '" + service_ + "' user alice");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lookup, "short");
    // Standard error is merged in because run captures standard output alone, and secret-tool
    // splits the details of an item between the two.
    auto [search, search_status] = run("secret-tool search --all service '" + service_ + "' user alice 2>&1");
    EXPECT_EQ(search_status, 0);
    EXPECT_NE(search.find("label = alice." + service_), std::string::npos) << search;
    // Each item found is headed by its object path in brackets, so a second "[/" means a
    // duplicate. With no item at all, npos + 1 wraps to 0 and this check passes as well; the label
    // check above rules that case out.
    EXPECT_EQ(search.find("[/", search.find("[/") + 1), std::string::npos) << "more than one item: " << search;

    // Both entries share the service, so bob's surviving secret shows that deletion matches on the
    // user too.
    ASSERT_TRUE(cs::credential_delete(alice));
    EXPECT_EQ(cs::credential_get(alice).error().kind, cs::CredentialError::Case::NoEntry);
    EXPECT_EQ(cs::credential_get(bob).value(), "other");
}

TEST_F(SecretService, ReadsAnEntryStoredByAnotherTool) {
    // printf adds no newline, so the stored secret is exactly the text compared below. The status
    // is that of secret-tool, the last command in the pipe.
    auto [out, status] = run("printf 'from outside' | secret-tool store --label=x service '" + service_ +
                             "' user outside");
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(cs::credential_get(cs::credential_entry(service_, "outside").value()).value(), "from outside");
}

TEST_F(SecretService, ASecretThatIsNotUtf8) {
    // The shell's printf turns the octal escape \377 into the byte 0xFF, which can never occur in
    // UTF-8.
    auto [out, status] = run("printf 'a\\377b' | secret-tool store --label=x service '" + service_ + "' user outside");
    ASSERT_EQ(status, 0) << out;
    auto got = cs::credential_get(cs::credential_entry(service_, "outside").value());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Data is not UTF-8 encoded");
}

TEST(SecretServiceUnreachable, IsNoStorageAccess) {
    // In a child process whose session bus address leads nowhere.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only when the read fails, and its error text must match the pattern
    // on standard error. The changed bus address stays in the child, so later tests keep theirs.
    EXPECT_EXIT(
        {
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarsk-test-bus", 1);
            auto got = cs::credential_get(cs::credential_entry("tarsk-test", "nobody").value());
            std::fprintf(stderr, "%s\n", got ? "found" : got.error().text().c_str());
            std::exit(got ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "Couldn't access platform secure storage: .+");
}
#endif
