// The REST client against scripted servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "captured_log.hpp"
#include "cloud.hpp"
#include "config.hpp"
#include "local_http_server.hpp"
#include "temp_tree.hpp"

using namespace tessolvane_core;
using namespace tessolvane_core::cloud;
using testsupport::CapturedLog;
using testsupport::LocalHttpServer;
using testsupport::RawHttpServer;
namespace fs = std::filesystem;

namespace {

// The log target that the client's lines carry; messages(kTarget) picks out just those lines, so
// output from other parts does not disturb the exact comparisons.
constexpr const char* kTarget = "tessolvane_core::cloud";
constexpr const char* kApiKey = "test-api-key";

void point_at(const std::string& base) { config::set_active_config({base, "ref", "client", kApiKey}); }

HttpClient client(HttpClientSettings s = {}) { return std::move(HttpClient::create(s).value()); }

// Each entry of extra_headers must bring its own CRLF, since the blank line that ends the head
// follows directly. Content-Length is the true body size; cases that need a wrong one write the
// bytes by hand.
std::string raw_answer(const std::string& status_line, const std::string& body,
                       const std::string& extra_headers = "") {
    return "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

// The header lines of a raw request, without the request line.
std::vector<std::string> header_lines(const std::string& request) {
    std::vector<std::string> out;
    const auto head = request.substr(0, request.find("\r\n\r\n"));
    // Starts at the CRLF that ends the request line and steps from one CRLF to the next. For "PUT
    // /k HTTP/1.1", "Host: x", "Accept: y" pos is 15 and next is 24, so the first header starts at
    // 17 and is 24 - 15 - 2 = 7 characters long. The last header has no CRLF after it because head
    // was cut there; npos then ends the loop.
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
        const auto next = head.find("\r\n", pos + 2);
        out.push_back(head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2));
        pos = next;
    }
    return out;
}

// Joins the names in the order sent and with their spelling, so one comparison catches a missing,
// extra or reordered header.
std::string header_names(const std::string& request) {
    std::string names;
    for (const auto& line : header_lines(request)) names += line.substr(0, line.find(':')) + ";";
    return names;
}

struct TempDir {
    tarsk_test::TempTree tree;
    // Initialised from tree, so tree has to stay declared above it.
    fs::path path = tree.root();
    fs::path file(const std::string& name, std::size_t size) const {
        const fs::path p = path / name;
        std::ofstream out(p, std::ios::binary);
        std::string chunk(65536, '\0');
        // Byte i is i * 31 + 7 modulo 256, so 7, 38, 69 and so on. The pattern repeats after 256
        // bytes, and a shift by less than that changes the content and fails the comparison.
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 + 7);
        // The last write is shortened: 100000 bytes become 65536 and 34464. With size 0 the loop
        // is skipped, and the open stream has already created the empty file.
        for (std::size_t done = 0; done < size;) {
            const std::size_t n = std::min(chunk.size(), size - done);
            out.write(chunk.data(), static_cast<std::streamsize>(n));
            done += n;
        }
        return p;
    }
};

using Seen = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
struct Reports {
    // Shared with the callback, which keeps its own reference. That lets a test pass
    // Reports{}.fn() without holding the Reports object for as long as the callback is in use.
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    UploadProgressFn fn() const {
        auto s = seen;
        return std::make_shared<const std::function<void(std::uint64_t, std::uint64_t)>>(
            [s](std::uint64_t d, std::uint64_t t) { s->emplace_back(d, t); });
    }
};

class CloudTest : public ::testing::Test {
protected:
    // The configuration set by point_at outlives a test body, so the next test would otherwise
    // start with the address of a server that is gone.
    void TearDown() override { config::reset_active_config(); }
};

}  // namespace

