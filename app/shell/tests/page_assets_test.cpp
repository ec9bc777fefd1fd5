// The embedded page: the table the build makes, the lookup by key, and the path algorithm.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "page_assets.hpp"
#include "temp_tree.hpp"

namespace tarsk_shell {
// Tests the embedded page through two tables: one generated from the fixture folder, whose files
// on disk give the expected bytes, and the one built into this executable. find_asset looks up an
// exact key and returns the decoded bytes, while serve_page_path first turns a request path into a
// key and falls back to the document. The tests move from storage to exact lookup to request
// paths, and end with the executable's own page, for which only decoded sizes are compared.
const EmbeddedAssetTable& test_page_assets();  // generated from tests/fixture_page
}

using namespace tarsk_shell;
namespace fs = std::filesystem;

namespace {

const fs::path kFixture = fs::path(TARSK_SOURCE_DIR) / "app/shell/tests/fixture_page";

// Binary mode keeps line endings as they are, since the result is compared byte for byte.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Built from iterators, so zero bytes inside a file do not cut the text short.
std::string text(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

}  // namespace

TEST(EmbeddedAssets, EveryFileOfTheFolderIsStoredAndDecodesToItsBytes) {
    const auto& table = test_page_assets();
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(kFixture)) {
        if (!e.is_regular_file()) continue;
        ++files;
        // Keys start with a slash and use forward slashes on every platform: the file style.css in
        // assets becomes "/assets/style.css".
        std::string key = "/" + fs::relative(e.path(), kFixture).generic_string();
        auto bytes = find_asset(table, key);
        ASSERT_TRUE(bytes.has_value()) << key;
        EXPECT_EQ(text(*bytes), read_file(e.path())) << key;
    }
    // The loop showed that each file has an entry; equal counts then show that the table holds
    // nothing else.
    EXPECT_EQ(table.entries.size(), files);
    // Each entry is one Brotli stream, even the empty file (which grows to a byte or so).
    for (const auto& e : table.entries) EXPECT_FALSE(e.data.empty()) << e.key;
    std::size_t original = 0;
    for (const auto& e : table.entries) original += e.original_size;
    EXPECT_EQ(table.original_bytes(), original);
}

TEST(EmbeddedAssets, LookupIsExactAndEachCallGivesANewBuffer) {
    const auto& table = test_page_assets();
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
        const auto& key = table.entries[i].key;
        // Each key must lead back to its own position, so a key stored twice would fail here for
        // one of its entries.
        EXPECT_EQ(table.index_of(key.data(), key.size()), static_cast<int>(i)) << key;
    }
    // Near misses in case, slashes, extension and trailing characters. "/weirdA.txt" is what the
    // stored key "/weird%41.txt" would become if decoded, so the lookup must not decode.
    for (const char* miss : {"", "/", "index.html", "/INDEX.HTML", "/index.htm", "/index.html ", "/index.html\n",
                             "/upper.html", "/assets/", "/assets/app-ab12.js", "//index.html", "/weirdA.txt"}) {
        EXPECT_FALSE(find_asset(table, miss).has_value()) << miss;
    }
    auto a = find_asset(table, "/index.html");
    auto b = find_asset(table, "/index.html");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // Both results are alive here, so different addresses prove separate buffers; changing one
    // cannot affect the other.
    EXPECT_NE(a->data(), b->data());
    EXPECT_FALSE(find_asset(EmbeddedAssetTable{}, "/index.html").has_value());
}

TEST(EmbeddedAssets, ServesRequestPathsByTheLookupRules) {
    // The expected key shows which rule applied: "/about" gains ".html", "/docs" gains
    // "/index.html", and a path that matches no file gets the document. The type follows the key
    // found, so "/favicon.ico" is answered as text/html.
    struct Row {
        const char* path;
        const char* key;
        const char* type;
    } rows[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index.html/", "/index.html", "text/html"},
        {"/about", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        {"/favicon.ico", "/index.html", "text/html"},        // no file: the document
        {"/assets/missing.js", "/index.html", "text/html"},  // likewise
        {"/assets/app-Ab12.js", "/assets/app-Ab12.js", "text/javascript"},
        {"/assets/style.css", "/assets/style.css", "text/css"},
        {"/fonts/face.woff2", "/fonts/face.woff2", "application/font-woff"},
        {"/fonts/face.woff", "/fonts/face.woff", "application/font-woff"},
        {"/logo.svg", "/logo.svg", "image/svg+xml"},
        {"/Upper.html", "/Upper.html", "text/html"},
        {"/upper.html", "/index.html", "text/html"},  // case is not folded
        {"/Upper", "/Upper.html", "text/html"},
        {"/a%20b.txt", "/a b.txt", "text/plain"},
        {"/assets%2Fstyle.css", "/assets/style.css", "text/css"},  // an encoded path finds the same file
        {"/%61bout.html", "/about.html", "text/html"},
        {"/weird%2541.txt", "/weird%41.txt", "text/plain"},  // decoded exactly once
        {"/weird%41.txt", "/index.html", "text/html"},       // "/weirdA.txt" does not exist
        {"/%C3%BC.svg", "/\xC3\xBC.svg", "image/svg+xml"},
        {"/%zz", "/index.html", "text/html"},  // malformed escapes name no file
        {"/%", "/index.html", "text/html"},
        {"/%4", "/index.html", "text/html"},
        {"/%00index.html", "/index.html", "text/html"},
        {"/../index.html", "/index.html", "text/html"},
        {"/empty.txt", "/empty.txt", "text/plain"},
    };
    const auto& table = test_page_assets();
    for (const auto& r : rows) {
        auto file = serve_page_path(table, r.path);
        // A miss must still produce a file, because the fixture has a document to fall back to.
        ASSERT_TRUE(file.has_value()) << r.path;
        EXPECT_EQ(file->key, r.key) << r.path;
        EXPECT_EQ(file->content_type, r.type) << r.path;
        // The key's leading slash is dropped because joining an absolute path would replace
        // kFixture instead of extending it. u8path is needed for the key with a non-ASCII letter.
        EXPECT_EQ(text(file->bytes), read_file(kFixture / tarsk_test::u8path(std::string(r.key).substr(1)))) << r.path;
    }
    // Without the document, a miss finds nothing.
    EXPECT_FALSE(serve_page_path(EmbeddedAssetTable{}, "/x").has_value());
}

TEST(EmbeddedAssets, ThisExecutablesPageHasItsDocumentAndEveryEntryDecodes) {
    const auto& table = embedded_page_assets();
    // Every fallback ends at this key, so a page without it could not answer unknown paths.
    ASSERT_TRUE(find_asset(table, "/index.html").has_value());
    for (const auto& e : table.entries) {
        auto bytes = find_asset(table, e.key);
        ASSERT_TRUE(bytes) << e.key;
        // The size recorded in the table must match what decoding really yields, as the total
        // printed below is built from such sizes.
        EXPECT_EQ(bytes->size(), e.original_size);
    }
    std::printf("embedded page: %zu files, %zu bytes stored for %zu bytes\n", table.entries.size(),
                table.stored_bytes(), table.original_bytes());
}
