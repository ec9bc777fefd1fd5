// The page <-> native protocol with the real dispatcher behind it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "app_context.hpp"
#include "bridge.hpp"
#include "dispatcher.hpp"
#include "memory_shell.hpp"

using namespace tarsk_shell;
using nlohmann::json;

namespace {

// Drives a real Bridge as a page would: JSON texts go in through handle_message, and replies and
// events come back as JSON texts gathered by Page. Between the two, the bridge uses the real
// command dispatcher and this fake desktop, which records what it is asked and answers at once
// unless a folder dialog is held open. Replies may arrive from another thread, so tests clear the
// page, send, and wait for a number of texts. The last test checks the text builders without a
// bridge.
class FakeDesktop : public DesktopServices {
public:
    void pick_folder(const std::string& title, const std::optional<std::string>&,
                     std::function<void(FolderPick)> done) override {
        titles.push_back(title);
        if (hold_dialog) {
            open_dialog = std::move(done);  // answered later, as when the user takes a while
            return;
        }
        done(next_pick);
    }
    // Read when a dialog is requested, so it must be set before the message is sent.
    bool hold_dialog = false;
    // Handed out as a copy, so the same answer serves every later request until a test changes it.
    FolderPick next_pick = FolderPick::from_bytes("/picked/folder");
    // Empty until a held request arrives; calling it plays the user's answer and lets the waiting
    // caller have its reply.
    std::function<void(FolderPick)> open_dialog;
    void reveal_items(const std::vector<std::string>& paths, Responder r) override {
        // Replaced on each call, while `titles` and `opened` grow: the length of `titles` is the
        // number of dialogs opened.
        revealed = paths;
        r(ok_value(nullptr));
    }
    void open_url(const std::string& url, Responder r) override {
        opened.push_back(url);
        r(ok_value(nullptr));
    }
    std::vector<std::string> titles, revealed, opened;
};

// Collects what the bridge hands to the page, from any thread.
class Page {
public:
    void deliver(std::string text) {
        std::lock_guard lock(mutex_);
        texts_.push_back(std::move(text));
        cv_.notify_all();
    }
    // Returns everything gathered since the last clear, once at least n texts are there. After the
    // timeout it returns what there is, which may be fewer, so callers check the size before they
    // index.
    std::vector<json> wait_for(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return texts_.size() >= n; });
        std::vector<json> out;
        // Parsing throws on text that is not JSON, so every delivered text is also checked for
        // being well formed.
        for (const auto& t : texts_) out.push_back(json::parse(t));
        return out;
    }
    // Does not wait: it tells what has arrived by now, which suits checks that nothing was sent.
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return texts_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        texts_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> texts_;
};

class BridgeTest : public ::testing::Test {
protected:
    // The bridge gets two ways out: application commands go through the first callback to the
    // dispatcher, shell commands reach `desktop`. Whatever it sends to the page ends in `page`.
    BridgeTest()
        : context(build_app_context(EmbeddedAssetTable{})),
          bridge(
              context,
              [this](const std::string& name, const json& args, Responder respond) {
                  return tarsk_app::invoke_handler(app.handle(), name, args, std::move(respond));
              },
              desktop, [this](std::string t) { page.deliver(std::move(t)); }) {}

    // Sends one call from the window "main" and returns its reply.
    json call(const std::string& cmd, json args = json::object(), bool local = true, const std::string& label = "main") {
        // Cleared before sending, so that the first text waited for is this call's reply and not
        // an older one.
        page.clear();
        // The id is fixed, which is why the expected replies in the tests carry "id":7.
        json msg = {{"id", 7}, {"cmd", cmd}, {"args", args}};
        bridge.handle_message(msg.dump(), label, local);
        auto replies = page.wait_for(1);
        EXPECT_EQ(replies.size(), 1u) << cmd;
        // After a timeout the list is empty and has no last element; a null value lets the
        // caller's own comparison fail instead.
        return replies.empty() ? json() : replies.back();
    }