TEST_F(CloudTest, WritesSendExactHeadersAndSortedCompactBodies) {
    RawHttpServer srv([](const std::string& req) {
        // An empty array means the PATCH matched no row, one element means the POST created one;
        // the two calls below must turn that into false and true.
        if (req.rfind("PATCH", 0) == 0) return raw_answer("200 OK", "[]");
        return raw_answer("201 Created", R"([{"id":1}])");
    });
    point_at(srv.base());
    CapturedLog log;
    auto c = client();

    const std::string take = "tkA", org = "o1", kind = "cam", file = "cam.mp4", ct = "video/mp4";
    auto created = insert_take_artifact(c, "tok123", {take, org, kind, file, ct, 10, 640, std::nullopt, 5});
    ASSERT_TRUE(created.ok()) << fmt_cloud_error(created.error());
    EXPECT_TRUE(created.value());
    auto wrote = set_r2_key(c, "tok123", "tkA", "cam", "takes/tkA/cam.mp4");
    ASSERT_TRUE(wrote.ok());
    // Not an error: the filter r2_key=is.null matched nothing, because a key is already set or the
    // row is missing.
    EXPECT_FALSE(wrote.value());

    const auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].substr(0, reqs[0].find("\r\n")), "POST /rest/v1/take_artifacts HTTP/1.1");
    EXPECT_EQ(header_names(reqs[0]), "Host;Accept;Authorization;apikey;Prefer;Content-Type;Content-Length;");
    const auto h0 = header_lines(reqs[0]);
    // Indexes follow the order checked just above: 0 is Host, 1 is Accept.
    EXPECT_EQ(h0[2], "Authorization: Bearer tok123");
    EXPECT_EQ(h0[3], std::string("apikey: ") + kApiKey);
    EXPECT_EQ(h0[4], "Prefer: return=representation,resolution=ignore-duplicates");
    EXPECT_EQ(h0[5], "Content-Type: application/json");
    // Keys are in alphabetical order without spaces, and the absent height is sent as null instead
    // of being left out.
    EXPECT_EQ(reqs[0].substr(reqs[0].find("\r\n\r\n") + 4),
              R"({"content_type":"video/mp4","duration_ms":5,"filename":"cam.mp4","height":null,"kind":"cam",)"
              R"("organization_id":"o1","size":10,"take_id":"tkA","width":640})");

    // The is.null condition makes the write conditional on the server's side, so an existing key
    // is not overwritten.
    EXPECT_EQ(reqs[1].substr(0, reqs[1].find("\r\n")),
              "PATCH /rest/v1/take_artifacts?take_id=eq.tkA&kind=eq.cam&r2_key=is.null HTTP/1.1");
    EXPECT_EQ(header_lines(reqs[1])[4], "Prefer: return=representation");
    EXPECT_EQ(reqs[1].substr(reqs[1].find("\r\n\r\n") + 4), R"({"r2_key":"takes/tkA/cam.mp4"})");

    const std::string base = srv.base();
    // The whole list is compared: two lines per request, with ids and counts but neither the token
    // nor the API key in them.
    EXPECT_EQ(log.messages(kTarget),
              (std::vector<std::string>{
                  "→ POST " + base + "/rest/v1/take_artifacts  (insert take_artifact, take=tkA, kind=cam)",
                  "← POST " + base + "/rest/v1/take_artifacts  HTTP 201 (row created)",
                  "→ PATCH " + base + "/rest/v1/take_artifacts?take_id=eq.tkA&kind=eq.cam&r2_key=is.null  (set r2_key, key=takes/tkA/cam.mp4)",
                  "← PATCH " + base + "/rest/v1/take_artifacts?take_id=eq.tkA&kind=eq.cam&r2_key=is.null  HTTP 200 (0 row(s) — no-op: already set, or no such row)",
              }));
}

