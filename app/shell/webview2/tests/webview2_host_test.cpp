// The WebView2 glue against the stand-in web view (no WebView2 runtime exists under wine): what
// the page's requests, messages and navigations get back.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_context.hpp"
#include "standin_webview2.hpp"
#include "temp_tree.hpp"
#include "webview2/webview2_host.hpp"
#include "platform/win32.hpp"

namespace tarsk_shell {
const EmbeddedAssetTable& test_page_assets();  // generated from tests/fixture_page
}

namespace {

using namespace tarsk_shell;
using tessolvane_core::platform::win32::narrow;
using tessolvane_core::platform::win32::widen;
using nlohmann::json;

// Desktop services without a desktop: each call answers before it returns, with a fixed success,
// and just the opened addresses are recorded. A test can therefore check the result of a dialog or
// link without waiting.
class RecordingDesktop : public DesktopServices {
public:
    void pick_folder(const std::string&, const std::optional<std::string>&,
                     std::function<void(FolderPick)> done) override {
        done(FolderPick::from_utf16(u"C:\\picked"));
    }
    void reveal_items(const std::vector<std::string>&, Responder respond) override { respond(ok_value(nullptr)); }
    void open_url(const std::string& url, Responder respond) override {
        opened.push_back(url);
        respond(ok_value(nullptr));
    }
    std::vector<std::string> opened;
};

// A path's UTF-8 bytes as std::string. In C++20 u8string gives char8_t elements, which do not
// convert to std::string directly, so the bytes are copied one by one.
std::string utf8(const std::filesystem::path& p) {
    auto s = p.u8string();
    return std::string(s.begin(), s.end());
}

class WebView2HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No COM apartment: the glue needs none of its own (under wine one would start its RPC
        // service, seconds of waiting per test process).
        context_ = build_app_context(test_page_assets());
        host_ = std::make_shared<WebView2Host>(
            context_, scope_,
            [this](const std::string& name, const json& args, Responder respond) {
                // Recorded before the name is looked at, so app_calls_ also shows a command that
                // is then turned down with false.
                app_calls_.push_back(name);
                if (name == "echo") {
                    respond(ok_value(args));
                    return true;
                }
                if (name == "from_thread") {  // a long-running command answering from its worker
                    // The join means that the answer has been given before the command returns, so
                    // a test can pump at once and not race the worker.
                    std::thread([respond] { respond(ok_value("done")); }).join();
                    return true;
                }
                return false;
            },
            desktop_,
            [this](std::function<void()> job) {
                std::lock_guard lock(ui_mutex_);
                ui_queue_.push_back(std::move(job));
            },
            recovery_);
        ASSERT_EQ(host_->attach(environment_.get(), view_.get()), S_OK);
        // The first page passes through the host's own navigation handler, so this also shows that
        // the start address is not cancelled.
        ASSERT_TRUE(view_->navigate(host_->start_url(), false));
    }
    // The host's callbacks capture the fixture, so its reference goes first, while queue, clock
    // and view still exist.
    void TearDown() override { host_.reset(); }

    // Runs what was handed to the window's thread; returns the texts the page received.
    std::vector<json> pump() {
        for (;;) {
            std::function<void()> job;
            {
                // The lock covers only taking the job, not running it: a job may queue another
                // one, and locking the same std::mutex again on one thread would be undefined. The
                // loop goes on until such follow-up jobs have run too.
                std::lock_guard lock(ui_mutex_);
                if (ui_queue_.empty()) break;
                job = std::move(ui_queue_.front());
                ui_queue_.pop_front();
            }
            job();
        }
        std::vector<json> out;
        for (const auto& text : view_->posted) out.push_back(json::parse(narrow(text)));
        view_->posted.clear();
        return out;
    }

    void send(const json& message, const std::wstring& source = L"http://app.localhost/index.html") {
        view_->message_from(source, widen(message.dump()));
    }

