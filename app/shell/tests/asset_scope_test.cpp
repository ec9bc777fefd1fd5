// The folders from which the page may load local files.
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

}  // namespace

// The pure rules of both platforms, whichever platform runs the test.
TEST(Scope, NormalizesAbsolutePathsLexicallyInBothStyles) {
    constexpr auto P = PathStyle::Posix, W = PathStyle::Windows;
    struct Row {
        PathStyle style;
        std::string in;
        const char* out;  // nullptr: refused
    } rows[] = {
        {P, "/", "/"},
        {P, "/a/b", "/a/b"},
        {P, "/a//b/", "/a/b"},
        {P, "/a/./b", "/a/b"},
        {P, "/a/b/../c", "/a/c"},
        {P, "/a/..", "/"},
        {P, "/..", nullptr},
        {P, "/a/../../b", nullptr},
        {P, "a/b", nullptr},
        {P, "", nullptr},
        {P, "./a", nullptr},
        {P, "C:\\a", nullptr},
        {P, std::string("/a\0b", 4), nullptr},
        {W, "C:\\", "C:/"},
        {W, "c:/a/b", "C:/a/b"},
        {W, "C:\\a\\\\b\\", "C:/a/b"},
        {W, "C:/a/./b", "C:/a/b"},
        {W, "C:\\a\\b\\..\\c", "C:/a/c"},
        {W, "C:/..", nullptr},
        {W, "/a/b", nullptr},
        {W, "C:a", nullptr},  // drive-relative
        {W, "C:/a/b:stream", nullptr},
        {W, "", nullptr},
        {W, std::string("C:/a\0b", 6), nullptr},
        // Shares: the server and the share are the root; ".." never climbs out of it.
        {W, "\\\\server\\share\\x", "//server/share/x"},
        {W, "//Server/Share/a/../b", "//Server/Share/b"},
        {W, "\\\\server\\share", "//server/share/"},
        {W, "\\\\server\\share\\..", nullptr},
        {W, "\\\\server\\share\\..\\other\\x", nullptr},
        {W, "\\\\server", nullptr},
        {W, "\\\\server\\\\x", nullptr},
        {W, "\\\\?\\C:\\x", nullptr},  // device paths are no shares
        {W, "\\\\.\\C:\\x", nullptr},
        {W, "\\\\..\\share\\x", nullptr},
        {W, "\\\\server\\share\\a:b", nullptr},
    };
    for (const auto& r : rows) {
        auto n = normalize_absolute(r.style, r.in);
        std::string label = (r.style == P ? "posix " : "windows ") + r.in;
        if (r.out) {
            EXPECT_EQ(n, std::string(r.out)) << label;
        } else {
            EXPECT_FALSE(n) << label;
        }
    }
    EXPECT_EQ(normalize_absolute(native_path_style(), "/a/../b"), normalize_absolute("/a/../b"));
}

TEST(Scope, WithinComparesByPartsAndOnWindowsWithoutLetterCase) {
    constexpr auto P = PathStyle::Posix, W = PathStyle::Windows;
    struct Row {
        PathStyle style;
        const char* root;
        const char* path;
        bool within;
    } rows[] = {
        {P, "/data", "/data", true},
        {P, "/data", "/data/x", true},
        {P, "/data", "/data-evil/x", false},
        {P, "/data", "/dat", false},
        {P, "/", "/anything", true},
        {P, "/Data", "/data/x", false},  // Linux names have letter case
        {W, "C:/", "C:/anything", true},
        {W, "C:/data", "C:/data/x", true},
        {W, "C:/data", "C:/data-evil/x", false},
        {W, "C:/", "D:/x", false},
        {W, "C:/Users/Ana/Takes", "C:/users/ana/takes/clip.mp4", true},
        {W, "C:/users/ana/takes", "C:/Users/Ana/Takes", true},
        {W, "C:/Users/Ana/Takes", "C:/Users/Ana/Takes2/clip.mp4", false},
        {W, "//server/share/Takes", "//SERVER/share/takes/a.mp4", true},
        {W, "//server/share/", "//server/share/a", true},
        {W, "//server/share/", "//server/share2/a", false},
        {W, "//server/share/Takes", "//other/share/Takes/a.mp4", false},
        {W, "Z:/Takes", "//server/share/Takes/a.mp4", false},  // a mapped drive is judged by its final path
    };
    for (const auto& r : rows) {
        EXPECT_EQ(path_within(r.style, r.root, r.path), r.within)
            << (r.style == P ? "posix " : "windows ") << r.root << " / " << r.path;
    }
}