TEST_F(CloudTest, ReadsDecodeAndLogTheirResults) {
    // What the handlers touch is declared before the server, so it outlives the server's threads.
    std::vector<std::string> seen;  // method, target, body
    // Needed because the handlers run on the server's threads.
    std::mutex m;
    LocalHttpServer srv;
    auto record = [&](const httplib::Request& req) {
        std::lock_guard lock(m);
        std::string target = req.path;
        // path lacks the query string, so the raw target is taken when there are parameters; that
        // shows the filters exactly as they were sent.
        if (!req.params.empty()) target = req.target;
        seen.push_back(req.method + " " + target + " " + req.body + " prefer=" + req.get_header_value("Prefer"));
    };
    srv.server().Post("/rest/v1/rpc/take_naming", [&](const httplib::Request& req, httplib::Response& res) {
        record(req);
        res.set_content(R"([{"take_id":"tkA","folder":"F","name_prefix":"P"}])", "application/json");
    });
    srv.server().Post("/functions/v1/take_artifacts_upload-presign",
                      [&](const httplib::Request& req, httplib::Response& res) {
                          record(req);
                          res.set_content(R"({"expiresAt":"t","urls":{"cam":{"uploadUrl":"http://x/u?s=1","key":"k","contentType":"video/mp4"}}})",
                                          "application/json");
                      });
    srv.server().Get("/rest/v1/take_artifacts", [&](const httplib::Request& req, httplib::Response& res) {
        record(req);
        // Two reads share this path. existing_artifact_kinds selects kind alone and uploaded_kinds
        // selects take_id,kind, so the parameter decides which rows to give. The repeated cam row
        // must collapse into one set entry.
        if (req.get_param_value("select") == "kind") {
            res.set_content(R"([{"kind":"cam"},{"kind":"cam"},{"kind":"depth"}])", "application/json");
        } else {
            res.set_content(R"([{"take_id":"tkA","kind":"cam"},{"take_id":"tkA","kind":"comp"},{"take_id":"tkB","kind":"cam"}])",
                            "application/json");
        }
    });
    srv.server().Get("/rest/v1/takes", [&](const httplib::Request& req, httplib::Response& res) {
        record(req);
        if (req.get_param_value("id") == "eq.tkA") {
            // Two rows where one is expected: the first counts. The quote in its value checks that
            // the log escapes it.
            res.set_content(R"([{"organization_id":"org\"1"},{"organization_id":"org2"}])", "application/json");
        } else {
            res.set_content("[]", "application/json");
        }
    });
    point_at(srv.base());
    const std::string base = srv.base();
    CapturedLog log;
    auto c = client();

    auto names = take_naming(c, "t", {"tkA", "tkB"});
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(names.value(), (std::vector<TakeName>{{"tkA", "F", "P"}}));
    // An empty list is still sent here, unlike in uploaded_kinds further down, which answers it
    // without a request.
    ASSERT_TRUE(take_naming(c, "t", {}).ok());

    // Asks for cam and comp but is given cam alone; the call succeeds, so a caller must look up
    // which kinds came back.
    auto ps = presign(c, "t", "tkA", {"cam", "comp"});
    ASSERT_TRUE(ps.ok());
    EXPECT_EQ(ps.value().urls.at("cam").key, "k");

    auto up = uploaded_kinds(c, "t", {"tkA", "tkB"});
    ASSERT_TRUE(up.ok());
    EXPECT_EQ(up.value(), (std::unordered_map<std::string, KindSet>{{"tkA", {"cam", "comp"}}, {"tkB", {"cam"}}}));

    auto ex = existing_artifact_kinds(c, "t", "tkA");
    ASSERT_TRUE(ex.ok());
    EXPECT_EQ(ex.value(), (KindSet{"cam", "depth"}));

    auto org = take_org(c, "t", "tkA");
    ASSERT_TRUE(org.ok());
    EXPECT_EQ(org.value(), std::optional<std::string>("org\"1"));
    auto none = take_org(c, "t", "tkZ");
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value(), std::nullopt);

    // No ids: no request, no line.
    const auto lines_before = log.messages(kTarget).size();
    auto nothing = uploaded_kinds(c, "t", {});
    ASSERT_TRUE(nothing.ok());
    EXPECT_TRUE(nothing.value().empty());
    EXPECT_EQ(log.messages(kTarget).size(), lines_before);

    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"(POST /rest/v1/rpc/take_naming {"p_take_ids":["tkA","tkB"]} prefer=)",
                        R"(POST /rest/v1/rpc/take_naming {"p_take_ids":[]} prefer=)",
                        R"(POST /functions/v1/take_artifacts_upload-presign {"kinds":["cam","comp"],"takeId":"tkA"} prefer=)",
                        "GET /rest/v1/take_artifacts?take_id=in.(tkA,tkB)&r2_key=not.is.null&select=take_id,kind  prefer=",
                        "GET /rest/v1/take_artifacts?take_id=eq.tkA&select=kind  prefer=",
                        "GET /rest/v1/takes?id=eq.tkA&select=organization_id  prefer=",
                        "GET /rest/v1/takes?id=eq.tkZ&select=organization_id  prefer=",
                    }));
    // Counts differ in meaning: existing_artifact_kinds reports 2 for three rows, since it counts
    // distinct kinds, while uploaded_kinds reports its 3 rows.
    EXPECT_EQ(log.messages(kTarget),
              (std::vector<std::string>{
                  "→ POST " + base + "/rest/v1/rpc/take_naming  (take_naming, 2 take_id(s))",
                  "← POST " + base + "/rest/v1/rpc/take_naming  HTTP 200 (1 row(s) returned)",
                  "→ POST " + base + "/rest/v1/rpc/take_naming  (take_naming, 0 take_id(s))",
                  "← POST " + base + "/rest/v1/rpc/take_naming  HTTP 200 (1 row(s) returned)",
                  "→ POST " + base + "/functions/v1/take_artifacts_upload-presign  (presign, take=tkA, kinds=[cam,comp])",
                  "← POST " + base + "/functions/v1/take_artifacts_upload-presign  HTTP 200 (URLs issued for: [cam])",
                  "→ GET " + base + "/rest/v1/take_artifacts?take_id=in.(tkA,tkB)&r2_key=not.is.null&select=take_id,kind  (uploaded_kinds, 2 take_id(s))",
                  "← GET " + base + "/rest/v1/take_artifacts?take_id=in.(tkA,tkB)&r2_key=not.is.null&select=take_id,kind  HTTP 200 (3 uploaded artifact row(s))",
                  "→ GET " + base + "/rest/v1/take_artifacts?take_id=eq.tkA&select=kind  (existing_artifact_kinds)",
                  "← GET " + base + "/rest/v1/take_artifacts?take_id=eq.tkA&select=kind  HTTP 200 (2 existing row(s))",
                  "→ GET " + base + "/rest/v1/takes?id=eq.tkA&select=organization_id  (take_org)",
                  "← GET " + base + "/rest/v1/takes?id=eq.tkA&select=organization_id  HTTP 200 (org: Some(\"org\\\"1\"))",
                  "→ GET " + base + "/rest/v1/takes?id=eq.tkZ&select=organization_id  (take_org)",
                  "← GET " + base + "/rest/v1/takes?id=eq.tkZ&select=organization_id  HTTP 200 (org: None)",
              }));
}