    // Members are built in this order and destroyed in reverse. The bridge comes last because it
    // is given `context` and `desktop` and its callbacks use `app` and `page`; so it also goes
    // first.
    tarsk_test::TestApp app;
    AppContext context;
    FakeDesktop desktop;
    Page page;
    Bridge bridge;
};

}  // namespace

TEST_F(BridgeTest, ShellCommandsAnswerWithinTheirGrants) {
    EXPECT_EQ(call("plugin:app|version"), json::parse(R"({"id":7,"ok":true,"value":"0.0.5"})"));
    EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"directory", true}, {"title", "Choose destination folder"}}}}),
              json::parse(R"({"id":7,"ok":true,"value":"/picked/folder"})"));
    EXPECT_EQ(desktop.titles, std::vector<std::string>{"Choose destination folder"});
    EXPECT_TRUE(call("plugin:opener|reveal_item_in_dir", {{"paths", {"/lib"}}})["ok"]);
    EXPECT_EQ(desktop.revealed, std::vector<std::string>{"/lib"});

    // Refused by the allow-list: commands the shell has but did not grant, and ones it never had.
    for (const char* cmd : {"plugin:opener|open_url", "plugin:app|name", "plugin:event|emit", "plugin:window|close",
                            "plugin:fs|read_file", "plugin:shell|execute", "plugin:"}) {
        // The arguments hold a url and an event name, so a refusal cannot be put down to one of
        // those missing.
        json r = call(cmd, {{"url", "https://example.org"}, {"event", "log"}});
        EXPECT_EQ(r["ok"], false) << cmd;
        EXPECT_EQ(r["error"], std::string("Command ") + cmd + " not allowed by ACL") << cmd;
    }
    // The refusal came before the desktop was asked: open_url was called with a valid address, yet
    // nothing was recorded.
    EXPECT_TRUE(desktop.opened.empty());
    // Only the window "main" holds the grants, and only for the application's own page.
    EXPECT_EQ(call("plugin:app|version", json::object(), true, "other")["error"],
              "Command plugin:app|version not allowed by ACL");
    EXPECT_EQ(call("plugin:app|version", json::object(), false)["error"], "Command plugin:app|version not allowed by ACL");
}

TEST_F(BridgeTest, OneFolderDialogAtATime) {
    desktop.hold_dialog = true;
    json open = {{"options", {{"directory", true}, {"title", "Choose destination folder"}}}};
    page.clear();
    // Sent directly, because call() would wait out its 20 seconds for a reply that is not due
    // until the dialog closes.
    bridge.handle_message(json({{"id", 1}, {"cmd", "plugin:dialog|open"}, {"args", open}}).dump(), "main", true);
    // Calling an empty std::function throws, so the test stops here if no dialog was requested.
    ASSERT_TRUE(desktop.open_dialog);
    EXPECT_EQ(page.count(), 0u);  // still open
    // A second request while it is open: refused at once, no second dialog.
    bridge.handle_message(json({{"id", 2}, {"cmd", "plugin:dialog|open"}, {"args", open}}).dump(), "main", true);
    // The second request is answered first. Replies come in the order of the answers, not of the
    // requests, and the page tells them apart by id.
    auto replies = page.wait_for(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], json::parse(R"({"id":2,"ok":false,"error":"The folder dialog is already open"})"));
    EXPECT_EQ(desktop.titles.size(), 1u);
    // The user cancels the first: its caller gets null, and the next request opens a dialog again.
    desktop.open_dialog(FolderPick::cancelled());
    // The page was not cleared, so the count includes the earlier refusal and the new reply is at
    // index 1.
    replies = page.wait_for(2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1], json::parse(R"({"id":1,"ok":true,"value":null})"));
    desktop.hold_dialog = false;
    EXPECT_EQ(call("plugin:dialog|open", open)["value"], "/picked/folder");
    // One title from the held dialog and one from the call just made; the refused request never
    // reached the desktop.
    EXPECT_EQ(desktop.titles.size(), 2u);
}