// The step from a Windows final path (links, junctions and mapped drives resolved) to the form
// the scope compares.
TEST(Scope, FinalPathsOfWindowsInTheScopesForm) {
    struct Row {
        const char* final_path;
        const char* scope_form;  // nullptr: never served
    } rows[] = {
        {"\\\\?\\C:\\Users\\Ana\\Takes\\clip.mp4", "C:/Users/Ana/Takes/clip.mp4"},
        {"\\\\?\\c:\\Takes", "C:/Takes"},
        {"\\\\?\\C:\\", "C:/"},
        {"C:\\Takes\\clip.mp4", "C:/Takes/clip.mp4"},
        {"\\\\?\\UNC\\nas\\media\\Takes\\clip.mp4", "//nas/media/Takes/clip.mp4"},
        {"\\\\?\\UNC\\nas\\media", "//nas/media/"},
        {"\\\\?\\UNC\\nas", nullptr},
        {"\\\\?\\UNC\\nas\\media\\..\\other", nullptr},
        {"\\\\?\\Volume{0b7e1e5c-0000-0000-0000-100000000000}\\Takes\\clip.mp4", nullptr},  // no drive letter
        {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\x", nullptr},
        {"\\\\.\\C:\\x", nullptr},
        {"\\\\nas\\media\\x", nullptr},  // a share only in its \\?\UNC\ form
        {"\\\\?\\C:\\a\\b:stream", nullptr},
        {"UNC\\nas\\media\\x", nullptr},
        {"", nullptr},
    };
    for (const auto& r : rows) {
        auto got = scope_form_of_final_path(r.final_path);
        if (r.scope_form) {
            EXPECT_EQ(got, std::string(r.scope_form)) << r.final_path;
        } else {
            EXPECT_FALSE(got) << r.final_path;
        }
    }
}

TEST_F(ScopeFixture, NothingIsServedBeforeAFolderIsAllowed) {
    AssetScope scope;
    EXPECT_EQ(scope.check(p("data/a.mp4")).verdict, AssetScope::Verdict::Forbidden);
    EXPECT_EQ(scope.check(p("data/missing.mp4")).verdict, AssetScope::Verdict::Forbidden);
    EXPECT_TRUE(scope.allow_directory(p("data")));
    EXPECT_EQ(scope.check(p("data/a.mp4")).verdict, AssetScope::Verdict::Allowed);
}

TEST_F(ScopeFixture, AllowsTheFolderAndEverythingBelowItOnly) {
    using V = AssetScope::Verdict;
    AssetScope scope;
    ASSERT_TRUE(scope.allow_directory(p("data")));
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

// A requested name that is not UTF-8: Linux may hold such a name (here none exists); a Windows
// name never does, and the request is refused without being turned into another name.
TEST_F(ScopeFixture, NamesThatAreNotUtf8) {
    AssetScope scope;
    ASSERT_TRUE(scope.allow_directory(p("data")));
    const std::string odd = p("data") + "/\xff\xfe.mp4";
    const auto expected = native_path_style() == PathStyle::Windows ? AssetScope::Verdict::Forbidden
                                                                    : AssetScope::Verdict::NotFound;
    EXPECT_EQ(scope.check(odd).verdict, expected);
    EXPECT_EQ(scope.check(p("data") + "/a\xc3(.mp4").verdict, expected);
}

#ifdef _WIN32
// Windows names have no letter case: the allowed folder in another spelling is the same folder.
TEST_F(ScopeFixture, WindowsSpellingsInAnyLetterCase) {
    auto spelled = [](std::string s, int (*f)(int)) {
        for (auto& c : s) c = static_cast<char>(f(static_cast<unsigned char>(c)));
        return s;
    };
    AssetScope scope;
    ASSERT_TRUE(scope.allow_directory(spelled(p("data"), ::tolower)));
    EXPECT_EQ(scope.check(p("data/a.mp4")).verdict, AssetScope::Verdict::Allowed);
    EXPECT_EQ(scope.check(spelled(p("data/sub/b.mp4"), ::toupper)).verdict, AssetScope::Verdict::Allowed);
    EXPECT_EQ(scope.check(spelled(p("data-evil/x.mp4"), ::tolower)).verdict, AssetScope::Verdict::Forbidden);
    EXPECT_EQ(scope.check(spelled(p("outside.txt"), ::toupper)).verdict, AssetScope::Verdict::Forbidden);
}
#endif

TEST_F(ScopeFixture, AllowingIsCumulativeIdempotentAndChecksThePath) {
    AssetScope scope;
    EXPECT_TRUE(scope.allow_directory(p("data")));
    EXPECT_TRUE(scope.allow_directory(p("data/")));
    EXPECT_TRUE(scope.allow_directory(p("data")));
    EXPECT_EQ(scope.roots().size(), 1u);
    EXPECT_TRUE(scope.allow_directory(p("data-evil")));
    EXPECT_EQ(scope.check(p("data/a.mp4")).verdict, AssetScope::Verdict::Allowed);
    EXPECT_EQ(scope.check(p("data-evil/x.mp4")).verdict, AssetScope::Verdict::Allowed);
#ifndef _WIN32
    // Through a linked folder that is itself allowed, the real place counts.
    EXPECT_TRUE(scope.allow_directory(p("alias")));
    EXPECT_EQ(scope.check(p("alias/a.mp4")).verdict, AssetScope::Verdict::Allowed);
#endif
    // A folder that does not exist yet can be allowed; a relative or empty path cannot.
    EXPECT_TRUE(scope.allow_directory(p("later")));
    EXPECT_FALSE(scope.allow_directory("relative/dir"));
    EXPECT_FALSE(scope.allow_directory(""));
}