// One scripted answer per case, each through set_r2_key or take_naming, with what must come out.
TEST_F(CloudTest, FailedAnswersBecomeTheRightError) {
    struct Case {
        const char* what;
        std::string answer;  // raw bytes
        CloudError::Case kind;
        std::string text;  // fmt_cloud_error
        bool warn;         // a Warn line is written
    };
    // Twice the limit set below. Spaces between brackets are valid JSON, so the size is the one
    // thing that can make the bracketed answer fail.
    const std::string big(2 * 1024 * 1024, ' ');
    // A 2xx answer that cannot be read becomes a Json error with one fixed text and no Warn line.
    // An error status keeps its number even when its body is cut or too big; the body is then
    // empty. In the 401 case the bytes FF and FE each become U+FFFD, three bytes in UTF-8, and the
    // NUL is kept: 10 characters of prefix, then 6, 1 and 1 give the length 18.
    const std::vector<Case> cases = {
        {"302 is not followed", raw_answer("302 Found", "moved", "Location: http://127.0.0.1:1/elsewhere\r\n"),
         CloudError::Case::Status, "HTTP 302: moved", true},
        {"204 without a body", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", CloudError::Case::Json,
         "JSON: error decoding response body", false},
        {"2xx that is not JSON", raw_answer("200 OK", "<html>fine</html>"), CloudError::Case::Json,
         "JSON: error decoding response body", false},
        {"2xx object where an array belongs", raw_answer("200 OK", R"({"id":1})"), CloudError::Case::Json,
         "JSON: error decoding response body", false},
        {"2xx body cut mid-way",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n[{\"id\":1}", CloudError::Case::Json,
         "JSON: error decoding response body", false},
        {"error body cut mid-way", "HTTP/1.1 500 Oops\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial",
         CloudError::Case::Status, "HTTP 500: ", true},
        {"2xx body over the size limit", raw_answer("200 OK", "[" + big + "]"), CloudError::Case::Json,
         "JSON: error decoding response body", false},
        {"error body over the size limit", raw_answer("503 Busy", big), CloudError::Case::Status, "HTTP 503: ", true},
        {"401 with a body that is not text", raw_answer("401 Unauthorized", std::string("\xFF\xFE\x00k", 4)),
         CloudError::Case::Status, std::string("HTTP 401: \xEF\xBF\xBD\xEF\xBF\xBD\0k", 18), true},
        {"garbage instead of HTTP", "SSH-2.0-OpenSSH\r\n\r\n", CloudError::Case::Http, "", true},
    };
    for (const auto& tc : cases) {
        RawHttpServer srv([&](const std::string&) { return tc.answer; });
        point_at(srv.base());
        CapturedLog log;
        HttpClientSettings s;
        s.max_answer_bytes = 1024 * 1024;
        auto c = client(s);
        auto r = set_r2_key(c, "t", "tkA", "cam", "k");
        ASSERT_FALSE(r.ok()) << tc.what;
        EXPECT_EQ(r.error().kind, tc.kind) << tc.what;
        const std::string url = srv.base() + "/rest/v1/take_artifacts?take_id=eq.tkA&kind=eq.cam&r2_key=is.null";
        // The transport text names the URL, whose port is known once the server runs, so it cannot
        // stand in the table.
        const std::string expected = tc.kind == CloudError::Case::Http ? "HTTP: error sending request for url (" + url + ")" : tc.text;
        EXPECT_EQ(fmt_cloud_error(r.error()), expected) << tc.what;
        const auto lines = log.records();
        // The request line comes first; a second line appears for an error status or a transport
        // failure. An unreadable 2xx body is reported through the result and leaves just the one
        // line.
        ASSERT_EQ(lines.size(), tc.warn ? 2u : 1u) << tc.what;
        if (tc.warn) {
            EXPECT_EQ(lines[1].level, spdlog::level::warn);
            if (tc.kind == CloudError::Case::Status) {
                EXPECT_EQ(lines[1].message, "← PATCH " + url + "  " + fmt_cloud_error(r.error())) << tc.what;
            } else {
                EXPECT_EQ(lines[1].message, "← PATCH " + url + "  transport error: " + r.error().text) << tc.what;
            }
        }
    }
}

TEST_F(CloudTest, NoAnswerIsATransportErrorNamingTheUrl) {
    int port;
    {
        // The destructor at the end of this block frees the port, so nobody is listening when the
        // client connects.
        LocalHttpServer gone;  // a port that was free a moment ago
        port = gone.port();
    }
    point_at("http://127.0.0.1:" + std::to_string(port));
    CapturedLog log;
    auto c = client();
    auto r = take_naming(c, "t", {"tkA"});
    ASSERT_FALSE(r.ok());
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/rest/v1/rpc/take_naming";
    EXPECT_EQ(fmt_cloud_error(r.error()), "HTTP: error sending request for url (" + url + ")");
    EXPECT_EQ(log.messages(kTarget).back(), "← POST " + url + "  transport error: error sending request for url (" + url + ")");

    // A base address that does not parse ends in the same Http error kind instead of an exception.
    point_at("not a url");
    auto bad = take_org(c, "t", "tkA");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, CloudError::Case::Http);
}

TEST_F(CloudTest, RequestTimeLimit) {
    LocalHttpServer srv;
    srv.server().Post("/rest/v1/rpc/take_naming", [](const httplib::Request&, httplib::Response& res) {
        // Longer than the 1400 ms bound checked below, so a client that waited for the answer
        // would fail on time as well as on the result.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        res.set_content("[]", "application/json");
    });
    point_at(srv.base());
    HttpClientSettings s;
    s.request_timeout = std::chrono::milliseconds(400);
    auto c = client(s);
    const auto start = std::chrono::steady_clock::now();
    auto r = take_naming(c, "t", {"tkA"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CloudError::Case::Http);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
}

TEST_F(CloudTest, ClassifyAndFormat) {
    struct Case {
        CloudError e;
        AuthFailureKind want;
    };
    // The body is searched without regard to case, and the Kelvin sign counts as k. "api_key" with
    // an underscore does not match. A 401 without a match, an empty body included, is a stale
    // token; the 403 and the errors without a status are NotAuth even when they mention the key.
    const std::vector<Case> cases = {
        {CloudError::status_error(401, R"({"message":"Invalid API key"})"), AuthFailureKind::ApiKey},
        {CloudError::status_error(401, "NO APIKEY FOUND"), AuthFailureKind::ApiKey},
        {CloudError::status_error(401, "api \xE2\x84\xAA" "ey"), AuthFailureKind::ApiKey},  // KELVIN SIGN
        {CloudError::status_error(401, R"({"code":"PGRST303","message":"JWT expired"})"), AuthFailureKind::StaleToken},
        {CloudError::status_error(401, ""), AuthFailureKind::StaleToken},
        {CloudError::status_error(401, "bad api_key"), AuthFailureKind::StaleToken},
        {CloudError::status_error(403, "Invalid API key"), AuthFailureKind::NotAuth},
        {CloudError::http("api key"), AuthFailureKind::NotAuth},
        {CloudError::json("api key"), AuthFailureKind::NotAuth},
        {CloudError::io("api key"), AuthFailureKind::NotAuth},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_401(c.e), c.want) << c.e.body << c.e.text;

    EXPECT_EQ(fmt_cloud_error(CloudError::status_error(404, "nope")), "HTTP 404: nope");
    // The space after the colon stays even when the body is empty.
    EXPECT_EQ(fmt_cloud_error(CloudError::status_error(500, "")), "HTTP 500: ");
    EXPECT_EQ(fmt_cloud_error(CloudError::http("x")), "HTTP: x");
    EXPECT_EQ(fmt_cloud_error(CloudError::json("y")), "JSON: y");
    EXPECT_EQ(fmt_cloud_error(CloudError::io("z")), "I/O: z");
}

// ---------------------------------------------------------------------------------------------
// put_file

TEST_F(CloudTest, PutFileSendsTheFileWithoutCredentials) {
    TempDir dir;
    const std::size_t size = 3 * 65536;  // ends exactly on the client's buffer
    const auto path = dir.file("cam.mp4", size);
    RawHttpServer srv([](const std::string&) { return raw_answer("200 OK", "", "ETag: \"abc\"\r\n"); });
    // The configured address leads elsewhere: put_file must use the URL it is given and not the
    // configuration.
    config::set_active_config({"http://127.0.0.1:9", "ref", "client", kApiKey});
    CapturedLog log;
    Reports reports;
    auto c = client();
    // The query must reach the store unchanged but stay out of the log, which the comparison of
    // log lines at the end covers.
    const std::string url = srv.base() + "/bucket/takes/tkA/cam.mp4?X-Amz-Signature=secretsig&X-Amz-Expires=60";
    // 1000 bytes count as done before this file, and the total goes 5 beyond its end. With 196608
    // bytes the last report is therefore 197608 of 197613, so both the offset and the total must
    // be honoured.
    auto r = put_file(c, url, path, "video/mp4", 1000, 1000 + size + 5, reports.fn(), CancelFlag{});
    ASSERT_TRUE(r.ok()) << fmt_cloud_error(r.error());

    const auto req = srv.requests().at(0);
    EXPECT_EQ(req.substr(0, req.find("\r\n")),
              "PUT /bucket/takes/tkA/cam.mp4?X-Amz-Signature=secretsig&X-Amz-Expires=60 HTTP/1.1");
    // No Authorization and no apikey: the signature in the URL grants the upload, and the
    // session's token must not go to the store.
    EXPECT_EQ(header_names(req), "Host;Accept;Content-Type;Content-Length;");
    EXPECT_EQ(header_lines(req)[2], "Content-Type: video/mp4");
    EXPECT_EQ(header_lines(req)[3], "Content-Length: " + std::to_string(size));
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(req.substr(req.find("\r\n\r\n") + 4) == content);

    ASSERT_GE(reports.seen->size(), 2u);
    const auto n = reports.seen->size();
    const std::pair<std::uint64_t, std::uint64_t> last{1000 + size, 1000 + size + 5};
    EXPECT_EQ((*reports.seen)[n - 1], last);
    // The size is a multiple of the read step, so the end is found by one more read of zero bytes,
    // which reports the same count again.
    EXPECT_EQ((*reports.seen)[n - 2], (*reports.seen)[n - 1]) << "the end of the file is read and reported";
    for (std::size_t i = 0; i + 1 < n; ++i) {
        // The values are unsigned, so a count that went backwards would wrap to a huge difference
        // and fail as well.
        EXPECT_LE((*reports.seen)[i + 1].first - (*reports.seen)[i].first, 8192u);
    }

    EXPECT_EQ(log.messages(kTarget),
              (std::vector<std::string>{"→ PUT R2 (video/mp4, " + std::to_string(size) + " bytes from " + path.string() + ")",
                                        "← PUT R2  HTTP 200 (uploaded " + std::to_string(size) + " bytes)"}));
}

TEST_F(CloudTest, PutFileOfAnEmptyFile) {
    TempDir dir;
    const auto path = dir.file("meta.json", 0);
    RawHttpServer srv([](const std::string&) { return raw_answer("200 OK", ""); });
    Reports reports;
    auto c = client();
    auto r = put_file(c, srv.base() + "/k", path, "application/json", 40, 90, reports.fn(), CancelFlag{});
    ASSERT_TRUE(r.ok());
    // One report even without data: the read that finds the end leaves the count at 40, the
    // starting value passed in.
    EXPECT_EQ(*reports.seen, (Seen{{40, 90}}));
    // The length must be stated even when it is 0 and not be left out.
    EXPECT_NE(srv.requests().at(0).find("Content-Length: 0\r\n"), std::string::npos);
}

TEST_F(CloudTest, PutFileFailures) {
    TempDir dir;
    const auto path = dir.file("cam.mp4", 100000);
    const std::string secret = "X-Amz-Signature=secretsig";

    // Missing file: Io, no line, nothing sent.
    {
        RawHttpServer srv([](const std::string&) { return raw_answer("200 OK", ""); });
        CapturedLog log;
        auto c = client();
        // The file problem is found before anything is logged or sent, so a missing file leaves
        // neither a line nor a request.
        auto r = put_file(c, srv.base() + "/k", dir.path / "missing.mp4", "video/mp4", 0, 1, Reports{}.fn(), CancelFlag{});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(fmt_cloud_error(r.error()), "I/O: " + os_error_text(ENOENT));
        EXPECT_TRUE(log.records().empty());
        EXPECT_TRUE(srv.requests().empty());
    }
    // Cancelled before the first read: Http, Warn line, nothing of the file sent, no report.
    {
        RawHttpServer srv([](const std::string&) { return raw_answer("200 OK", ""); });
        CapturedLog log;
        Reports reports;
        CancelFlag cancel;
        // Set before the call, so the first check of the flag stops the transfer.
        cancel.set(true);
        auto c = client();
        auto r = put_file(c, srv.base() + "/k?" + secret, path, "video/mp4", 0, 1, reports.fn(), cancel);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, CloudError::Case::Http);
        // The query is cut from the URL in the message, which keeps the signature out of error
        // texts and out of the Warn line built from them.
        EXPECT_EQ(r.error().text, "error sending request for url (" + srv.base() + "/k): upload cancelled");
        EXPECT_TRUE(reports.seen->empty());
        const auto lines = log.records();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1].level, spdlog::level::warn);
        EXPECT_EQ(lines[1].message, "← PUT R2  transport error: " + r.error().text);
        // The request head may or may not have gone out, and an empty list passes. If a head did
        // arrive, it must end exactly at the end of the data, with no body after it.
        for (const auto& req : srv.requests()) EXPECT_EQ(req.find("\r\n\r\n") + 4, req.size());
    }
    // Refused by the store: Status with the body, Warn line; the URL is never logged.
    {
        const std::string xml = "<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>";
        RawHttpServer srv([&](const std::string&) { return raw_answer("403 Forbidden", xml); });
        CapturedLog log;
        auto c = client();
        auto r = put_file(c, srv.base() + "/k?" + secret, path, "video/mp4", 0, 1, Reports{}.fn(), CancelFlag{});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(fmt_cloud_error(r.error()), "HTTP 403: " + xml);
        EXPECT_EQ(log.messages(kTarget).back(), "← PUT R2  HTTP 403: " + xml);
        // log.records() is not limited to kTarget, so lines from elsewhere are searched too.
        for (const auto& rec : log.records()) EXPECT_EQ(rec.message.find("secretsig"), std::string::npos);
    }
    // Nobody listening.
    {
        int port;
        {
            LocalHttpServer gone;
            port = gone.port();
        }
        CapturedLog log;
        auto c = client();
        auto r = put_file(c, "http://127.0.0.1:" + std::to_string(port) + "/k?" + secret, path, "video/mp4", 0, 1,
                          Reports{}.fn(), CancelFlag{});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, CloudError::Case::Http);
        for (const auto& rec : log.records()) EXPECT_EQ(rec.message.find("secretsig"), std::string::npos);
    }
    // Only web URLs are followed.
    {
        auto c = client();
        auto r = put_file(c, "file:///etc/passwd", path, "video/mp4", 0, 1, Reports{}.fn(), CancelFlag{});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, CloudError::Case::Http);
    }
}