// The folder the user chose reaches the page as it is named, or not at all: a path that is not
// valid Unicode (bytes on Linux, UTF-16 on Windows) is refused with a text naming it, also sent
// as a log line, and never replaced by the name of another folder.
TEST_F(BridgeTest, AChosenFolderIsTakenOnlyWhenItsPathIsUnicode) {
    const std::string shown_ff = "/home/u/ok-\xEF\xBF\xBD";  // U+FFFD where the byte 0xFF stood
    // Each row is a pick and its expected outcome. In `shown` every undecodable unit becomes one
    // U+FFFD: the two bytes C0 AF give two marks, a lone surrogate gives one.
    struct Case {
        const char* what;
        FolderPick pick;
        std::optional<std::string> path;  // the answer; none: refused, naming `shown`
        std::string shown;
    } cases[] = {
        {"UTF-8 bytes", FolderPick::from_bytes("/home/u/B\xC3\xBChne \xF0\x9F\x8E\xAC"), "/home/u/B\xC3\xBChne \xF0\x9F\x8E\xAC", ""},
        {"UTF-16 with a pair", FolderPick::from_utf16(u"C:\\Aufnahmen\\\xD83C\xDFAC"), "C:\\Aufnahmen\\\xF0\x9F\x8E\xAC", ""},
        {"a byte that is no UTF-8", FolderPick::from_bytes("/home/u/ok-\xFF"), std::nullopt, shown_ff},
        {"an overlong form", FolderPick::from_bytes("/home/u/ok-\xC0\xAF"), std::nullopt,
         "/home/u/ok-\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a lone high surrogate", FolderPick::from_utf16(u"C:\\lib\\ok-\xD800"), std::nullopt,
         "C:\\lib\\ok-\xEF\xBF\xBD"},
        {"a lone low surrogate", FolderPick::from_utf16(u"C:\\\xDC00\\lib"), std::nullopt,
         "C:\\\xEF\xBF\xBD\\lib"},
    };
    // Without this subscription the refusal's log line would not reach the page, and the wait for
    // two texts below would time out.
    EXPECT_TRUE(call("plugin:event|listen", {{"event", "log"}})["ok"]);
    json open = {{"options", {{"directory", true}, {"title", "Choose destination folder"}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        desktop.next_pick = c.pick;
        page.clear();
        bridge.handle_message(json({{"id", 3}, {"cmd", "plugin:dialog|open"}, {"args", open}}).dump(), "main", true);
        // An accepted folder yields only its reply; a refused one yields the log event as well,
        // hence two.
        auto texts = page.wait_for(c.path ? 1 : 2);
        if (c.path) {
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(texts[0], json({{"id", 3}, {"ok", true}, {"value", *c.path}}));
            continue;
        }
        const std::string refusal = "The folder " + c.shown +
                                    " cannot be used: its path is not valid Unicode. Rename it or choose another folder.";
        ASSERT_EQ(texts.size(), 2u);
        // The order is part of the check: the log line comes first, then the reply with the same
        // text.
        EXPECT_EQ(texts[0], json({{"event", "log"}, {"payload", refusal}}));
        EXPECT_EQ(texts[1], json({{"id", 3}, {"ok", false}, {"error", refusal}}));
    }
    // A refusal closes the dialog like any answer: the next request opens one again.
    desktop.next_pick = FolderPick::cancelled();
    // Had a refusal left the dialog marked as open, this would get the "already open" error
    // instead of null.
    EXPECT_EQ(call("plugin:dialog|open", open), json::parse(R"({"id":7,"ok":true,"value":null})"));
}

TEST_F(BridgeTest, ApplicationCommandsNeedNoGrantAndUnknownOnesAreNotFound) {
    json info = call("core_info");
    EXPECT_EQ(info["ok"], true);
    // Only the key's presence is checked, so the test does not depend on the configured value.
    EXPECT_TRUE(info["value"].contains("supabaseUrl"));
    EXPECT_EQ(call("auth_status"), json::parse(R"({"id":7,"ok":true,"value":null})"));
    EXPECT_EQ(call("no_such_command"), json::parse(R"({"id":7,"ok":false,"error":"Command no_such_command not found"})"));
    // A remote page reaches nothing native, application commands included.
    EXPECT_EQ(call("core_info", json::object(), false)["ok"], false);
}

TEST_F(BridgeTest, BadMessagesEachGetADefinedAnswer) {
    // Well-formed JSON, but 100000 arrays deep: code that recurses once per level could exhaust
    // the stack on it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string too_deep = "invalid message: recursion limit exceeded: nested deeper than 128 levels";
    // The reply carries the message's id wherever an integer one can be read, and null otherwise.
    // The row with id 9 puts the deep arguments first, so the id must be found even behind them.
    // An empty command name still counts as a name, which leaves two spaces in "Command  not
    // found".
    struct Row {
        std::string text;
        json id;
        std::string error;
    } rows[] = {
        {"not json", nullptr, "invalid message: not a JSON object"},
        {"", nullptr, "invalid message: not a JSON object"},
        {"[1,2]", nullptr, "invalid message: not a JSON object"},
        {"\"text\"", nullptr, "invalid message: not a JSON object"},
        {"{\"cmd\":\"core_info\"}", nullptr, "invalid message: no integer id"},
        {"{\"id\":\"7\",\"cmd\":\"core_info\"}", nullptr, "invalid message: no integer id"},
        {"{\"id\":1.5,\"cmd\":\"core_info\"}", nullptr, "invalid message: no integer id"},
        {"{\"id\":3}", 3, "invalid message: no command name"},
        {"{\"id\":3,\"cmd\":42}", 3, "invalid message: no command name"},
        {"{\"id\":3,\"cmd\":\"\"}", 3, "Command  not found"},
        {"{\"id\":4,\"cmd\":\"plugin:event|listen\",\"args\":{}}", 4,
         "invalid args for command plugin:event|listen: missing `event`"},
        {"{\"id\":4,\"cmd\":\"plugin:event|listen\",\"args\":[1]}", 4,
         "invalid args for command plugin:event|listen: missing `event`"},
        {"{\"id\":5,\"cmd\":\"plugin:opener|reveal_item_in_dir\",\"args\":{\"paths\":[1]}}", 5,
         "invalid args for command plugin:opener|reveal_item_in_dir: `paths` must hold strings"},
        {"{\"id\":5,\"cmd\":\"plugin:opener|reveal_item_in_dir\"}", 5,
         "invalid args for command plugin:opener|reveal_item_in_dir: missing `paths`"},
        // Arguments nested past any command's: answered by id, never copied or walked.
        {"{\"id\":8,\"cmd\":\"scan_takes\",\"args\":{\"dest\":" + deep + "}}", 8, too_deep},
        {"{\"args\":" + deep + ",\"cmd\":\"plugin:app|version\",\"id\":9}", 9, too_deep},
    };
    for (const auto& r : rows) {
        page.clear();
        bridge.handle_message(r.text, "main", true);
        auto replies = page.wait_for(1);
        ASSERT_EQ(replies.size(), 1u) << r.text;
        EXPECT_EQ(replies[0]["id"], r.id) << r.text;
        EXPECT_EQ(replies[0]["ok"], false) << r.text;
        EXPECT_EQ(replies[0]["error"], r.error) << r.text;
    }
    // Arguments the dispatcher cannot decode are answered by it, not dropped.
    json r = call("scan_takes", {{"dest", 5}});
    EXPECT_EQ(r["ok"], false);
    // From a remote page the origin decides before anything else is read.
    page.clear();
    // The same nesting that was answered with the recursion error for the local page now gets the
    // ACL refusal, which shows that the origin is checked first.
    bridge.handle_message("{\"id\":10,\"cmd\":\"core_info\",\"args\":" + deep + "}", "main", false);
    auto remote = page.wait_for(1);
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0], json::parse(R"({"id":10,"ok":false,"error":"Command core_info not allowed by ACL"})"));
}

