// The media answer both shells send (the Linux loopback server and the WebView2 glue only
// translate it): one table over methods, paths, ranges and the slice limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "asset_scope.hpp"
#include "media_answer.hpp"
#include "temp_tree.hpp"

using namespace tarsk_shell;
namespace fs = std::filesystem;

namespace {

// Pins down answer_media_request and parse_byte_range with tables of inputs and expected answers.
// The first test builds a temporary folder, opens only its lib directory in an AssetScope, and
// sends each row through answer_media_request with size_on_disk as the source of file sizes;
// header then picks single fields out of the answer. The second test feeds range texts and file
// sizes straight to the parser. Each row carries a label into its checks, so a failure names the
// request that caused it.
std::optional<std::uint64_t> size_on_disk(const std::string& real) {
    std::error_code ec;
    const auto p = tarsk_test::u8path(real);
    // A missing path and a folder both end here without an exception; the rows for "/missing.mp4"
    // and "/sub" expect 404 from that.
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    const auto n = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    return n;
}

// Gives the first header whose name matches exactly, case included. An absent header is nullopt,
// so one comparison can check either a value or its absence.
std::optional<std::string> header(const MediaAnswer& a, const std::string& name) {
    for (const auto& [n, v] : a.headers) {
        if (n == name) return v;
    }
    return std::nullopt;
}

}  // namespace

