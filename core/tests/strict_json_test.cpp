/*
 * Checks how JSON text is parsed, how a record's fields are picked out by name or position, and
 * how they are converted to strings and integers. The record tests go through read_record, which
 * runs these stages in turn and returns either the values or the first error as one string, so a
 * single comparison shows both the outcome and the stage that reported it. The other tests
 * question the parsed document itself: which names were repeated in which object, how deep a text
 * may nest, and what an outline keeps of a text that nests too deep.
 */
#include <gtest/gtest.h>

#include "strict_json.hpp"

namespace sj = tessolvane_core::strict_json;
using namespace std::string_view_literals;

namespace {

// Reads {"a": string, "n": i64, "o": optional u64} the way record decoders do.
std::string read_record(std::string_view text, sj::Positional positional = sj::Positional::Refused) {
    auto doc = sj::parse(text);
    // The prefix sets syntax errors apart from the field errors below, which are returned
    // unchanged.
    if (!doc) return "parse: " + doc.error();
    // The results follow the order of the names listed here, not that of the text: [0] is `a`, [1]
    // is `n`, [2] is `o`. A repeated or missing name is reported here, before any value is
    // converted.
    auto f = sj::record_fields(doc.value(), doc.value().root(), "struct R",
                               {"a", "n", sj::optional_field("o")}, positional);
    if (!f) return f.error();
    auto a = sj::as_string(f.value()[0], "a");
    if (!a) return a.error();
    auto n = sj::as_i64(f.value()[1], "n");
    if (!n) return n.error();
    std::string o = "-";
    // An absent `o` gives a null pointer and a written null gives a JSON null; both read as "-".
    // The pointer has to be tested first.
    if (f.value()[2] && !f.value()[2]->is_null()) {
        auto u = sj::as_u64(f.value()[2], "o");
        if (!u) return u.error();
        o = std::to_string(u.value());
    }
    return "ok " + a.value() + " " + std::to_string(n.value()) + " " + o;
}

}  // namespace

TEST(StrictJson, RecordTable) {
    struct Case {
        std::string_view text;
        const char* expect;  // exact result, or a prefix ending in '*'
    };
    // The numbers sit on the edges: 9223372036854775807 is the largest i64, and one more is still
    // an integer but out of range. 99999999999999999999 exceeds u64 as well, so it is reported as
    // floating point. The `sv` suffix keeps the NUL bytes in the text; a plain literal would end
    // at the first one.
    const Case cases[] = {
        {R"({"a":"x","n":5})", "ok x 5 -"},
        {" \t\r\n{\"n\":-5,\"a\":\"x\",\"extra\":[1,{}]} \n", "ok x -5 -"},
        {R"({"a":"x","n":5,"o":null})", "ok x 5 -"},
        {R"({"a":"x","n":5,"o":7})", "ok x 5 7"},
        {R"({"a":"x","n":9223372036854775807})", "ok x 9223372036854775807 -"},
        {R"({"a":"x","n":-9223372036854775808})", "ok x -9223372036854775808 -"},
        {R"({"a":"x","n":9223372036854775808})", "field `n`: invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"a":"x","n":99999999999999999999})", "field `n`: invalid type: floating point*"},
        {R"({"a":"x","n":5.0})", "field `n`: invalid type: floating point `5`, expected i64"},
        {R"({"a":"x","n":1e3})", "field `n`: invalid type: floating point `1000`, expected i64"},
        {R"({"a":"x","n":5,"o":-1})", "field `o`: invalid value: integer `-1`, expected u64"},
        {R"({"a":"x","n":5,"a":"y"})", "duplicate field `a`"},
        {R"({"a":"x","n":5,"o":1,"o":2})", "duplicate field `o`"},
        {R"({"a":"x","n":5,"zz":1,"zz":2})", "ok x 5 -"},  // unknown names may repeat
        {R"({"a":"x"})", "missing field `n`"},
        {R"({"a":null,"n":1})", "field `a`: invalid type: null, expected a string"},
        {R"({"a":"x","n":"5"})", "field `n`: invalid type: a string, expected i64"},
        {R"(["x",5,null])", "invalid type: sequence, expected struct R"},
        {R"("secret")", "invalid type: a string, expected struct R"},
        {R"({"a":"x","n":5} x)", "parse: *"},
        {R"({"a":"x","n":5}{})", "parse: *"},
        // A NUL byte is no end of the text: what follows it is still after the value.
        {"{\"a\":\"x\",\"n\":5}\0 x"sv, "parse: *"},
        {"{\"a\":\"x\",\"n\":5}\0"sv, "parse: *"},
        {"{\"a\":\"x\0\",\"n\":5}"sv, "parse: *"},
        {"", "parse: *"},
        {"\xEF\xBB\xBF{\"a\":\"x\",\"n\":5}", "parse: *"},
        {"{\"a\":\"\xff\",\"n\":5}", "parse: *"},
        {R"({"a":"\u00e9\ud83d\ude00","n":0})", "ok \xC3\xA9\xF0\x9F\x98\x80 0 -"},
    };
    for (const auto& c : cases) {
        const std::string got = read_record(c.text);
        std::string want = c.expect;
        // "parse: *" becomes "parse: ", and only the first 7 characters of the result are
        // compared, which leaves the parser's own wording open.
        if (!want.empty() && want.back() == '*') {
            want.pop_back();
            EXPECT_EQ(got.substr(0, want.size()), want) << c.text << " -> " << got;
        } else {
            EXPECT_EQ(got, want) << c.text;
        }
    }
}