TEST_F(BridgeTest, EventsReachThePageOnlyWhileItListens) {
    // The payload is itself JSON text, so a string brings its own quotes.
    bridge.emit("log", "\"before\"");
    EXPECT_EQ(page.count(), 0u);
    json listen = call("plugin:event|listen", {{"event", "log"}});
    ASSERT_TRUE(listen["value"].is_number_integer());
    json second = call("plugin:event|listen", {{"event", "log"}});
    // Two subscriptions to one event need ids of their own, or ending one could end the other.
    EXPECT_NE(second["value"], listen["value"]);

    page.clear();
    bridge.emit("log", "\"line — é \\u2028\"");
    bridge.emit("pull-progress", R"({"pct":5})");  // not listened to
    // One text, although two subscriptions are active: the page gets an event once, not once per
    // subscription.
    auto texts = page.wait_for(1);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], (json{{"event", "log"}, {"payload", "line — é \u2028"}}));

    // One subscription gone: the other still receives; both gone: nothing more.
    EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "log"}, {"id", listen["value"]}})["ok"]);
    page.clear();
    bridge.emit("log", "\"still\"");
    EXPECT_EQ(page.wait_for(1).size(), 1u);
    // This time the id is passed as `eventId`, above it was `id`; the bridge takes either.
    EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "log"}, {"eventId", second["value"]}})["ok"]);
    page.clear();
    bridge.emit("log", "\"gone\"");
    EXPECT_EQ(page.count(), 0u);

    // A reload forgets every subscription.
    call("plugin:event|listen", {{"event", "log"}});
    // The old page sends no unlisten when it is reloaded, so the bridge has to drop its
    // subscriptions on this call.
    bridge.page_reset();
    page.clear();
    bridge.emit("log", "\"after reload\"");
    EXPECT_EQ(page.count(), 0u);
}