TEST(MediaAnswer, OneTableForBothShells) {
    tarsk_test::TempTree tree;
    const std::string lib = tarsk_test::u8text(tree.dir("lib"));
    // Ten bytes, so the last valid position is 9: "bytes=7-" leaves 3 bytes, while "bytes=10-"
    // starts past the end and gets 416.
    tree.file("lib/clip.mp4", "0123456789");
    // With no bytes to point at, even "bytes=0-" cannot be met, yet a plain GET still succeeds
    // with length 0.
    tree.file("lib/empty.jpg", "");
    tree.dir("lib/sub");
    // Lies beside lib, not in it. The rows reach it both directly and through "/../", and both
    // must get 403.
    const std::string outside = tarsk_test::u8text(tree.file("secret.txt", "secret"));
    AssetScope scope;
    ASSERT_TRUE(scope.allow_directory(lib));
    const std::string clip = tarsk_test::u8text(tree / "lib/clip.mp4");
    const std::string empty = tarsk_test::u8text(tree / "lib/empty.jpg");

    struct Row {
        const char* method;
        // Without a value, a GET is refused, but OPTIONS is still answered because the preflight
        // needs no path.
        std::optional<std::string> path;
        std::optional<std::string> range;
        // The most bytes a ranged answer may span, with 0 for no limit. At 4, "bytes=1-8" shrinks
        // to 1-4, while "bytes=7-" keeps its 3 bytes. Requests without a range are not cut.
        std::uint64_t slice;
        int status;
        const char* content_range;  // nullptr: none
        std::uint64_t start, length;  // the span sent (length also the Content-Length of 200/206)
        // Whether the answer names a file to send. HEAD gets the same status and headers as GET
        // but no file; a GET of the empty file does name one, with length 0.
        bool body;
    } rows[] = {
        {"GET", clip, std::nullopt, 0, 200, nullptr, 0, 10, true},
        {"HEAD", clip, std::nullopt, 0, 200, nullptr, 0, 10, false},
        {"GET", clip, "bytes=2-5", 0, 206, "bytes 2-5/10", 2, 4, true},
        {"GET", clip, "bytes=7-", 0, 206, "bytes 7-9/10", 7, 3, true},
        {"GET", clip, "bytes=-3", 0, 206, "bytes 7-9/10", 7, 3, true},
        {"GET", clip, "bytes=4-400", 0, 206, "bytes 4-9/10", 4, 6, true},
        {"GET", clip, "bytes=0-", 0, 206, "bytes 0-9/10", 0, 10, true},
        {"GET", clip, "bytes=10-", 0, 416, "bytes */10", 0, 0, false},
        {"GET", clip, "bytes=0-1,5-6", 0, 200, nullptr, 0, 10, true},  // several ranges: the whole file
        {"GET", clip, "garbage", 0, 200, nullptr, 0, 10, true},
        // With a slice limit, a longer range is answered with its first slice.
        {"GET", clip, "bytes=0-", 4, 206, "bytes 0-3/10", 0, 4, true},
        {"GET", clip, "bytes=1-8", 4, 206, "bytes 1-4/10", 1, 4, true},
        {"GET", clip, "bytes=6-", 4, 206, "bytes 6-9/10", 6, 4, true},
        {"GET", clip, "bytes=7-", 4, 206, "bytes 7-9/10", 7, 3, true},
        {"GET", clip, "bytes=-3", 4, 206, "bytes 7-9/10", 7, 3, true},
        {"HEAD", clip, "bytes=0-", 4, 206, "bytes 0-3/10", 0, 4, false},
        {"GET", clip, std::nullopt, 4, 200, nullptr, 0, 10, true},  // no Range header: the whole file
        {"GET", clip, "bytes=10-", 4, 416, "bytes */10", 0, 0, false},
        {"GET", empty, std::nullopt, 0, 200, nullptr, 0, 0, true},
        {"GET", empty, "bytes=0-", 0, 416, "bytes */0", 0, 0, false},
        // Refusals.
        {"GET", std::nullopt, std::nullopt, 0, 403, nullptr, 0, 0, false},  // a path that could not be decoded
        {"GET", outside, std::nullopt, 0, 403, nullptr, 0, 0, false},
        {"GET", lib + "/../secret.txt", "bytes=0-", 0, 403, nullptr, 0, 0, false},
        {"GET", "lib/clip.mp4", std::nullopt, 0, 403, nullptr, 0, 0, false},  // not absolute
        {"GET", lib + "/missing.mp4", std::nullopt, 0, 404, nullptr, 0, 0, false},
        {"GET", lib + "/sub", std::nullopt, 0, 404, nullptr, 0, 0, false},  // a folder is no file
        {"POST", clip, std::nullopt, 0, 405, nullptr, 0, 0, false},
        {"DELETE", clip, std::nullopt, 0, 405, nullptr, 0, 0, false},
        {"OPTIONS", std::nullopt, std::nullopt, 0, 204, nullptr, 0, 0, false},  // the preflight
    };
    for (const auto& r : rows) {
        const std::string label = std::string(r.method) + " " + r.path.value_or("(undecodable)") + " " +
                                  r.range.value_or("(no range)") + " slice " + std::to_string(r.slice);
        MediaRequest request{r.method, r.path, std::nullopt};
        // Set only when the row has a range, since its presence decides between 206 and 200:
        // "bytes=0-" covers the same ten bytes as no range at all, yet is a partial answer.
        if (r.range) request.range = *r.range;
        const MediaAnswer a = answer_media_request(request, scope, &size_on_disk, MediaSlice{r.slice});
        EXPECT_EQ(a.status, r.status) << label;
        // Checked on every row, so refusals and the preflight must carry these two headers as
        // well.
        EXPECT_EQ(header(a, "Access-Control-Allow-Origin"), "*") << label;
        EXPECT_EQ(header(a, "Cache-Control"), "no-store") << label;
        // Comparing optionals also catches a Content-Range sent where none belongs, as on a 200. A
        // 416 does carry one, giving only the file's size.
        EXPECT_EQ(header(a, "Content-Range"), r.content_range ? std::optional<std::string>(r.content_range) : std::nullopt)
            << label;
        if (r.status == 200 || r.status == 206) {
            // The length of the span, not of the file: "bytes=2-5" gives 5 - 2 + 1 = 4. HEAD rows
            // are held to the same number although nothing is sent.
            EXPECT_EQ(header(a, "Content-Length"), std::to_string(r.length)) << label;
            EXPECT_EQ(header(a, "Accept-Ranges"), "bytes") << label;
            EXPECT_EQ(header(a, "Content-Type"), r.path == empty ? "image/jpeg" : "video/mp4") << label;
        } else {
            EXPECT_EQ(header(a, "Content-Type"), "text/plain") << label;
        }
        EXPECT_EQ(!a.file.empty(), r.body) << label;
        if (r.body) {
            // Sizes are compared instead of path text, so the answer may spell the path
            // differently; 10 and 0 bytes are enough to tell the two files apart.
            EXPECT_EQ(size_on_disk(a.file), size_on_disk(*r.path)) << label << ": the file itself";
            EXPECT_EQ(a.start, r.start) << label;
            EXPECT_EQ(a.length, r.length) << label;
        }
        if (r.status == 204) {
            EXPECT_EQ(header(a, "Access-Control-Allow-Methods"), "GET, HEAD");
            EXPECT_EQ(header(a, "Access-Control-Allow-Headers"), "Range");
        }
    }
    EXPECT_STREQ(media_reason_phrase(206), "Partial Content");
    EXPECT_STREQ(media_reason_phrase(416), "Range Not Satisfiable");
}

