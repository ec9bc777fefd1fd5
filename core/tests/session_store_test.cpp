// The session store's layout, decoding and locking, on the in-memory credential store.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/credential_store.hpp"
#include "session_store.hpp"

namespace cs = tessolvane_core::platform;
namespace ss = tessolvane_core::session_store;
using tessolvane_core::Session;

namespace {

// A store that fails on chosen user names and counts what it was asked; the rest goes to memory.
class ScriptedStore : public cs::CredentialStore {
public:
    std::shared_ptr<cs::CredentialStore> inner = cs::make_memory_credential_store();
    std::string fail_set_user, fail_delete_user;
    // Every operation counts; past `op_limit` each one fails (so a walk that would not end fails
    // the test instead of hanging it).
    std::atomic<std::uint64_t> ops{0};
    std::uint64_t op_limit = 1'000'000;

    tessolvane_core::Result<std::string, cs::CredentialError> get(const cs::CredentialEntry& e) override {
        if (++ops > op_limit) return tessolvane_core::err(failure());
        return inner->get(e);
    }
    tessolvane_core::Status<cs::CredentialError> set(const cs::CredentialEntry& e, const std::string& s) override {
        if (++ops > op_limit || e.user() == fail_set_user) return tessolvane_core::err(failure());
        return inner->set(e, s);
    }
    tessolvane_core::Status<cs::CredentialError> remove(const cs::CredentialEntry& e) override {
        if (++ops > op_limit || e.user() == fail_delete_user) return tessolvane_core::err(failure());
        return inner->remove(e);
    }

private:
    static cs::CredentialError failure() { return {cs::CredentialError::Case::PlatformFailure, "boom", 0}; }
};

class SessionStore : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = std::make_shared<ScriptedStore>();
        cs::set_active_credential_store(store_);
    }
    void TearDown() override { cs::set_active_credential_store(nullptr); }

    // The raw secret of a user name of the session's service, or "<none>".
    std::string raw(const std::string& user) {
        auto e = cs::credential_entry("vozovarudizova", user);
        auto got = cs::credential_get(e.value());
        return got ? got.value() : "<none>";
    }
    void put(const std::string& user, const std::string& text) {
        ASSERT_TRUE(cs::credential_set(cs::credential_entry("vozovarudizova", user).value(), text));
    }

    std::shared_ptr<ScriptedStore> store_;
};

// A session whose JSON text is exactly `chars` code points long, padded with `pad` (one code point).
Session session_of_length(std::size_t chars, const std::string& pad = "a") {
    Session s{"", "refresh", "user-1", "someone@example.com", 1765000000};
    const std::size_t base = ss::encode_session(s).value().size();
    for (std::size_t i = base; i < chars; ++i) s.access_token += pad;
    return s;
}

std::size_t code_points(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

TEST_F(SessionStore, NothingStored) {
    auto loaded = ss::load_session();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded.value().has_value());
    EXPECT_TRUE(ss::clear_session());
}

TEST_F(SessionStore, ChunkLayout) {
    struct Case {
        std::size_t chars;
        std::string pad;
        std::vector<std::size_t> chunks;
    };
    const Case cases[] = {
        {2345, "a", {1000, 1000, 345}},
        {1000, "a", {1000}},
        {1001, "a", {1000, 1}},
        {2345, "\xC3\xA9", {1000, 1000, 345}},  // two-byte characters: counted as one each
    };
    for (const auto& c : cases) {
        const Session s = session_of_length(c.chars, c.pad);
        ASSERT_EQ(code_points(ss::encode_session(s).value()), c.chars);
        ASSERT_TRUE(ss::save_session(s));
        EXPECT_EQ(raw("oauth-session"), std::to_string(c.chunks.size())) << c.chars;
        std::string joined;
        for (std::size_t n = 0; n < c.chunks.size(); ++n) {
            const std::string chunk = raw("oauth-session-" + std::to_string(n));
            EXPECT_EQ(code_points(chunk), c.chunks[n]) << c.chars << " chunk " << n;
            EXPECT_NE(static_cast<unsigned char>(chunk[0]) & 0xC0, 0x80u) << "a chunk starts inside a character";
            joined += chunk;
        }
        EXPECT_EQ(raw("oauth-session-" + std::to_string(c.chunks.size())), "<none>");
        EXPECT_EQ(joined, ss::encode_session(s).value());
        auto loaded = ss::load_session();
        ASSERT_TRUE(loaded) << loaded.error().text();
        EXPECT_EQ(loaded.value(), s);
    }
}