TEST_F(CloudTest, CancelDuringTheTransferStopsIt) {
    TempDir dir;
    const std::size_t size = 8 * 1024 * 1024;
    const auto path = dir.file("cam.mp4", size);
    std::atomic<std::size_t> received{0};  // outlives the server's threads
    LocalHttpServer srv;
    srv.server().Put("/k", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
        reader([&](const char*, size_t n) {
            received += n;
            return true;
        });
        res.status = 200;
    });
    CancelFlag cancel;
    auto count = std::make_shared<std::uint64_t>(0);
    // The callback holds copies of cancel and count; a copy of the flag shares its state, so
    // setting it here is seen by put_file.
    auto progress = std::make_shared<const std::function<void(std::uint64_t, std::uint64_t)>>(
        [cancel, count](std::uint64_t done, std::uint64_t) {
            *count = done;
            // 1 MiB is 128 steps of 8192 bytes, so the threshold is met exactly at a report. The
            // flag is then seen before the next read, and no later report may raise the count.
            if (done >= 1024 * 1024) cancel.set(true);
        });
    auto c = client();
    auto r = put_file(c, srv.base() + "/k", path, "video/mp4", 0, size, progress, cancel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CloudError::Case::Http);
    EXPECT_EQ(*count, 1024u * 1024u) << "no read after the flag was set";
}