TEST_F(BridgeTest, ThousandsOfCallsFromSeveralThreadsAreEachAnsweredOnce) {
    constexpr int kThreads = 4, kPerThread = 1500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Gives each call an id of its own from 0 to 5999: thread 2 at i = 5 sends 2 *
                // 1500 + 5 = 3005.
                int id = t * kPerThread + i;
                // The three commands take turns: one answered by the bridge's shell side, one by
                // the dispatcher, one unknown to both.
                const char* cmd = i % 3 == 0 ? "plugin:app|version" : i % 3 == 1 ? "auth_status" : "nope";
                bridge.handle_message(json{{"id", id}, {"cmd", cmd}, {"args", json::object()}}.dump(), "main", true);
            }
        });
    }
    // Joining only ends the sending; replies may still be on their way, so the count is waited for
    // afterwards.
    for (auto& t : threads) t.join();
    auto replies = page.wait_for(kThreads * kPerThread);
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // One counter per id: a lost reply leaves 0 and a repeated one gives 2, even where the total
    // comes out right.
    std::vector<int> seen(kThreads * kPerThread, 0);
    for (const auto& r : replies) {
        int id = r["id"].get<int>();
        ++seen[id];
        // Works i back out of the id: 3005 % 1500 = 5 and 5 % 3 = 2, the unknown command, so `ok`
        // must be false.
        EXPECT_EQ(r["ok"], id % kPerThread % 3 != 2) << r.dump();
    }
    for (int n : seen) EXPECT_EQ(n, 1);
}

// Compared as text, not as parsed JSON, so key order and the absence of spaces count too.
TEST(BridgeText, RepliesAndEventsAreJsonTexts) {
    EXPECT_EQ(reply_text(3, ok_value("v")), R"({"id":3,"ok":true,"value":"v"})");
    // An empty value would leave a hole in the JSON, so null is written in its place; an empty
    // event payload is treated alike.
    EXPECT_EQ(reply_text(3, Answer{true, "", ""}), R"({"id":3,"ok":true,"value":null})");
    // An error is plain text and is quoted and escaped here, whereas an event payload is already
    // JSON and goes in as it is.
    EXPECT_EQ(reply_text(3, failure("bad \"x\"\n")), R"({"id":3,"ok":false,"error":"bad \"x\"\n"})");
    EXPECT_EQ(event_text("log", "\"a\""), R"({"event":"log","payload":"a"})");
    EXPECT_EQ(event_text("session-expired", ""), R"({"event":"session-expired","payload":null})");
}
