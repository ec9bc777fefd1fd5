// The folders from which the page may load local files, and byte ranges.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "asset_scope.hpp"
#include "temp_tree.hpp"

using namespace tarsk_shell;
namespace fs = std::filesystem;

namespace {

class ScopeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root / "data/sub");
        fs::create_directories(root / "data-evil");
        write(root / "data/a.mp4");
        write(root / "data/sub/b.mp4");
        write(root / "data/100%41.mp4");
        write(root / "data-evil/x.mp4");
        write(root / "outside.txt");
#ifndef _WIN32  // mingw's std::filesystem cannot make symbolic links
        fs::create_symlink(root / "outside.txt", root / "data/link-out.mp4");
        fs::create_symlink(root / "data-evil", root / "data/dir-out");
        fs::create_symlink(root / "data/a.mp4", root / "data/link-in.mp4");
        fs::create_symlink(root / "data", root / "alias");
#endif
    }
    static void write(const fs::path& p) { std::ofstream(p) << "x"; }
    std::string p(const std::string& rel) const { return (root / rel).string(); }

    tarsk_test::TempTree tree_;
    fs::path root = tree_.root();
};

// A path as written and its normalized form (nullptr: refused).
struct NormalizeRow {
    const char* in;
    const char* out;
};

template <std::size_t N>
void expect_normalized(const NormalizeRow (&rows)[N]) {
    for (const auto& r : rows) {
        auto n = normalize_absolute(r.in);
        if (r.out) {
            EXPECT_EQ(n, std::string(r.out)) << r.in;
        } else {
            EXPECT_FALSE(n) << r.in;
        }
    }
}

}  // namespace

#ifdef _WIN32
TEST(Scope, NormalizesWindowsDrivePathsLexically) {
    const NormalizeRow rows[] = {{"C:\\", "C:/"},          {"c:/a/b", "C:/a/b"},   {"C:\\a\\\\b\\", "C:/a/b"},
                {"C:/a/./b", "C:/a/b"},   {"C:\\a\\b\\..\\c", "C:/a/c"}, {"C:/..", nullptr},
                {"/a/b", nullptr},        {"C:a", nullptr},       {"\\\\server\\share\\x", nullptr},
                {"\\\\?\\C:\\x", nullptr}, {"C:/a/b:stream", nullptr}, {"", nullptr}};
    expect_normalized(rows);
    EXPECT_TRUE(path_within("C:/", "C:/anything"));
    EXPECT_TRUE(path_within("C:/data", "C:/data/x"));
    EXPECT_FALSE(path_within("C:/data", "C:/data-evil/x"));
    EXPECT_FALSE(path_within("C:/", "D:/x"));
}
#else
TEST(Scope, NormalizesAbsolutePathsLexically) {
    const NormalizeRow rows[] = {{"/", "/"},       {"/a/b", "/a/b"},         {"/a//b/", "/a/b"}, {"/a/./b", "/a/b"},
                {"/a/b/../c", "/a/c"}, {"/a/..", "/"},      {"/..", nullptr},   {"/a/../../b", nullptr},
                {"a/b", nullptr},  {"", nullptr},           {"./a", nullptr}};
    expect_normalized(rows);
    EXPECT_FALSE(normalize_absolute(std::string_view("/a\0b", 4)));
    EXPECT_TRUE(path_within("/data", "/data"));
    EXPECT_TRUE(path_within("/data", "/data/x"));
    EXPECT_FALSE(path_within("/data", "/data-evil/x"));
    EXPECT_FALSE(path_within("/data", "/dat"));
    EXPECT_TRUE(path_within("/", "/anything"));
}
#endif

TEST_F(ScopeFixture, NothingIsServedBeforeAFolderIsAllowed) {
    AssetScope scope;
    EXPECT_EQ(scope.check(p("data/a.mp4")).verdict, AssetScope::Verdict::Forbidden);
    EXPECT_EQ(scope.check(p("data/missing.mp4")).verdict, AssetScope::Verdict::Forbidden);
    EXPECT_FALSE(scope.allow_directory(p("data")));
    EXPECT_EQ(scope.check(p("data/a.mp4")).verdict, AssetScope::Verdict::Allowed);
}

