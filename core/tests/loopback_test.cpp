// Reading the redirect's query: value decoding and the members the callback takes.
#include <gtest/gtest.h>

#include "loopback.hpp"

namespace lb = tessolvane_core::loopback;

// A plus sign becomes a space, a full escape becomes its byte, and an incomplete or non-hex escape
// stays as text. The bytes must then form valid UTF-8. A sequence cut short gives one replacement
// character, as with %E2%82, but in %ED%A0%80 the second byte can never follow the first, so each
// of the three bytes gives its own.
TEST(LoopbackQuery, ValueDecoding) {
    const std::pair<std::string, std::string> cases[] = {
        {"a%2Bb%20c", "a+b c"},
        {"User+denied", "User denied"},
        {"100%", "100%"},
        {"%zz%4", "%zz%4"},
        {"%e2%82%ac", "\xE2\x82\xAC"},
        {"%FF", "\xEF\xBF\xBD"},
        {"%C3%28", "\xEF\xBF\xBD("},                       // a lead byte without its continuation
        {"%E2%82", "\xEF\xBF\xBD"},                        // a cut sequence: one replacement
        {"%F0%9F%98", "\xEF\xBF\xBD"},
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: each byte replaced
        {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // an overlong form
        {"%F4%90%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xC3\xA9", "\xC3\xA9"},                          // raw UTF-8 in the target stays
    };
    for (const auto& [raw, decoded] : cases) EXPECT_EQ(lb::decode_query_value(raw), decoded) << raw;
}

TEST(LoopbackQuery, Members) {
    // The later code replaces the earlier one, and CODE is another name. A member without an
    // equals sign is present but empty, which differs from the absent error_description.
    auto q = lb::parse_callback_target("/callback?code=1&code=2&state=s&CODE=9&other=x&error");
    EXPECT_EQ(q.code, "2");
    EXPECT_EQ(q.state, "s");
    EXPECT_EQ(q.error, "");
    EXPECT_FALSE(q.error_description);

    q = lb::parse_callback_target("/callback?code%3D=x&state");
    EXPECT_FALSE(q.code) << "names are compared without decoding";
    EXPECT_EQ(q.state, "");

    q = lb::parse_callback_target("/callback");
    EXPECT_FALSE(q.code || q.state || q.error || q.error_description);

    // The first member's name here is "b?code", as the second question mark is ordinary text.
    q = lb::parse_callback_target("/a?b?code=x=y&&state=%41");
    EXPECT_FALSE(q.code) << "the query starts after the first ?";
    q = lb::parse_callback_target("/a?code=x=y&&state=%41");
    // Only the first equals sign splits name from value, and the empty member between the two
    // ampersands is passed over.
    EXPECT_EQ(q.code, "x=y");
    EXPECT_EQ(q.state, "A");
}

// Cases built with empty braces have fixed texts; the others end with the detail they are given.
TEST(LoopbackError, Texts) {
    using C = lb::LoopbackError::Case;
    EXPECT_EQ((lb::LoopbackError{C::PortInUse, {}}).text(),
              "port 53682 is in use — close any other sign-in attempt and retry");
    EXPECT_EQ((lb::LoopbackError{C::Io, "boom"}).text(), "loopback I/O error: boom");
    EXPECT_EQ((lb::LoopbackError{C::TimedOut, {}}).text(), "timed out waiting for the OAuth callback");
    EXPECT_EQ((lb::LoopbackError{C::Provider, "x"}).text(), "OAuth provider returned an error: x");
    EXPECT_EQ((lb::LoopbackError{C::UnexpectedRequest, "/favicon.ico"}).text(),
              "loopback received an unexpected request: /favicon.ico");
}
