// Percent-encoding: form fields out, request paths in (a redirect's query values are in loopback_test).
#include <gtest/gtest.h>

#include "url_encoding.hpp"

namespace url = tessolvane_core::url;

TEST(UrlEncoding, FormEncodingRoundTrips) {
    std::string out;
    // The space becomes a plus while a literal plus becomes %2B, so form_decode can tell them
    // apart.
    url::append_form_encoded(out, "a b+c/d~*-._\xE2\x80\x94");
    EXPECT_EQ(out, "a+b%2Bc%2Fd%7E*-._%E2%80%94");
    EXPECT_EQ(url::form_decode(out), "a b+c/d~*-._\xE2\x80\x94");
}

TEST(UrlEncoding, PathDecodingIsStrict) {
    EXPECT_EQ(url::percent_decode("a%2Fb%20c"), "a/b c");
    EXPECT_EQ(url::percent_decode("a+b"), "a+b");
    EXPECT_EQ(url::percent_decode("%e2%80%94"), "\xE2\x80\x94");
    EXPECT_EQ(url::percent_decode("100%25"), "100%");
    // One pass of decoding: %25 yields a percent sign, and the 41 after it stays text instead of
    // combining into "A".
    EXPECT_EQ(url::percent_decode("%2541"), "%41");
    // %00 is well-formed hex but is refused too.
    for (const char* bad : {"%", "%4", "%G1", "a%zzb", "%00", "end%"}) EXPECT_FALSE(url::percent_decode(bad)) << bad;
}