TEST_F(SessionStore, JsonFormIsCompactInRecordOrder) {
    const Session s{"a.b.c", "r", "u", "e\"\\\n\xC3\xA9/", -5};
    EXPECT_EQ(ss::encode_session(s).value(),
              "{\"access_token\":\"a.b.c\",\"refresh_token\":\"r\",\"user_id\":\"u\","
              "\"email\":\"e\\\"\\\\\\n\xC3\xA9/\",\"expires_at\":-5}");
    // A text that is not UTF-8 cannot be written.
    const Session bad{"a", "r", "u", "\xff", 1};
    auto saved = ss::save_session(bad);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, ss::SessionStoreError::Case::Decode);
    EXPECT_EQ(saved.error().text().rfind("session decode: ", 0), 0u);
}

TEST_F(SessionStore, DecodeTable) {
    const std::string ok_members = R"("access_token":"a","refresh_token":"r","user_id":"u","email":"e")";
    struct Case {
        std::string text;
        std::string error;  // empty: decodes
    };
    const Case cases[] = {
        {"{" + ok_members + R"(,"expires_at":17})", ""},
        {" \n{" + ok_members + R"(,"expires_at":17,"added_later":{"x":[1]}})" + " \t\r\n", ""},
        {R"({"expires_at":17,"email":"e","user_id":"u","refresh_token":"r","access_token":"a"})", ""},
        {R"({"access_token":"a","refresh_token":"r","user_id":"u","expires_at":17})", "missing field `email`"},
        {"{" + ok_members + R"(,"expires_at":17,"email":"f"})", "duplicate field `email`"},
        {"{" + ok_members + R"(,"expires_at":17.0})", "field `expires_at`: invalid type: floating point `17`, expected i64"},
        {"{" + ok_members + R"(,"expires_at":1.7e9})", "field `expires_at`: invalid type: floating point `1700000000`, expected i64"},
        {"{" + ok_members + R"(,"expires_at":9223372036854775808})", "field `expires_at`: invalid value: integer `9223372036854775808`, expected i64"},
        {"{" + ok_members + R"(,"expires_at":"17"})", "field `expires_at`: invalid type: a string, expected i64"},
        {R"({"access_token":null,"refresh_token":"r","user_id":"u","email":"e","expires_at":1})", "field `access_token`: invalid type: null, expected a string"},
        {R"(["a","r","u","e",17])", "invalid type: sequence, expected struct Session"},
        {"17", "invalid type: integer `17`, expected struct Session"},
    };
    for (const auto& c : cases) {
        auto got = ss::decode_session(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.text << ": " << got.error();
            EXPECT_EQ(got.value(), (Session{"a", "r", "u", "e", 17}));
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(), c.error) << c.text;
        }
    }
    // A member repeated with a deeply nested value (a tampered store) is refused, not walked on the
    // stack; so is anything nested past the reader's limit, while 128 levels still read.
    const std::string deep = std::string(30000, '[') + std::string(30000, ']');
    for (const std::string& text : {"{" + ok_members + R"(,"expires_at":17,"x":)" + deep + R"(,"x":1})",
                                    "{" + ok_members + R"(,"expires_at":17,"x":)" + std::string(128, '[') +
                                        std::string(128, ']') + "}"}) {
        auto got = ss::decode_session(text);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "recursion limit exceeded: nested deeper than 128 levels");
    }
    EXPECT_TRUE(ss::decode_session("{" + ok_members + R"(,"expires_at":17,"x":)" + std::string(127, '[') +
                                   std::string(127, ']') + "}"));
    // Anything after the object, or no object at all, is a reader's syntax error.
    EXPECT_FALSE(ss::decode_session("{" + ok_members + R"(,"expires_at":17} x)"));
    EXPECT_FALSE(ss::decode_session(""));
}

TEST_F(SessionStore, IndexTextsThatAreAndAreNotCounts) {
    const std::string json = ss::encode_session(Session{"a", "r", "u", "e", 17}).value();
    struct Case {
        std::string index;
        bool loads;
    };
    const Case cases[] = {
        {"2", true}, {"+2", true}, {"02", true},
        {"-2", false}, {" 2", false}, {"2 ", false}, {"", false}, {"+", false}, {"-", false},
        {"0", false},  // a count of zero: the joined text is empty
        {"18446744073709551616", false},  // above 64 bits: not a count, and not JSON either
    };
    for (const auto& c : cases) {
        put("oauth-session-0", json.substr(0, 10));
        put("oauth-session-1", json.substr(10));
        put("oauth-session", c.index);
        auto loaded = ss::load_session();
        if (c.loads) {
            ASSERT_TRUE(loaded) << "'" << c.index << "': " << loaded.error().text();
            EXPECT_EQ(loaded.value()->email, "e");
        } else {
            ASSERT_FALSE(loaded) << "'" << c.index << "'";
            EXPECT_EQ(loaded.error().kind, ss::SessionStoreError::Case::Decode) << "'" << c.index << "'";
        }
    }
    // An index of 0 deletes only itself.
    put("oauth-session", "0");
    ASSERT_TRUE(ss::clear_session());
    EXPECT_EQ(raw("oauth-session"), "<none>");
    EXPECT_NE(raw("oauth-session-0"), "<none>");
}