    AppContext context_;
    // Moves only when a test sets it, so no test waits for real time. The lambda below reads it at
    // each call and so sees the new value.
    std::chrono::steady_clock::time_point now_{};  // the recovery policy's clock
    std::shared_ptr<RecoveryPolicy> recovery_ = std::make_shared<RecoveryPolicy>([this] { return now_; });
    std::shared_ptr<AssetScope> scope_ = std::make_shared<AssetScope>();
    RecordingDesktop desktop_;
    std::vector<std::string> app_calls_;
    std::mutex ui_mutex_;
    std::deque<std::function<void()>> ui_queue_;
    tarsk_shell::com::Ref<standin::Environment> environment_ = standin::make<standin::Environment>();
    tarsk_shell::com::Ref<standin::WebView> view_ = standin::make<standin::WebView>();
    std::shared_ptr<WebView2Host> host_;
};

// The tests look for this as a part of the header text, so text/html is found even when parameters
// follow the type.
std::wstring header_line(const std::wstring& name, const std::wstring& value) { return name + L": " + value; }

TEST_F(WebView2HostTest, PageScriptAndFiltersAreRegistered) {
    ASSERT_EQ(view_->scripts.size(), 1u);
    EXPECT_NE(view_->scripts[0].find(L"\"http://asset.localhost/\""), std::wstring::npos);
    EXPECT_NE(view_->scripts[0].find(L"chrome.webview"), std::wstring::npos);
    EXPECT_EQ(host_->start_url(), L"http://app.localhost/index.html");
}

// Query and fragment play no part in the lookup, and a path with no file of its own gets the index
// page with status 200, not 404. The body is compared byte for byte with the embedded entry.
TEST_F(WebView2HostTest, PageFilesAreServedFromTheEmbeddedTable) {
    struct Case {
        std::wstring uri;
        std::string key;
        std::wstring type;
    } cases[] = {
        {L"http://app.localhost/", "/index.html", L"text/html"},
        {L"http://app.localhost/index.html?x=1#top", "/index.html", L"text/html"},
        {L"http://app.localhost/assets/style.css", "/assets/style.css", L"text/css"},
        {L"http://app.localhost/assets/app-Ab12.js", "/assets/app-Ab12.js", L"text/javascript"},
        {L"http://app.localhost/no/such/file", "/index.html", L"text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.uri));
        auto answer = view_->request(c.uri);
        ASSERT_TRUE(answer.intercepted);
        EXPECT_EQ(answer.status, 200);
        EXPECT_NE(answer.headers.find(header_line(L"Content-Type", c.type)), std::wstring::npos);
        auto expected = find_asset(test_page_assets(), c.key);
        ASSERT_TRUE(expected);
        EXPECT_EQ(answer.body, std::string(expected->begin(), expected->end()));
    }
    // Other addresses are not the program's to answer.
    EXPECT_FALSE(view_->request(L"https://example.com/index.html").intercepted);
}

TEST_F(WebView2HostTest, LocalMediaWithinTheScopeWithRanges) {
    tarsk_test::TempTree tree;
    std::string content = "0123456789";
    auto clip = tree.file("Takes/clip.mp4", content);
    auto outside = tree.file("private/secret.txt", "secret");
    std::string base = "http://asset.localhost/";
    // Encodes the whole path as one segment, separators included: C:\Takes becomes C%3A%5CTakes.
    // The bytes are unsigned because isalnum requires a value that fits unsigned char.
    auto url = [&](const std::filesystem::path& p) {
        std::string out = base;
        for (unsigned char c : utf8(p)) {  // encodeURIComponent
            if (std::isalnum(c) || std::strchr("-_.!~*'()", c)) out += static_cast<char>(c);
            else {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", c);
                out += buf;
            }
        }
        return widen(out);
    };

    // Before the folder is allowed, the file is refused.
    EXPECT_EQ(view_->request(url(clip)).status, 403);
    ASSERT_TRUE(scope_->allow_directory(utf8(tree.root() / "Takes")));

    // The answers themselves are media_answer_test's table; here: that the web view gets them, the
    // span of the file as the response stream.
    struct Case {
        std::wstring range;
        int status;
        std::string body;
        std::wstring content_range;
    } cases[] = {
        {L"", 200, content, L""},
        {L"bytes=2-5", 206, "2345", L"bytes 2-5/10"},
        {L"bytes=10-", 416, "", L"bytes */10"},
    };
    // Both ends of a byte range count: 2-5 is four bytes, 2345. The file's last offset is 9, so a
    // range from 10 has nothing to give and gets 416 with the full size.
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.range));
        std::map<std::wstring, std::wstring> headers;
        // An empty case sends no Range header at all, rather than one with an empty value.
        if (!c.range.empty()) headers[L"Range"] = c.range;
        auto answer = view_->request(url(clip), L"GET", headers);
        ASSERT_TRUE(answer.intercepted);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        if (!c.content_range.empty()) {
            EXPECT_NE(answer.headers.find(header_line(L"Content-Range", c.content_range)), std::wstring::npos);
        }
        if (c.status != 416) {
            EXPECT_NE(answer.headers.find(header_line(L"Content-Type", L"video/mp4")), std::wstring::npos);
            EXPECT_NE(answer.headers.find(header_line(L"Content-Length", std::to_wstring(c.body.size()))),
                      std::wstring::npos);
        }
    }

    // Outside the scope, also when climbing out of an allowed folder; a missing file inside it.
    EXPECT_EQ(view_->request(url(outside)).status, 403);
    // The appended part decodes to \..\private\secret.txt. That file exists, so the refusal is not
    // about a missing file: the scope has to be checked against the resolved path, not its
    // allowed-looking start.
    EXPECT_EQ(view_->request(widen(narrow(url(tree.root() / "Takes"))) + L"%5C..%5Cprivate%5Csecret.txt").status, 403);
    EXPECT_EQ(view_->request(url(tree.root() / "Takes" / "gone.mp4")).status, 404);
    EXPECT_EQ(view_->request(url(tree.root() / "Takes")).status, 404);  // a folder is no file
    EXPECT_EQ(view_->request(L"http://asset.localhost/%ZZ").status, 403);
    // A decoded path that is not UTF-8 names no Windows file: refused, nothing thrown through the
    // web view's event.
    EXPECT_EQ(view_->request(url(tree.root() / "Takes") + L"%2F%FF%FE.mp4").status, 403);
    // HEAD: the headers without a body.
    auto head = view_->request(url(clip), L"HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
}

