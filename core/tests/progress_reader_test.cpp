/*
 * Tests ProgressReader on real files: each successful read must report the running byte count, and
 * a set cancel flag must stop the next read. The helpers build a file of known size, wrap it in a
 * reader and collect the (done, total) pairs the reader passes to its callback. The tests then
 * compare those pairs, sent() and the returned errors. The flag and the list of pairs are shared
 * between test and reader, so a test can cancel or inspect while the reader is in use.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "progress_reader.hpp"
#include "temp_tree.hpp"

using namespace tessolvane_core;
using namespace tessolvane_core::upload;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    tarsk_test::TempTree tree;
    // Initialised from tree, so it must stay declared after it: members are built in declaration
    // order.
    fs::path path = tree.root();
    fs::path file(const std::string& name, std::size_t size) const {
        const fs::path p = path / name;
        // The stream closes when file() returns, so the bytes are flushed before a caller opens
        // the path.
        std::ofstream out(p, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 26));
        return p;
    }
};

struct Reports {
    std::shared_ptr<std::vector<std::pair<std::uint64_t, std::uint64_t>>> seen =
        std::make_shared<std::vector<std::pair<std::uint64_t, std::uint64_t>>>();
    UploadProgressFn fn() const {
        // The callback holds its own reference to the list, so the pairs collect in the same
        // vector the test reads through seen.
        auto s = seen;
        return std::make_shared<const std::function<void(std::uint64_t, std::uint64_t)>>(
            [s](std::uint64_t done, std::uint64_t total) { s->emplace_back(done, total); });
    }
};

ProgressReader make_reader(const fs::path& p, const Reports& r, CancelFlag cancel, std::uint64_t base,
                           std::uint64_t total) {
    auto f = ReadFile::open(p);
    // Not ASSERT_TRUE, which needs a function returning void.
    EXPECT_TRUE(f.ok());
    return ProgressReader(r.fn(), std::move(cancel), std::move(f.value()), base, total);
}

using Seen = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

}  // namespace

TEST(ProgressReader, ReportsEveryReadIncludingTheEnd) {
    TempDir dir;
    Reports r;
    auto reader = make_reader(dir.file("f", 2 * UPLOAD_READ_PIECE), r, CancelFlag{}, 100, 50000);
    char buf[UPLOAD_READ_PIECE];
    EXPECT_EQ(reader.read(buf).value(), UPLOAD_READ_PIECE);
    EXPECT_EQ(reader.read(buf).value(), UPLOAD_READ_PIECE);
    EXPECT_EQ(reader.read(buf).value(), 0u);
    // done is base plus the bytes read so far: 100 + 8192 = 8292, then 100 + 16384 = 16484. The
    // read that finds the end adds nothing but still reports.
    EXPECT_EQ(*r.seen, (Seen{{100 + 8192, 50000}, {100 + 16384, 50000}, {100 + 16384, 50000}}))
        << "a file that ends on a piece boundary reports the last piece, then the end with the same numbers";

    Reports empty;
    auto zero = make_reader(dir.file("empty", 0), empty, CancelFlag{}, 7, 9);
    EXPECT_EQ(zero.read(buf).value(), 0u);
    // An empty file still gives one report, with done equal to the base.
    EXPECT_EQ(*empty.seen, (Seen{{7, 9}}));
}

TEST(ProgressReader, CancelIsCheckedBeforeEveryRead) {
    TempDir dir;
    const auto p = dir.file("f", 3 * UPLOAD_READ_PIECE);
    char buf[UPLOAD_READ_PIECE];

    CancelFlag before;
    before.set(true);
    Reports r1;
    auto r = make_reader(p, r1, before, 0, 1);
    auto first = r.read(buf);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().text(), "upload cancelled");
    EXPECT_TRUE(first.error().is_cancelled());
    EXPECT_TRUE(r1.seen->empty());
    EXPECT_EQ(r.sent(), 0u);

    CancelFlag midway;
    Reports r2;
    auto m = make_reader(p, r2, midway, 0, 1);
    ASSERT_TRUE(m.read(buf).ok());
    // The reader was given its flag by value, so this reaches it only because copies of a
    // CancelFlag share one state.
    midway.set(true);
    EXPECT_FALSE(m.read(buf).ok());
    EXPECT_FALSE(m.read(buf).ok()) << "the cancellation is final";
    // The refused reads add no report. The total of 1 is passed on as given, even though done has
    // gone past it.
    EXPECT_EQ(*r2.seen, (Seen{{8192, 1}}));
}

TEST(ProgressReader, CompositeReadsStopAtTheSetFlag) {
    TempDir dir;
    // 48 whole pieces of 8192 bytes and 6784 more, so the last piece is a short one.
    const std::size_t size = 400000;
    const auto p = dir.file("f", size);
    // The flag is set from inside a report: the composite read must not read again.
    for (int which = 0; which < 3; ++which) {
        CancelFlag cancel;
        auto count = std::make_shared<int>(0);
        // For read_exact the flag must be set in the first report, as its larger requests could
        // finish the file in fewer reads.
        const int cancel_at = which == 2 ? 1 : 2;  // read_exact asks for the whole rest at once
        auto progress = std::make_shared<const std::function<void(std::uint64_t, std::uint64_t)>>(
            [count, cancel, cancel_at](std::uint64_t, std::uint64_t) {
                if (++*count == cancel_at) cancel.set(true);
            });
        ProgressReader reader(progress, cancel, std::move(ReadFile::open(p).value()), 0, 0);
        std::string why;
        if (which == 0) {
            std::vector<char> out;
            auto res = reader.read_to_end(out);
            ASSERT_FALSE(res.ok());
            why = res.error().text();
        } else if (which == 1) {
            std::string out;
            auto res = reader.read_to_string(out);
            ASSERT_FALSE(res.ok());
            why = res.error().text();
            EXPECT_TRUE(out.empty());
        } else {
            std::vector<char> out(size);
            auto res = reader.read_exact(out);
            ASSERT_FALSE(res.ok());
            why = res.error().text();
        }
        EXPECT_EQ(why, "upload cancelled") << which;
        // A higher count would mean the loop inside the composite call read again after the flag
        // was set.
        EXPECT_EQ(*count, cancel_at) << which;
        EXPECT_LT(reader.sent(), size) << which;
        if (which < 2) {
            // Two reports mean two reads of one piece each, 16384 bytes, so these two calls go
            // through the file piece by piece.
            EXPECT_EQ(reader.sent(), 2 * UPLOAD_READ_PIECE) << which;
        }
    }

    Reports r;
    auto whole = make_reader(p, r, CancelFlag{}, 0, 0);
    std::string text;
    ASSERT_TRUE(whole.read_to_string(text).ok());
    EXPECT_EQ(text.size(), size);
    EXPECT_EQ(r.seen->back().first, size);
}

TEST(ProgressReader, FileReadErrorIsReturnedUnchanged) {
#ifdef _WIN32
    GTEST_SKIP() << "a folder cannot be opened as a file on Windows; the open error is tested there";
#endif
    TempDir dir;
    Reports r;
    auto reader = make_reader(dir.path, r, CancelFlag{}, 0, 10);  // a folder opens but cannot be read
    char buf[16];
    auto res = reader.read(buf);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().code, EISDIR);
    EXPECT_EQ(res.error().text(), os_error_text(EISDIR));
    // A failed read neither reports nor counts towards sent().
    EXPECT_TRUE(r.seen->empty());
    EXPECT_EQ(reader.sent(), 0u);
}