TEST_F(SessionStore, SingleEntryFormLoadsAndClears) {
    put("oauth-session", ss::encode_session(Session{"a", "r", "u", "e", 17}).value());
    put("oauth-session-0", "unrelated");
    auto loaded = ss::load_session();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded.value(), (Session{"a", "r", "u", "e", 17}));
    ASSERT_TRUE(ss::clear_session());
    EXPECT_EQ(raw("oauth-session"), "<none>");
    EXPECT_EQ(raw("oauth-session-0"), "unrelated");
}

// A chunk missing, under the true count or a damaged one: the stored chunks are removed, and
// clear, save and load end after a bounded number of store operations instead of walking billions
// of absent entries.
TEST_F(SessionStore, MissingChunkUnderTrueOrDamagedCount) {
    store_->op_limit = 10'000;
    for (const char* planted : {"3", "4000000000", "18446744073709551615"}) {
        SCOPED_TRACE(planted);
        store_->ops = 0;
        ASSERT_TRUE(ss::save_session(session_of_length(2345)));
        put("oauth-session", planted);
        // Chunk 1 missing as well: a gap among the stored chunks is still passed over.
        ASSERT_TRUE(cs::credential_delete(cs::credential_entry("vozovarudizova", "oauth-session-1").value()));

        auto loaded = ss::load_session();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().text(), "keyring: No matching entry found in secure storage");

        ASSERT_TRUE(ss::clear_session());
        for (const char* user : {"oauth-session", "oauth-session-0", "oauth-session-2"}) EXPECT_EQ(raw(user), "<none>");

        // Saving over it (as a sign-in or a refresh does) keeps the usual layout.
        put("oauth-session", planted);
        const Session s = session_of_length(1500);
        ASSERT_TRUE(ss::save_session(s));
        EXPECT_EQ(raw("oauth-session"), "2");
        EXPECT_EQ(*ss::load_session().value(), s);
        EXPECT_LT(store_->ops.load(), 1'000u);
    }
}

TEST_F(SessionStore, SavingOverALongerSessionLeavesNoStaleChunk) {
    ASSERT_TRUE(ss::save_session(session_of_length(2345)));
    const Session shorter = session_of_length(500);
    ASSERT_TRUE(ss::save_session(shorter));
    EXPECT_EQ(raw("oauth-session"), "1");
    EXPECT_EQ(raw("oauth-session-1"), "<none>");
    EXPECT_EQ(raw("oauth-session-2"), "<none>");
    EXPECT_EQ(*ss::load_session().value(), shorter);
}

TEST_F(SessionStore, FailuresStopWhereTheyHappen) {
    // A failing chunk write: the chunks before it stay, no index is written.
    store_->fail_set_user = "oauth-session-1";
    auto saved = ss::save_session(session_of_length(2345));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "keyring: Platform secure storage failure: boom");
    EXPECT_NE(raw("oauth-session-0"), "<none>");
    EXPECT_EQ(raw("oauth-session-2"), "<none>");
    EXPECT_EQ(raw("oauth-session"), "<none>");

    // A failing delete stops the clear (and a save, which writes nothing then).
    store_->fail_set_user.clear();
    ASSERT_TRUE(ss::save_session(session_of_length(2345)));
    store_->fail_delete_user = "oauth-session-1";
    auto cleared = ss::clear_session();
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().text(), "keyring: Platform secure storage failure: boom");
    EXPECT_EQ(raw("oauth-session-0"), "<none>");
    EXPECT_NE(raw("oauth-session-2"), "<none>");
    EXPECT_EQ(raw("oauth-session"), "3");
    EXPECT_FALSE(ss::save_session(session_of_length(100)));
    EXPECT_EQ(raw("oauth-session"), "3");
}

