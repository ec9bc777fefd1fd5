// The loopback media server, spoken to over real HTTP on 127.0.0.1.
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <httplib.h>

#include "gtk/media_server.hpp"
#include "temp_tree.hpp"

using namespace tarsk_shell;
namespace fs = std::filesystem;

namespace {

// Works byte by byte, so a UTF-8 letter becomes one escape per byte: é turns into %C3%A9. The
// slash is escaped too, which makes a whole absolute path one URL segment.
std::string encode_component(const std::string& s) {  // as the page's encodeURIComponent
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps bytes above 0x7F from turning negative, which isalnum and the shift
    // into kHex both rely on.
    for (unsigned char c : s) {
        if (std::isalnum(c) || std::strchr("-_.!~*'()", c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Gives each test a new folder tree, a scope with nothing allowed yet and a running server. Tests
// allow lib themselves; lib-evil and secret.txt lie beside it and must stay unreachable.
class MediaServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root / "lib/Raw");
        // Shares the leading characters of lib, so a check that compared plain string prefixes
        // would wrongly let it through.
        fs::create_directories(root / "lib-evil");
        // The fixed seed gives the same bytes on each run, and random content makes a body sent
        // from a wrong offset show up as a mismatch.
        std::mt19937 rng(7);
        big.resize(1'000'003);
        for (auto& c : big) c = static_cast<char>(rng());
        // The temporary stream is destroyed at the end of the statement, so the file is flushed
        // and closed before the server can read it.
        std::ofstream(root / "lib/Raw/comp.mp4", std::ios::binary).write(big.data(), static_cast<long>(big.size()));
        // On the wire this name is 100%2541%20%C3%A9.mp4. Decoding it twice would look for "100A
        // é.mp4", which does not exist.
        std::ofstream(root / "lib/100%41 é.mp4") << "name";
        std::ofstream(root / "lib/empty.jpg");
        std::ofstream(root / "lib-evil/x.mp4") << "evil";
        std::ofstream(root / "secret.txt") << "secret";
        fs::create_symlink(root / "secret.txt", root / "lib/link.mp4");

        // The server gets this same object as a pointer to const, while the fixture keeps the
        // mutable handle. That is how a folder allowed later reaches a server that is already
        // running.
        scope = std::make_shared<AssetScope>();
        server = std::make_unique<MediaServer>(scope);
        // Must come before the client is made: port() is 0 until start() has bound one.
        ASSERT_TRUE(server->start());
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        // The paths are already encoded, and some are broken on purpose. Encoding them again in
        // the client would change what the tests send.
        client->set_url_encode(false);
        client->set_read_timeout(10, 0);
    }
    void TearDown() override {
        // Stops the server while the scope and the files still exist; the tree is removed only
        // when the members are destroyed.
        server.reset();
    }
    std::string url_of(const fs::path& file) const {
        return "/" + server->token() + "/" + encode_component(file.string());
    }
    httplib::Result get(const std::string& path, httplib::Headers headers = {}) { return client->Get(path.c_str(), headers); }

    tarsk_test::TempTree tree_;
    // Initialised from tree_, so it has to stay declared after it.
    fs::path root = tree_.root();
    std::string big;
    std::shared_ptr<AssetScope> scope;
    std::unique_ptr<MediaServer> server;
    std::unique_ptr<httplib::Client> client;
};

}  // namespace

TEST_F(MediaServerTest, RefusesUntilTheFolderIsAllowedThenServesIt) {
    EXPECT_TRUE(server->base_url().starts_with("http://127.0.0.1:" + std::to_string(server->port()) + "/"));
    EXPECT_EQ(server->token().size(), 32u);
    auto before = get(url_of(root / "lib/Raw/comp.mp4"));
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 403);
    // Refusals carry the CORS header as well, otherwise the page could not read the status.
    EXPECT_EQ(before->get_header_value("Access-Control-Allow-Origin"), "*");