// A file upload is bounded by connection set-up and stalls, not by the whole-request limit: a
// long transfer that keeps moving completes, one that stops moving fails.
TEST_F(CloudTest, UploadIsBoundedByStallsNotByTheRequestLimit) {
    TempDir dir;
    const std::size_t size = 8 * 1024 * 1024;
    const auto path = dir.file("cam.mp4", size);
    std::atomic<std::size_t> received{0};  // outlives the server's threads
    LocalHttpServer srv;
    srv.server().Put("/slow", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
        // Read at about 4 MB/s, so the upload takes some 2 seconds. Paced against the clock rather
        // than by short sleeps, whose length depends on the system's timer resolution. (Small
        // enough that a loopback transfer under wine, much slower than Windows, stays short.)
        const auto began = std::chrono::steady_clock::now();
        reader([&](const char*, size_t n) {
            received += n;
            // The byte count divided by 4 gives microseconds: 8388608 / 4 is 2097152, about 2.1
            // seconds from the start and twice the 1000 ms request limit.
            std::this_thread::sleep_until(began + std::chrono::microseconds(received.load() / 4));
            return true;
        });
        res.status = 200;
    });
    srv.server().Put("/stall", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
        // Takes the whole body and then keeps silent, so the stall is in the wait for the answer
        // and not in the sending.
        reader([&](const char*, size_t) { return true; });
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // the answer never comes in time
        res.status = 200;
    });
    HttpClientSettings s;
    // 1000 ms is below the slow transfer's 2.1 seconds, and 800 ms is below the stalled answer's
    // 3.5, so each limit would show if it applied.
    s.request_timeout = std::chrono::milliseconds(1000);
    s.upload_stall_timeout = std::chrono::milliseconds(800);
    auto c = client(s);

    auto start = std::chrono::steady_clock::now();
    auto ok = put_file(c, srv.base() + "/slow", path, "video/mp4", 0, size, Reports{}.fn(), CancelFlag{});
    const auto slow_took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(ok.ok()) << fmt_cloud_error(ok.error());
    EXPECT_EQ(received.load(), size);
    EXPECT_GT(slow_took, s.request_timeout) << "the transfer outlived the per-request limit";

    // Small, so the body goes out at once and the time measured is the wait for the answer.
    const auto small = dir.file("small.json", 1000);
    start = std::chrono::steady_clock::now();
    auto stalled = put_file(c, srv.base() + "/stall", small, "application/json", 0, 1000, Reports{}.fn(), CancelFlag{});
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error().kind, CloudError::Case::Http);
    // Below the handler's 3500 ms, so the client gave up by itself and did not get the late
    // answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3400));
}