// The web view reads a response stream to its end: an open-ended range of a large take gets one
// bounded slice, and the Content-Range says which bytes and the full size.
TEST_F(WebView2HostTest, OpenEndedRangesOfLargeFilesGetABoundedSlice) {
    tarsk_test::TempTree tree;
    std::string big(9 * 1024 * 1024 + 5, '\0');
    // The block number added to the running value makes neighbouring 4096-byte blocks differ, so a
    // slice taken one block off does not compare equal.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    auto clip = tree.file("Takes/long.mov", big);
    ASSERT_TRUE(scope_->allow_directory(utf8(tree.root() / "Takes")));
    std::wstring url = L"http://asset.localhost/";
    for (unsigned char c : utf8(clip)) {
        wchar_t buf[4];
        std::swprintf(buf, 4, L"%%%02X", c);
        url += buf;
    }
    const std::uint64_t slice = 4 * 1024 * 1024;
    const std::wstring total = std::to_wstring(big.size());
    struct Case {
        std::wstring range;
        std::uint64_t start, length;
    } cases[] = {
        {L"bytes=0-", 0, slice},
        {L"bytes=5000000-", 5000000, slice},
        {L"bytes=8000000-", 8000000, big.size() - 8000000},  // the rest is less than a slice
        {L"bytes=100-99999999", 100, slice},
    };
    // A slice is 4194304 bytes. From 5000000 it ends at 9194303, inside the 9437189-byte file;
    // from 8000000 only 1437189 bytes are left, so the answer is shorter. The last case asks for
    // an end beyond the file and still gets one slice, 100 to 4194403.
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.range));
        auto answer = view_->request(url, L"GET", {{L"Range", c.range}});
        EXPECT_EQ(answer.status, 206);
        EXPECT_EQ(answer.reason, L"Partial Content");
        EXPECT_NE(answer.headers.find(header_line(L"Content-Range", L"bytes " + std::to_wstring(c.start) + L"-" +
                                                                        std::to_wstring(c.start + c.length - 1) +
                                                                        L"/" + total)),
                  std::wstring::npos);
        EXPECT_NE(answer.headers.find(header_line(L"Content-Length", std::to_wstring(c.length))), std::wstring::npos);
        EXPECT_EQ(answer.body.size(), c.length);
        // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of both strings.
        EXPECT_TRUE(answer.body == big.substr(c.start, c.length));
    }
}