TEST_F(ScopeFixture, AllowsTheFolderAndEverythingBelowItOnly) {
    using V = AssetScope::Verdict;
    AssetScope scope;
    ASSERT_FALSE(scope.allow_directory(p("data")));
    struct Row {
        std::string path;
        V verdict;
    } rows[] = {
        {p("data/a.mp4"), V::Allowed},
        {p("data/sub/b.mp4"), V::Allowed},
        {p("data/./sub//b.mp4"), V::Allowed},
        {p("data/sub/../a.mp4"), V::Allowed},
        {p("data/100%41.mp4"), V::Allowed},
#ifndef _WIN32
        {p("data/link-in.mp4"), V::Allowed},       // a link that stays inside
        {p("alias/a.mp4"), V::Forbidden},          // another name for the folder is not the folder
#endif
        {p("data/missing.mp4"), V::NotFound},
        {p("data/a.mp4/x"), V::NotFound},
        {p("data/sub"), V::NotFound},              // folders are not served
        {p("data"), V::NotFound},
        {p("data/../outside.txt"), V::Forbidden},
        {p("data/../data-evil/x.mp4"), V::Forbidden},
        {p("data-evil/x.mp4"), V::Forbidden},      // shares the prefix, is not below
#ifndef _WIN32
        {p("data/link-out.mp4"), V::Forbidden},    // a symbolic link out of the folder
        {p("data/dir-out/x.mp4"), V::Forbidden},   // through a linked folder
#endif
        {p("outside.txt"), V::Forbidden},
        {p("missing-elsewhere"), V::Forbidden},    // existence outside is never revealed
        {"/etc/passwd", V::Forbidden},
        {p("data") + "/../../../../../../etc/passwd", V::Forbidden},
        {"data/a.mp4", V::Forbidden},
        {"", V::Forbidden},
        {std::string(p("data/a.mp4")) + std::string("\0x", 2), V::Forbidden},
    };
    for (const auto& r : rows) EXPECT_EQ(scope.check(r.path).verdict, r.verdict) << r.path;
#ifdef _WIN32
    // The resolved path is the file's final path, in the scope's written form.
    auto allowed = scope.check(p("data/sub/../a.mp4"));
    EXPECT_EQ(allowed.resolved, normalize_absolute(fs::canonical(root / "data/a.mp4").string()));
#else
    auto allowed = scope.check(p("data/link-in.mp4"));
    EXPECT_EQ(allowed.resolved, fs::canonical(root / "data/a.mp4").string());
#endif
}

TEST_F(ScopeFixture, AllowingIsCumulativeIdempotentAndChecksThePath) {
    AssetScope scope;
    EXPECT_FALSE(scope.allow_directory(p("data")));
    EXPECT_FALSE(scope.allow_directory(p("data/")));
    EXPECT_FALSE(scope.allow_directory(p("data")));
    EXPECT_EQ(scope.roots().size(), 1u);
    EXPECT_FALSE(scope.allow_directory(p("data-evil")));
    EXPECT_EQ(scope.check(p("data/a.mp4")).verdict, AssetScope::Verdict::Allowed);
    EXPECT_EQ(scope.check(p("data-evil/x.mp4")).verdict, AssetScope::Verdict::Allowed);
#ifndef _WIN32
    // Through a linked folder that is itself allowed, the real place counts.
    EXPECT_FALSE(scope.allow_directory(p("alias")));
    EXPECT_EQ(scope.check(p("alias/a.mp4")).verdict, AssetScope::Verdict::Allowed);
#endif
    // A folder that does not exist yet can be allowed; a relative or empty path cannot.
    EXPECT_FALSE(scope.allow_directory(p("later")));
    EXPECT_TRUE(scope.allow_directory("relative/dir"));
    EXPECT_TRUE(scope.allow_directory(""));
}

TEST(ByteRanges, AnswersEveryRangeForm) {
    using K = ByteRange::Kind;
    struct Row {
        std::optional<std::string> header;
        std::uint64_t size;
        K kind;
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
        auto h = r.header ? std::optional<std::string_view>(*r.header) : std::nullopt;
        ByteRange got = parse_byte_range(h, r.size);
        std::string label = r.header.value_or("(none)") + " size " + std::to_string(r.size);
        EXPECT_EQ(got.kind, r.kind) << label;
        if (got.kind != K::Unsatisfiable) {
            EXPECT_EQ(got.start, r.start) << label;
            EXPECT_EQ(got.length, r.length) << label;
        }
    }
}