TEST_F(SessionStore, CharactersBeyondTheBasicPlaneEndAChunkBeforeTheBlobLimit) {
    // 1,000 characters beyond the Basic Multilingual Plane would need 2,000 UTF-16 units (4,000
    // bytes, over the 2,560-byte blob limit): such a chunk ends earlier, at 1,280 units.
    const std::string emoji = "\xF0\x9F\x98\x80";
    struct Case {
        Session session;
        std::size_t chunks;
    };
    Session mixed = session_of_length(1200, "a");
    for (int i = 0; i < 1500; ++i) mixed.email += (i % 3 == 0) ? emoji : "\xC3\xA9";  // 1,000 more units
    const Case cases[] = {
        {session_of_length(1500, emoji), 3},  // ~1,410 emoji: 640 + 640 + the rest
        {mixed, 3},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(ss::save_session(c.session));
        const std::string count = raw("oauth-session");
        EXPECT_EQ(count, std::to_string(c.chunks));
        std::string joined;
        for (std::size_t n = 0; n < std::stoul(count); ++n) {
            const std::string chunk = raw("oauth-session-" + std::to_string(n));
            std::size_t units = 0;
            for (unsigned char ch : chunk) units += (ch & 0xC0) != 0x80 ? (ch >= 0xF0 ? 2 : 1) : 0;
            EXPECT_LE(units * 2, cs::CRED_BLOB_MAX) << "chunk " << n;
            EXPECT_LE(code_points(chunk), 1000u) << "chunk " << n;
            joined += chunk;
        }
        EXPECT_EQ(joined, ss::encode_session(c.session).value());
        auto loaded = ss::load_session();
        ASSERT_TRUE(loaded) << loaded.error().text();
        EXPECT_EQ(loaded.value(), c.session);
    }
}

TEST_F(SessionStore, SaveAndClearOnTwoThreadsNeverMixSessions) {
    const Session a = session_of_length(2900, "a");  // three chunks
    const Session b = session_of_length(1800, "b");  // two chunks
    std::atomic<bool> stop{false};
    std::atomic<int> rounds_a{0}, rounds_b{0};
    std::thread writer_a([&] {
        while (!stop) {
            ASSERT_TRUE(ss::save_session(a));
            ++rounds_a;
        }
    });
    std::thread writer_b([&] {
        while (!stop) {
            ASSERT_TRUE(ss::save_session(b));
            ASSERT_TRUE(ss::clear_session());
            ++rounds_b;
        }
    });
    std::string fault;
    // At least 2,000 rounds of each writer, unless the reader has looped 100,000 times first: the
    // store's lock is not fair, and on a busy machine (or under a sanitizer) the reader can hold the
    // writers back long enough to use up the store's operation budget, which fails as "boom".
    for (int i = 0; fault.empty() && i < 100'000 && (i < 2000 || rounds_a < 2000 || rounds_b < 2000); ++i) {
        auto loaded = ss::load_session();
        if (!loaded) {
            fault = loaded.error().text();
        } else if (loaded.value() && !(*loaded.value() == a || *loaded.value() == b)) {
            fault = "a mix of two sessions";
        }
    }
    stop = true;
    writer_a.join();
    writer_b.join();
    EXPECT_EQ(fault, "");
    // Whatever the last operation was, the store holds one whole session or none.
    auto last = ss::load_session();
    ASSERT_TRUE(last);
    if (last.value()) {
        EXPECT_TRUE(*last.value() == a || *last.value() == b);
    }
}

TEST(SessionExpiry, StrictComparisonWithWrapAround) {
    constexpr std::int64_t now = 1'765'000'000;
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t expires_at, secs, now;
        bool expiring;
    };
    const Case cases[] = {
        {now + 300, 300, now, false},
        {now + 299, 300, now, true},
        {now - 1, 1, now, true},
        {now - 1, 0, now, true},
        {now, 0, now, false},
        {299, 300, 0, true},   // a clock before 1970 counts as 0
        {300, 300, 0, false},
        {min, 300, now, false},  // min - now wraps to a large positive difference
        {max, 300, now, false},
        {max, 300, -1, true},    // max + 1 wraps to min
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ss::session_expires_within_at(Session{"", "", "", "", c.expires_at}, c.secs, c.now), c.expiring)
            << c.expires_at << " " << c.secs << " " << c.now;
    }
    const auto real_now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    EXPECT_FALSE(ss::session_expires_within(Session{"", "", "", "", real_now + 3600}, 300));
    EXPECT_TRUE(ss::session_expires_within(Session{"", "", "", "", real_now + 60}, 300));
    EXPECT_TRUE(ss::session_expires_within(Session{"", "", "", "", real_now - 10}, 1));
}
