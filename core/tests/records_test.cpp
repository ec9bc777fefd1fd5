/*
 * Feeds literal JSON answers to the record decoders and compares the rows that come out, or
 * requires an error when the shape is off. The list decoders take a JSON array whose rows are
 * objects or positional arrays, while the presign decoder takes one response holding a map from
 * kind to URL record. Failure comes back in the result, so the tests check it before reading a
 * value. The last test goes the other way and compares the exact text written for an insert row.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "records.hpp"

using namespace tessolvane_core::cloud;

TEST(Records, ListAnswersDecodeObjectsAndPositionalArrays) {
    // A positional row is read in the order take_id, folder, name_prefix, so ["tkB","G","Q"]
    // equals an object with those members. The unknown member "extra" is passed over, nested array
    // and all.
    auto names = decode_take_names(
        R"( [ {"take_id":"tkA","folder":"F","name_prefix":"P","extra":{"x":[1,2,null]}},
              ["tkB","G","Q"] ] )");
    ASSERT_TRUE(names.ok()) << names.error();
    EXPECT_EQ(names.value(), (std::vector<TakeName>{{"tkA", "F", "P"}, {"tkB", "G", "Q"}}));

    // Members may come in either order, and whitespace, here a tab and line ends, is accepted
    // between rows and after the closing bracket.
    auto rows = decode_artifact_rows("[{\"kind\":\"cam\",\"take_id\":\"tkA\"},\n\t{\"take_id\":\"tkA\",\"kind\":\"comp\"}]\r\n");
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows.value(), (std::vector<ArtifactRow>{{"tkA", "cam"}, {"tkA", "comp"}}));

    auto kinds = decode_kind_rows(R"([{"id":7,"kind":"cam"}])");
    ASSERT_TRUE(kinds.ok());
    EXPECT_EQ(kinds.value(), (std::vector<KindRow>{{"cam"}}));

    auto orgs = decode_take_org_rows(R"([{"organization_id":"o\u00e9\n"}])");
    ASSERT_TRUE(orgs.ok());
    EXPECT_EQ(orgs.value().at(0).organization_id, "o\xC3\xA9\n");

    // An empty list is a successful answer with no rows, unlike the empty body below, which is an
    // error.
    auto empty = decode_take_names("[]");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value().empty());
}

TEST(Records, MalformedAnswersFailWhole) {
    // The bodies with a NUL are built with an explicit length. Without it the string would end at
    // the NUL, leaving a valid [] that decodes.
    const std::vector<std::pair<const char*, std::string>> take_name_cases = {
        {"single object instead of an array", R"({"take_id":"a","folder":"b","name_prefix":"c"})"},
        {"two-element positional record", R"([["a","b"]])"},
        {"four-element positional record", R"([["a","b","c","d"]])"},
        {"missing member", R"([{"take_id":"a","folder":"b"}])"},
        {"member given twice", R"([{"take_id":"a","folder":"b","name_prefix":"c","folder":"d"}])"},
        {"null text", R"([{"take_id":"a","folder":null,"name_prefix":"c"}])"},
        {"number text", R"([{"take_id":1,"folder":"b","name_prefix":"c"}])"},
        {"array in a text field", R"([{"take_id":["a"],"folder":"b","name_prefix":"c"}])"},
        {"record as a string", R"(["abc"])"},
        {"one bad row among good ones", R"([["a","b","c"],["a","b",null]])"},
        {"text after the value", R"([] x)"},
        {"second value", R"([] [])"},
        {"byte order mark", "\xEF\xBB\xBF[]"},
        {"NUL byte and text after the value", std::string("[]\0 x", 5)},
        {"NUL byte after the value", std::string("[]\0", 3)},
        {"empty body", ""},
        {"not JSON", "<html>ok</html>"},
        {"ill-formed UTF-8 in a string", "[[\"a\xFF\",\"b\",\"c\"]]"},
        {"lone surrogate escape", R"([["\ud800","b","c"]])"},
        {"unterminated", R"([["a","b","c"])"},
    };
    for (const auto& [what, body] : take_name_cases) {
        EXPECT_FALSE(decode_take_names(body).ok()) << what;
    }
    // "Kind" counts as an unknown member, so the row fails for lack of "kind".
    EXPECT_FALSE(decode_kind_rows(R"([{"Kind":"cam"}])").ok()) << "member names are case-sensitive";
    EXPECT_FALSE(decode_take_org_rows(R"([{"organization_id":null}])").ok());
    EXPECT_FALSE(decode_artifact_rows(R"({"take_id":"a","kind":"b"})").ok());
    // The 29 bytes are 27 of valid response, the NUL and one more brace, so the decoder has to
    // look past the NUL to refuse it.
    EXPECT_FALSE(decode_presign_response(std::string_view("{\"expiresAt\":\"x\",\"urls\":{}}\0}", 29)).ok());
}

TEST(Records, SkippedMembersMayBeAnythingAndDeep) {
    // Nested skipped values cost neither stack nor a document tree (past 128 levels see below).
    std::string deep(126, '[');  // inside the list and its row: 128 levels
    deep += std::string(126, ']');
    // "junk" appears twice and is still accepted: the ban on repeats covers the members a record
    // reads, not the skipped ones.
    auto kinds = decode_kind_rows("[{\"junk\":" + deep + ",\"kind\":\"cam\",\"junk\":1}]");
    ASSERT_TRUE(kinds.ok()) << kinds.error();
    EXPECT_EQ(kinds.value().at(0).kind, "cam");
    // The "kind" inside "o" belongs to a skipped value, so its number neither replaces the row's
    // own kind nor fails the row.
    EXPECT_TRUE(decode_kind_rows("[{\"kind\":\"cam\",\"n\":-1.5e300,\"t\":true,\"o\":{\"kind\":5}}]").ok());
}

TEST(Records, PresignResponse) {
    auto r = decode_presign_response(R"({"expiresAt":"2026-01-01T00:00:00Z","note":1,"urls":{
        "cam":{"uploadUrl":"http://h/u?sig=1","key":"k1","contentType":"video/mp4"},
        "comp":["http://h/v","k2","video/mp4"],
        "cam":{"uploadUrl":"http://h/later","key":"k3","contentType":"video/mp4"}}})");
    ASSERT_TRUE(r.ok()) << r.error();
    // Three entries give two URLs because "cam" is listed twice. Keys of the urls map may repeat,
    // while a repeated record member is an error, as "urls twice" below shows.
    EXPECT_EQ(r.value().urls.size(), 2u);
    EXPECT_EQ(r.value().urls.at("cam"), (PresignedUrl{"http://h/later", "k3", "video/mp4"})) << "later value wins";
    EXPECT_EQ(r.value().urls.at("comp"), (PresignedUrl{"http://h/v", "k2", "video/mp4"}));

    // The positional form is expiresAt, then urls. "soon" passes because expiresAt only has to be
    // text, not a valid date.
    auto positional = decode_presign_response(R"(["soon",{}])");
    ASSERT_TRUE(positional.ok());
    EXPECT_TRUE(positional.value().urls.empty());

    const std::vector<std::pair<const char*, std::string>> bad = {
        {"urls null", R"({"expiresAt":"x","urls":null})"},
        {"urls an array", R"({"expiresAt":"x","urls":[]})"},
        {"expiresAt missing", R"({"urls":{}})"},
        {"expiresAt a number", R"({"expiresAt":5,"urls":{}})"},
        {"url record missing key", R"({"expiresAt":"x","urls":{"cam":{"uploadUrl":"u","contentType":"c"}}})"},
        {"url record null", R"({"expiresAt":"x","urls":{"cam":null}})"},
        {"an array of responses", R"([{"expiresAt":"x","urls":{}}])"},
        {"urls twice", R"({"expiresAt":"x","urls":{},"urls":{}})"},
    };
    for (const auto& [what, body] : bad) EXPECT_FALSE(decode_presign_response(body).ok()) << what;
}

TEST(Records, AnswersNestedPastTheLimitAreRefused) {
    // At 200000 levels, a decoder that recursed once per level without a limit could exhaust the
    // stack, so the depth has to end in an ordinary error.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    auto names = decode_take_names(R"([{"take_id":"a","folder":"b","name_prefix":"c","x":)" + deep + "}]");
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error(), "recursion limit exceeded: nested deeper than 128 levels");
    // Counting must walk through each element to find its end, so the same limit applies though no
    // record is decoded.
    auto count = count_array_elements("[" + deep + "]");
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error(), "recursion limit exceeded: nested deeper than 128 levels");
    // A member nested well within the limit is still passed over.
    EXPECT_TRUE(decode_take_names(R"([{"take_id":"a","folder":"b","name_prefix":"c","x":)" + std::string(100, '[') +
                                  std::string(100, ']') + "}]"));
}

TEST(Records, ArrayElementCount) {
    EXPECT_EQ(count_array_elements(" [] ").value(), 0u);
    // Only top-level elements count, whatever their type: the object, the inner array, null and
    // the string make 4, and the 2 and 3 inside add nothing.
    EXPECT_EQ(count_array_elements(R"([{"id":1},[2,3],null,"x"])").value(), 4u);
    for (const char* bad : {"", "{}", "null", "[1] x", "[1,", "\xEF\xBB\xBF[]"}) {
        EXPECT_FALSE(count_array_elements(bad).ok()) << bad;
    }
    // The length 9 takes in the NUL and the second array. Stopping at the NUL would wrongly give a
    // count of 1.
    EXPECT_FALSE(count_array_elements(std::string_view("[1]\0[2,3]", 9)).ok());
}

TEST(Records, TakeArtifactInsertIsCompactWithSortedKeysAndNulls) {
    const std::string take = "tkA", org = "org-1", kind = "cam", file = "a \"b\"\\.mp4", ct = "video/mp4";
    TakeArtifactInsert row{take, org, kind, file, ct, 1234, std::nullopt, std::nullopt, std::nullopt};
    // The whole text is compared, so key order, spacing and escaping all matter. Unset optionals
    // are written as null rather than left out, and the quotes and backslash in the filename are
    // escaped.
    EXPECT_EQ(take_artifact_insert_json(row),
              R"({"content_type":"video/mp4","duration_ms":null,"filename":"a \"b\"\\.mp4","height":null,)"
              R"("kind":"cam","organization_id":"org-1","size":1234,"take_id":"tkA","width":null})");
    row.width = 1920;
    row.height = 1080;
    // 4000000000 is above 2147483647, the signed 32-bit maximum, so passing through such a type
    // would change the number written.
    row.duration_ms = 4000000000u;
    EXPECT_EQ(take_artifact_insert_json(row),
              R"({"content_type":"video/mp4","duration_ms":4000000000,"filename":"a \"b\"\\.mp4","height":1080,)"
              R"("kind":"cam","organization_id":"org-1","size":1234,"take_id":"tkA","width":1920})");
}