// Values that become header lines are checked first: a CR, LF or NUL in the access token or in
// the presigned upload's content type, or an empty content type, fails before anything is sent.
TEST_F(CloudTest, HeaderValuesThatWouldInjectOrVanishAreRefused) {
    // Would accept the requests, so a failure below has to come from the client.
    RawHttpServer srv([](const std::string&) { return raw_answer("200 OK", "[]"); });
    point_at(srv.base());
    TempDir dir;
    const auto path = dir.file("cam.mp4", 1000);
    auto c = client();
    // The explicit length 5 keeps the NUL and the x; a plain literal would end at the NUL.
    for (const std::string& token : {std::string("tok\r\nX-Injected: 1"), std::string("tok\n"),
                                    std::string("tok\0x", 5)}) {
        auto r = take_org(c, token, "tkA");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(fmt_cloud_error(r.error()),
                  "HTTP: error sending request for url (" + srv.base() +
                      "/rest/v1/takes?id=eq.tkA&select=organization_id): the access token holds a line break or "
                      "NUL and cannot be sent");
    }
    struct Case {
        std::string content_type, reason;
    };
    // Length 10 is the 9 characters of video/mp4 plus the NUL.
    const Case cases[] = {
        {"video/mp4\r\nX-Injected: 1", "the upload's content type holds a line break or NUL"},
        {"video/mp4\n", "the upload's content type holds a line break or NUL"},
        {std::string("video/mp4\0", 10), "the upload's content type holds a line break or NUL"},
        {"", "the upload's content type is empty"},
    };
    for (const auto& k : cases) {
        auto r = put_file(c, srv.base() + "/k?X-Amz-Signature=sig", path, k.content_type, 0, 1000, Reports{}.fn(),
                          CancelFlag{});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(fmt_cloud_error(r.error()), "HTTP: error sending request for url (" + srv.base() + "/k): " + k.reason);
    }
    // The streamed text is evaluated on failure alone, so indexing [0] on the empty list does not
    // happen when the check passes.
    EXPECT_TRUE(srv.requests().empty()) << srv.requests()[0];
}