TEST(StrictJson, PositionalRecords) {
    EXPECT_EQ(read_record(R"(["x",5,7])", sj::Positional::Allowed), "ok x 5 7");
    // `o` may be left out of an object, but the positional form needs all three elements, so two
    // are refused.
    EXPECT_EQ(read_record(R"(["x",5])", sj::Positional::Allowed), "invalid length 2, expected struct R with 3 elements");
    EXPECT_EQ(read_record(R"(["x",5,7,8])", sj::Positional::Allowed), "invalid length 4, expected struct R with 3 elements");
}

TEST(StrictJson, RepeatedNamesAreTrackedPerObject) {
    // A map keeps the later value; a replaced subtree takes its own repeated names with it.
    auto doc = sj::parse(R"({"m":{"k":{"x":1,"x":2}},"m":{"k":{"x":3}},"v":{"x":1,"x":2}})");
    ASSERT_TRUE(doc);
    const auto& root = doc.value().root();
    // Both `m` members stand in the root, so the root records the repetition although only the
    // later value is kept.
    EXPECT_TRUE(doc.value().repeated(root, "m"));
    EXPECT_EQ(root["m"]["k"]["x"], 3);
    // The `k` that held `x` twice went away with the first `m`; the `k` that replaced it has a
    // single `x`.
    EXPECT_FALSE(doc.value().repeated(root["m"]["k"], "x"));
    EXPECT_TRUE(doc.value().repeated(root["v"], "x"));
    // Moving the document keeps what it knows.
    sj::Document moved = std::move(doc.value());
    // Asked through the moved document's own root: what is known about each object must still be
    // found after the move.
    EXPECT_TRUE(moved.repeated(moved.root()["v"], "x"));
}

TEST(StrictJson, NestingIsBoundedWhereverItStands) {
    // arrays(2) is "[[]]" and objects(2) is {"a":{"a":1}}, each two levels deep; the number inside
    // is not counted as a level.
    const auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    const auto objects = [](std::size_t n) {
        std::string t;
        for (std::size_t i = 0; i < n; ++i) t += "{\"a\":";
        return t + "1" + std::string(n, '}');
    };
    struct Case {
        std::string text;
        bool ok;
    };
    // 128 levels pass and 129 fail, for both kinds. The last three texts put the deep value in an
    // earlier member, a later repeat and an array element, so a shallow neighbour must not hide
    // it.
    const Case cases[] = {
        {arrays(128), true},
        {objects(128), true},
        {arrays(129), false},
        {objects(129), false},
        // The stack overflows that a repeated member with a deep value used to cause.
        {R"({"a":)" + arrays(30000) + R"(,"a":1})", false},
        {R"({"a":1,"a":)" + objects(30000) + "}", false},
        {"[" + arrays(200) + "," + arrays(2) + "]", false},
    };
    for (const auto& c : cases) {
        auto doc = sj::parse(c.text);
        EXPECT_EQ(doc.ok(), c.ok) << c.text.substr(0, 40);
        // The message is read only when parsing did fail, since a document that parsed has no
        // error to ask for.
        if (!c.ok && !doc.ok()) {
            EXPECT_EQ(doc.error(), sj::too_deep_message());
        }
    }
    // An unclosed deep text is still a plain syntax error.
    auto open = sj::parse(std::string(200000, '['));
    ASSERT_FALSE(open);
    // This text passes the depth limit long before it ends, yet the missing brackets decide the
    // message. Excess depth may therefore be reported only for a text that is otherwise well
    // formed.
    EXPECT_NE(open.error(), sj::too_deep_message());
}

TEST(StrictJson, OutlineKeepsTheOuterMembersOfATooDeepText) {
    bool too_deep = false;
    auto doc = sj::parse_outline(R"({"id":7,"args":{"x":)" + std::string(100000, '[') + std::string(100000, ']') +
                                     R"(},"cmd":"c"})",
                                 too_deep);
    ASSERT_TRUE(doc);
    EXPECT_TRUE(too_deep);
    const auto& root = doc.value().root();
    EXPECT_EQ(root["id"], 7);
    // `cmd` comes after the deep value, so the reader must pass over all of it and find its place
    // again in the outer object.
    EXPECT_EQ(root["cmd"], "c");
    EXPECT_TRUE(root["args"].is_object());
    // The first level too deep stands as null; nothing below it is built.
    const sj::json* v = &root["args"]["x"];  // the root is level 1, "x" level 3
    // Counts the level that `v` stands on. With a limit of 128, arrays fill levels 3 to 128 and
    // the null is met at 129.
    std::size_t depth = 3;
    while (v->is_array()) v = &(*v)[0], ++depth;
    EXPECT_TRUE(v->is_null());
    EXPECT_EQ(depth, sj::MAX_DEPTH + 1);

    // `too_deep` is still true from the first call, so this also checks that parse_outline sets it
    // back to false.
    auto shallow = sj::parse_outline(R"({"id":1})", too_deep);
    ASSERT_TRUE(shallow);
    EXPECT_FALSE(too_deep);
}