TEST(ByteRanges, AnswersEveryRangeForm) {
    using K = ByteRange::Kind;
    struct Row {
        // nullopt is a request without the header and "" is one with an empty header; both mean
        // the whole file.
        std::optional<std::string> header;
        std::uint64_t size;
        K kind;
        // For Unsatisfiable rows these are placeholders that the loop does not check.
        std::uint64_t start, length;
    } rows[] = {
        {std::nullopt, 1000, K::Full, 0, 1000},
        {"bytes=0-99", 1000, K::Partial, 0, 100},
        {"bytes=100-199", 1000, K::Partial, 100, 100},
        {"bytes=990-", 1000, K::Partial, 990, 10},
        {"bytes=0-", 1000, K::Partial, 0, 1000},
        {"bytes=-50", 1000, K::Partial, 950, 50},
        {"bytes=-5000", 1000, K::Partial, 0, 1000},  // a suffix longer than the file: all of it
        {"bytes=500-99999", 1000, K::Partial, 500, 500},
        {"bytes=999-999", 1000, K::Partial, 999, 1},
        {"bytes=1000-", 1000, K::Unsatisfiable, 0, 0},  // start at the end
        {"bytes=999999999-", 1000, K::Unsatisfiable, 0, 0},
        {"bytes=99999999999999999999999-", 1000, K::Unsatisfiable, 0, 0},
        {"bytes=0-99999999999999999999999", 1000, K::Partial, 0, 1000},
        {"bytes=-0", 1000, K::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
        {"bytes=-1", 0, K::Unsatisfiable, 0, 0},
        {"bytes=5-2", 1000, K::Full, 0, 1000},  // malformed: ignored
        {"bytes=0-1,5-6", 1000, K::Full, 0, 1000},  // several ranges: the whole file
        {"bytes=0-500,100-600", 1000, K::Full, 0, 1000},
        {"items=0-5", 1000, K::Full, 0, 1000},
        {"bytes=", 1000, K::Full, 0, 1000},
        {"bytes=-", 1000, K::Full, 0, 1000},
        {"bytes=a-b", 1000, K::Full, 0, 1000},
        {"bytes=+5-6", 1000, K::Full, 0, 1000},
        {"bytes= 10 - 19 ", 1000, K::Partial, 10, 10},
        {"", 1000, K::Full, 0, 1000},
    };
    for (const auto& r : rows) {
        // The view borrows the row's string, which outlives the call.
        auto h = r.header ? std::optional<std::string_view>(*r.header) : std::nullopt;
        // "bytes=-50" of 1000 bytes starts at 1000 - 50 = 950, and "bytes=500-99999" is clipped to
        // end at 999, leaving 500 bytes. The 23-digit numbers do not fit in 64 bits: as a start
        // such a number is past the end, as an end it is clipped like any other.
        ByteRange got = parse_byte_range(h, r.size);
        std::string label = r.header.value_or("(none)") + " size " + std::to_string(r.size);
        EXPECT_EQ(got.kind, r.kind) << label;
        // Full rows are checked too: they must report start 0 and the whole size, so ignored
        // headers leave a usable span.
        if (got.kind != K::Unsatisfiable) {
            EXPECT_EQ(got.start, r.start) << label;
            EXPECT_EQ(got.length, r.length) << label;
        }
    }
}