TEST_F(WebView2HostTest, PageMessagesAreDispatchedAndAnsweredOnTheWindowThread) {
    // The é checks that text outside ASCII survives the way from UTF-8 to UTF-16 and back.
    send({{"id", 1}, {"cmd", "echo"}, {"args", {{"folder", "C:\\Takes é"}}}});
    EXPECT_TRUE(view_->posted.empty());  // nothing reaches the page outside the window's thread
    auto got = pump();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], json({{"id", 1}, {"ok", true}, {"value", {{"folder", "C:\\Takes é"}}}}));

    send({{"id", 2}, {"cmd", "from_thread"}, {"args", json::object()}});
    got = pump();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], json({{"id", 2}, {"ok", true}, {"value", "done"}}));

    send({{"id", 3}, {"cmd", "plugin:app|version"}});
    got = pump();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], json({{"id", 3}, {"ok", true}, {"value", "0.0.5"}}));

    send({{"id", 4}, {"cmd", "plugin:dialog|open"}, {"args", {{"options", {{"directory", true}}}}}});
    got = pump();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["value"], "C:\\picked");
}

// A refused command still gets an answer under its id, so the page hears of the error and is not
// left waiting.
TEST_F(WebView2HostTest, ShellCommandsOutsideTheAllowListAreRefused) {
    send({{"id", 7}, {"cmd", "plugin:window|close"}, {"args", json::object()}});
    auto got = pump();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], json({{"id", 7}, {"ok", false}, {"error", "Command plugin:window|close not allowed by ACL"}}));
}

TEST_F(WebView2HostTest, EventsReachOnlyAListeningPage) {
    host_->emit("pull-progress", R"({"done":1})");
    EXPECT_TRUE(pump().empty());

    // The event sent above was dropped, not kept for later: this listen brings back only its own
    // answer.
    send({{"id", 1}, {"cmd", "plugin:event|listen"}, {"args", {{"event", "pull-progress"}}}});
    auto got = pump();
    ASSERT_EQ(got.size(), 1u);
    host_->emit("pull-progress", R"({"done":2})");
    host_->emit("other-event", "null");
    got = pump();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], json({{"event", "pull-progress"}, {"payload", {{"done", 2}}}}));

    // An answer still on its way when the page reloads is dropped, and the new page starts
    // without subscriptions.
    send({{"id", 9}, {"cmd", "echo"}, {"args", 1}});
    // The echo answer is queued but not yet run when the new page starts, so the host must still
    // tell at that point which page it belongs to.
    ASSERT_TRUE(view_->navigate(L"http://app.localhost/index.html", false));
    host_->emit("pull-progress", R"({"done":3})");
    EXPECT_TRUE(pump().empty());
}

TEST_F(WebView2HostTest, AnotherOriginGetsNoAnswer) {
    for (const wchar_t* source : {L"https://example.com/", L"http://asset.localhost/x", L"http://app.localhost.evil/",
                                  L"about:blank"}) {
        SCOPED_TRACE(narrow(source));
        send({{"id", 1}, {"cmd", "echo"}, {"args", 1}}, source);
        send({{"id", 2}, {"cmd", "plugin:app|version"}}, source);
        EXPECT_TRUE(pump().empty());
    }
    EXPECT_TRUE(app_calls_.empty());
}