    // Allowed after the server has started and has already refused this file once, so the refusal
    // must not stick.
    ASSERT_TRUE(scope->allow_directory((root / "lib").string()));
    auto after = get(url_of(root / "lib/Raw/comp.mp4"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(after->body, big) << "the whole file, streamed in pieces";
    EXPECT_EQ(after->get_header_value("Content-Type"), "video/mp4");
    EXPECT_EQ(after->get_header_value("Accept-Ranges"), "bytes");
}

TEST_F(MediaServerTest, AnswersRangesTheWayVideoElementsAskForThem) {
    ASSERT_TRUE(scope->allow_directory((root / "lib").string()));
    const std::string path = url_of(root / "lib/Raw/comp.mp4");
    const std::string total = std::to_string(big.size());
    // The answers themselves are media_answer_test's table; here: that libsoup carries them, the
    // body streamed in pieces from the asked offset.
    struct Row {
        const char* range;
        int status;
        std::string content_range;
        // The slice of big expected as the body. For "bytes=-10" that is 1000003 - 10 = 999993 up
        // to the last byte, 1000002.
        std::size_t start, length;
    } rows[] = {
        {"bytes=500000-", 206, "bytes 500000-1000002/" + total, 500000, big.size() - 500000},
        {"bytes=-10", 206, "bytes 999993-1000002/" + total, big.size() - 10, 10},
        {"bytes=1000003-", 416, "bytes */" + total, 0, 0},
    };
    for (const auto& r : rows) {
        auto res = get(path, {{"Range", r.range}});
        ASSERT_TRUE(res) << r.range;
        EXPECT_EQ(res->status, r.status) << r.range;
        EXPECT_EQ(res->get_header_value("Content-Range"), r.content_range) << r.range;
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*") << r.range;
        // An unsatisfiable range has no slice of the file to compare with.
        if (r.status != 416) {
            EXPECT_EQ(res->body, big.substr(r.start, r.length)) << r.range;
        }
    }
    // The preflight of a cross-origin request with a Range header.
    auto pre = client->Options(path.c_str(), {{"Origin", "app://localhost"}, {"Access-Control-Request-Method", "GET"},
                                              {"Access-Control-Request-Headers", "range"}});
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status / 100, 2);
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_NE(pre->get_header_value("Access-Control-Allow-Headers").find("Range"), std::string::npos);
    // A HEAD answers the length without a body.
    auto head = client->Head(path.c_str());
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), total);
}

TEST_F(MediaServerTest, RefusesEverythingOutsideTheScopeWhateverTheSpelling) {
    ASSERT_TRUE(scope->allow_directory((root / "lib").string()));
    // Lets rows join raw and encoded pieces after a valid token, so those rows test the path rules
    // and not the token check.
    const std::string token = "/" + server->token() + "/";
    const std::string lib = (root / "lib").string();
    struct Row {
        std::string path;
        int status;
    } rows[] = {
        {url_of(root / "lib/100%41 é.mp4"), 200},  // a literal %41 in a name: decoded once only
        {url_of(root / "lib/empty.jpg"), 200},
        {url_of(root / "lib/missing.mp4"), 404},
        {url_of(root / "lib/Raw"), 404},
        {url_of(root / "secret.txt"), 403},
        {url_of(root / "lib-evil/x.mp4"), 403},
        {url_of(root / "lib/link.mp4"), 403},                                  // symbolic link out
        // Encoded dot-segments, encoded NULs and broken escapes (libsoup's own refusals).
        {token + encode_component(lib + "/../secret.txt"), 403},
        {token + encode_component(lib) + "%2F..%2F..%2F..%2Fetc%2Fpasswd", 403},
        {token + encode_component(lib) + "/../secret.txt", 403},              // plain ..
        {token + "%2Fetc%2Fpasswd", 403},
        {token + "etc%2Fpasswd", 403},                                         // not absolute
        {token + encode_component(lib + "/empty.jpg") + "%00", 403},
        {token + "%zz", 400},  // not even a URI: refused while the request line is read
        {"/" + std::string(32, '0') + "/" + encode_component(lib + "/empty.jpg"), 404},  // wrong token
        {"/" + server->token(), 404},
        {"/", 404},
    };
    for (const auto& r : rows) {
        auto res = get(r.path);
        ASSERT_TRUE(res) << r.path;
        EXPECT_EQ(res->status, r.status) << r.path;
        // The 400 comes before the request reaches the code that adds the CORS headers, so the
        // header is not expected there.
        if (r.status != 400) {
            EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*") << r.path;
        }
        // The body of secret.txt is the word itself, so this catches a leak even if the status
        // looks right.
        EXPECT_EQ(res->body.find("secret"), std::string::npos) << r.path;
    }
    // A request naming another host (DNS rebinding) is refused.
    auto rebound = get(url_of(root / "lib/empty.jpg"), {{"Host", "evil.example:" + std::to_string(server->port())}});
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403);
    // Other methods are not served.
    auto post = client->Post(url_of(root / "lib/empty.jpg").c_str(), "x", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
}

TEST_F(MediaServerTest, ManyConcurrentClientsAllGetTheirBytes) {
    ASSERT_TRUE(scope->allow_directory((root / "lib").string()));
    const std::string path = url_of(root / "lib/Raw/comp.mp4");
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i) {
        // i is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and outlives them through the joins below.
        threads.emplace_back([&, i] {
            // A client per thread gives separate connections, so the requests can really overlap.
            httplib::Client c("127.0.0.1", server->port());
            c.set_url_encode(false);
            for (int j = 0; j < 5; ++j) {
                // Gives 40 different offsets, from 0 to 700004. Offset 0 still sends a Range
                // header, so it too must be answered with 206 and not 200.
                std::size_t start = static_cast<std::size_t>(i * 100000 + j);
                auto res = c.Get(path.c_str(), {{"Range", "bytes=" + std::to_string(start) + "-"}});
                // The threads only count successes; the single expectation runs on the test's
                // thread after the joins.
                if (res && res->status == 206 && res->body == big.substr(start)) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 40);
}
