#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "takes_local.hpp"
#include "utf8.hpp"

namespace utf8 = tessolvane_core::utf8;
namespace takes_local = tessolvane_core::takes_local;

TEST(Utf8, BytesStrictAndLossy) {
    struct Case {
        std::string bytes;
        std::optional<std::string> strict;
        std::string lossy;
    };
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain.txt", "plain.txt", "plain.txt"},
        {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x8E\xAC", "\xF0\x9F\x8E\xAC", "\xF0\x9F\x8E\xAC"},  // 4-byte sequence
        {"a\xFF" "b", std::nullopt, "a" + R + "b"},
        {"\xC0\xAF", std::nullopt, R + R},                // overlong: two stray bytes
        {"\xED\xA0\x80", std::nullopt, R + R + R},        // encoded surrogate
        {"\xF4\x90\x80\x80", std::nullopt, R + R + R + R},  // above U+10FFFF
        {"\xE2\x82" "x", std::nullopt, R + "x"},          // truncated sequence: one replacement
        {"\xF0\x9F\x8E", std::nullopt, R},                // truncated at the end
        {"\x80\x80", std::nullopt, R + R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::is_valid(c.bytes), c.strict.has_value()) << c.bytes;
        EXPECT_EQ(utf8::lossy(c.bytes), c.lossy) << c.bytes;
#ifndef _WIN32  // a Linux name is these bytes
        EXPECT_EQ(takes_local::path_utf8(c.bytes), c.strict) << c.bytes;
        EXPECT_EQ(takes_local::lossy_path_text(c.bytes), c.lossy) << c.bytes;
#endif
    }
}

TEST(Utf8, FromUtf16StrictAndLossy) {
    const std::string R = "\xEF\xBF\xBD";
    EXPECT_EQ(utf8::from_utf16(u"caf\u00e9"), std::optional<std::string>("caf\xC3\xA9"));
    EXPECT_EQ(utf8::from_utf16(u"\U0001F3AC"), std::optional<std::string>("\xF0\x9F\x8E\xAC"));
    const std::u16string lone_high{u'a', char16_t(0xD83C), u'b'};
    const std::u16string lone_low{char16_t(0xDFAC), u'b'};
    EXPECT_EQ(utf8::from_utf16(lone_high), std::nullopt);
    EXPECT_EQ(utf8::lossy_from_utf16(lone_high), "a" + R + "b");
    EXPECT_EQ(utf8::lossy_from_utf16(lone_low), R + "b");
#ifdef _WIN32  // a Windows name is these units
    const std::wstring name{L'a', wchar_t(0xD83C), L'b'};
    EXPECT_EQ(takes_local::path_utf8(name), std::nullopt);
    EXPECT_EQ(takes_local::lossy_path_text(name), "a" + R + "b");
    EXPECT_EQ(takes_local::path_utf8(std::wstring(L"caf\u00e9")), std::optional<std::string>("caf\xC3\xA9"));
#endif
}

// Windows names sort by code point: a pair of surrogates (U+1F3AC) after U+FFFD, although its
// first unit is smaller.
TEST(Utf8, Utf16CodePointOrder) {
    struct Case {
        std::u16string a, b;
        bool less;
    };
    const Case cases[] = {
        {u"a", u"b", true},
        {u"b", u"a", false},
        {u"a", u"a", false},
        {u"a", u"ab", true},  // a prefix first
        {u"ab", u"a", false},
        {u"", u"a", true},
        {u"\uFFFD", u"\U0001F3AC", true},
        {u"\U0001F3AC", u"\uFFFD", false},
        {std::u16string{char16_t(0xD83C)}, u"\U0001F3AC", true},  // a lone surrogate counts as its value
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::utf16_code_point_less(c.a, c.b), c.less);
}