// The view refuses each address outside the origin except a frame's about:blank. A top-level
// navigation that the user started, and whose address the opener accepts, goes to the desktop
// instead; a file: address fails the second condition.
TEST_F(WebView2HostTest, NavigationStaysOnTheApplicationsOrigin) {
    struct Case {
        std::wstring uri;
        bool user;
        bool frame;
        bool allowed;
        bool opened;
    } cases[] = {
        {L"http://app.localhost/index.html", false, false, true, false},
        {L"about:blank", false, true, true, false},
        {L"https://example.com/help", true, false, false, true},   // a link the user followed
        {L"https://example.com/help", false, false, false, false},  // a script's redirect
        {L"mailto:someone@example.com", true, false, false, true},
        {L"file:///C:/Windows/win.ini", true, false, false, false},  // outside the opener's scope
        {L"https://example.com/frame", false, true, false, false},
        {L"http://app.localhost.evil/", true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.uri));
        desktop_.opened.clear();
        EXPECT_EQ(view_->navigate(c.uri, c.user, c.frame), c.allowed);
        EXPECT_EQ(desktop_.opened.size(), c.opened ? 1u : 0u);
        if (c.opened && !desktop_.opened.empty()) {
            EXPECT_EQ(desktop_.opened[0], narrow(c.uri));
        }
    }
}

// now_ stays put, so all failures here fall within one 10-minute window. The first render exit and
// the two later ones use up the 3 reloads; the browser's exit takes none of them, as it leads to a
// new web view instead. The fourth render exit gives up.
TEST_F(WebView2HostTest, AFailedProcessReloadsThePageOrHandsTheWebViewBack) {
    int recreated = 0;
    std::vector<std::string> gave_up;
    host_->on_browser_exited([&] { ++recreated; });
    host_->on_gave_up([&](const std::string& reason) { gave_up.push_back(reason); });
    view_->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    EXPECT_EQ(view_->reloads, 1);
    view_->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);  // busy, maybe
    EXPECT_EQ(view_->reloads, 1);
    view_->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED);  // restarted by the runtime
    view_->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED);
    EXPECT_EQ(view_->reloads, 1);
    view_->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    EXPECT_EQ(view_->reloads, 1);
    EXPECT_EQ(recreated, 0);  // on the window's thread, not inside the event
    pump();
    EXPECT_EQ(recreated, 1);
    // Reloads are bounded: beyond them the window is told to give up, on its thread.
    view_->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    view_->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    EXPECT_EQ(view_->reloads, 3);
    view_->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    EXPECT_EQ(view_->reloads, 3);
    EXPECT_TRUE(gave_up.empty());
    pump();
    EXPECT_EQ(gave_up, std::vector<std::string>{"the page failed again after 3 reloads within 10 minutes"});
}

TEST_F(WebView2HostTest, AHungPageIsReloadedOnlyWhenItSentNothingForThirtySeconds) {
    using std::chrono::seconds;
    // The 30 seconds run from the first hang report after the page's last message, not from that
    // message. The message comes at 25, so the count starts with the report at 30: at 55 it stands
    // at 25, and at 60 it reaches 30. Counting from the message would reload at 55 already.
    const auto hang_report = [&](seconds at) {
        now_ = std::chrono::steady_clock::time_point{} + at;
        view_->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
    };
    for (int t = 0; t <= 25; t += 5) hang_report(seconds(t));
    send({{"id", 1}, {"cmd", "echo"}, {"args", 1}});  // the page is alive after all
    for (int t = 30; t <= 55; t += 5) hang_report(seconds(t));
    EXPECT_EQ(view_->reloads, 0);
    hang_report(seconds(60));  // 30 s of reports since the page's last message
    EXPECT_EQ(view_->reloads, 1);
}

// Detaching has to silence the host in both directions: no handler stays on the view, and a job
// already in the queue still runs but posts nothing.
TEST_F(WebView2HostTest, DetachRemovesEveryHandler) {
    EXPECT_EQ(view_->handler_count(), 6u);
    send({{"id", 1}, {"cmd", "echo"}, {"args", 1}});
    host_->detach();
    EXPECT_EQ(view_->handler_count(), 0u);
    EXPECT_TRUE(pump().empty());  // the answer queued before was for a page that is gone
}

}  // namespace
