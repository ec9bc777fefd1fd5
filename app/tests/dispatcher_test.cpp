/*
 * Checks how a named command gets from the page's JSON arguments to its one answer, and what that
 * answer says when something fails. Hand-made entries go straight to `invoke_entry`, so a test can
 * choose the keys and the body, while built-in commands go by name through `call`. Both use the
 * handle of a `TestApp` created for that test. The remaining tests cover the log line's two
 * destinations, the JSON text format and a job runner that has already been shut down.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "commands_session.hpp"
#include "config.hpp"
#include "dispatcher.hpp"
#include "memory_shell.hpp"
#include "page_json.hpp"
#include "task_runner.hpp"

using namespace tarsk_app;
using tarsk_test::call;
using tarsk_test::TestApp;

namespace {

const std::string kMissingDest =
    "invalid args `dest` for command `scan_takes`: command scan_takes missing required key dest";

// The body returns its decoded arguments as a JSON array in key order, so a test can read back
// exactly what the command body received.
CommandEntry quick_echo(std::vector<std::string> keys) {
    CommandEntry e;
    e.name = "scan_takes";
    e.keys = std::move(keys);
    e.quick = [](const AppHandle&, const std::vector<std::string>& args) {
        PageJson arr = PageJson::array();
        for (auto& a : args) arr.push_back(a);
        return ok_json(page_json(arr));
    };
    return e;
}

// Turns the callback style into a plain call: the callback fulfils the promise from whichever
// thread answers, and `get` blocks until it has.
Answer run_entry(const TestApp& t, const CommandEntry& e, const nlohmann::json& args) {
    std::promise<Answer> p;
    auto f = p.get_future();
    invoke_entry(t.handle(), e, args, [&p](Answer a) { p.set_value(std::move(a)); });
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return f.get();
}

}  // namespace

TEST(Dispatcher, ArgumentDecodingTexts) {
    TestApp t;
    struct Case {
        std::vector<std::string> keys;
        nlohmann::json args;
        std::string error;  // empty: decodes
    };
    const std::string outer_dest = "invalid args `dest` for command `scan_takes`: ";
    // Null counts as present but of the wrong type, so it gets a different text from an absent
    // key. Keys are checked in their declared order: with both `dest` and `sub` absent, only
    // `dest` is reported. An empty string is a valid value, and an undeclared key such as `other`
    // is ignored.
    const std::vector<Case> cases = {
        {{"dest"}, nlohmann::json::object(), kMissingDest},
        {{"dest"}, {{"dest", nullptr}}, outer_dest + "invalid type: null, expected a string"},
        {{"dest"}, {{"dest", 5}}, outer_dest + "invalid type: integer `5`, expected a string"},
        {{"dest"}, {{"dest", true}}, outer_dest + "invalid type: boolean `true`, expected a string"},
        {{"dest"}, {{"dest", nlohmann::json::array()}}, outer_dest + "invalid type: sequence, expected a string"},
        {{"dest"}, {{"dest", nlohmann::json::object()}}, outer_dest + "invalid type: map, expected a string"},
        {{"dest", "sub"}, nlohmann::json::object(), kMissingDest},
        {{"dest", "sub"}, {{"dest", "x"}},
         "invalid args `sub` for command `scan_takes`: command scan_takes missing required key sub"},
        {{"dest"}, {{"dest", ""}}, ""},
        {{"dest"}, {{"dest", " Spaced É "}, {"other", 1}}, ""},
    };
    for (const auto& c : cases) {
        const Answer a = run_entry(t, quick_echo(c.keys), c.args);
        if (c.error.empty()) {
            // Stops here on failure, because the next line parses a value that only a successful
            // answer carries.
            ASSERT_TRUE(a.ok) << c.args.dump() << " -> " << a.error;
            EXPECT_EQ(nlohmann::json::parse(a.value_json)[0], c.args["dest"]) << "the argument arrives as sent";
        } else {
            EXPECT_FALSE(a.ok) << c.args.dump();
            EXPECT_EQ(a.error, c.error);
        }
    }
}

TEST(Dispatcher, NamesMatchExactly) {
    TestApp t;
    for (const char* name : {"Scan_takes", "scan_takes ", "core_info ", "CORE_INFO", "", "nope"}) {
        EXPECT_FALSE(call(t.handle(), name).handled) << '"' << name << '"';
    }
    // Shows that the exact name is known, so the refusals above come from spelling, case or the
    // trailing space alone.
    EXPECT_TRUE(call(t.handle(), "core_info").handled);
}

TEST(Dispatcher, CoreInfoAndAuthStatus) {
    TestApp t;
    tessolvane_core::config::set_active_config(
        {"https://abcdefghijklmnopqrst.example.co", "abcdefghijklmnopqrst", "11111111-2222-3333-4444-555555555555", "k"});
    auto info = call(t.handle(), "core_info", {{"unexpected", 1}});
    // The active config is shared by the whole process, so it is reset before the first assertion
    // that could leave the test early.
    tessolvane_core::config::reset_active_config();
    ASSERT_TRUE(info.answer.ok);
    EXPECT_EQ(info.answer.value_json,
              R"({"supabaseUrl":"https://abcdefghijklmnopqrst.example.co","clientId":"11111111-2222-3333-4444-555555555555","isStaging":true})");

    // With nobody signed in the answer is a successful null. The number under `dest` does no harm
    // because type checks apply only to keys the command declares.
    auto out = call(t.handle(), "auth_status", {{"dest", 3}, {"x", nullptr}});
    ASSERT_TRUE(out.answer.ok);
    EXPECT_EQ(out.answer.value_json, "null");

    t.state->replace_session(Session{"a", "r", "u", "ünï@example.com", 99});
    out = call(t.handle(), "auth_status");
    EXPECT_EQ(out.answer.value_json, "{\"email\":\"ünï@example.com\"}") << "UTF-8 is written as is";
}

TEST(Dispatcher, LongRunningFrame) {
    TestApp t;
    CommandEntry e;
    e.name = "pull";
    e.long_running = true;
    e.keys = {"dest"};
    std::atomic<int> jobs_started{0};
    e.task = [&](const AppHandle&, const std::vector<std::string>& args, JobRunner& jobs) {
        // `dest` is copied into the job, while the counter is shared by reference so the test can
        // read it afterwards.
        auto r = jobs.run<std::string>([&, dest = args[0]]() -> std::string {
            ++jobs_started;
            if (dest == "throw") throw std::runtime_error("bad \"thing\"\nhappened");
            // An int is not a `std::exception`, so there is no message to quote and the error ends
            // at "panicked".
            if (dest == "throw-int") throw 7;
            return dest + "!";
        });
        if (!r) return fail(std::move(r).error());
        return ok_json(json_string(r.value()));
    };

    Answer a = run_entry(t, e, nlohmann::json::object());
    EXPECT_EQ(a.error, "invalid args `dest` for command `pull`: command pull missing required key dest");
    EXPECT_EQ(jobs_started.load(), 0) << "no job starts when decoding fails";

    a = run_entry(t, e, {{"dest", "x"}});
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value_json, "\"x!\"");

    a = run_entry(t, e, {{"dest", "throw"}});
    EXPECT_FALSE(a.ok);
    // Only the two ends are compared, leaving what stands between "task " and " panicked" open.
    // The message is quoted and escaped, so its line break shows up as a backslash and an n.
    EXPECT_TRUE(a.error.starts_with("task ")) << a.error;
    EXPECT_TRUE(a.error.ends_with(R"( panicked with message "bad \"thing\"\nhappened")")) << a.error;

    a = run_entry(t, e, {{"dest", "throw-int"}});
    EXPECT_TRUE(a.error.starts_with("task ") && a.error.ends_with(" panicked")) << a.error;

    // Two long-running commands at once: both run, each answers its own call.
    CommandEntry slow = e;
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    slow.task = [&](const AppHandle&, const std::vector<std::string>& args, JobRunner& jobs) {
        auto r = jobs.run<std::string>([&, dest = args[0]] {
            int now = ++inside;
            int prev = max_inside.load();
            // Raises the maximum without losing a concurrent update: a failed exchange reloads
            // `prev`, and the loop ends once the stored maximum is at least `now`. The second job
            // to enter has `now` 2 against `prev` 1 and stores 2.
            while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {}
            // Holds the first job until the second has entered, for 200 rounds of 5 ms, about a
            // second. If jobs ran one after another, the maximum would stay 1 and the last check
            // would fail instead of the test hanging.
            for (int i = 0; i < 200 && max_inside.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            --inside;
            return dest;
        });
        return ok_json(json_string(r.value()));
    };
    std::promise<Answer> p1, p2;
    invoke_entry(t.handle(), slow, {{"dest", "one"}}, [&](Answer x) { p1.set_value(x); });
    // Started before the first answer is awaited; otherwise the jobs could not overlap.
    invoke_entry(t.handle(), slow, {{"dest", "two"}}, [&](Answer x) { p2.set_value(x); });
    EXPECT_EQ(p1.get_future().get().value_json, "\"one\"");
    EXPECT_EQ(p2.get_future().get().value_json, "\"two\"");
    EXPECT_EQ(max_inside.load(), 2) << "the two jobs overlapped";
}

// A command body that throws, outside its job, is still answered once: with the exception's text,
// or with the panic text when what it threw is no standard exception.
TEST(Dispatcher, BodiesThatThrowAreAnsweredOnce) {
    TestApp t;
    struct Case {
        bool long_running;
        std::function<void()> thrower;
        std::string want_prefix, want_suffix;
    };
    // The same two throws go through both kinds of entry. An empty suffix matches any text, so
    // those rows check only the beginning.
    const std::vector<Case> cases = {
        {true, [] { throw 42; }, "task ", " panicked"},
        {true, [] { throw std::runtime_error("no such folder"); }, "no such folder", ""},
        {false, [] { throw 42; }, "task ", " panicked"},
        {false, [] { throw std::runtime_error("no such folder"); }, "no such folder", ""},
    };
    for (const auto& c : cases) {
        CommandEntry e;
        e.name = "pull";
        e.long_running = c.long_running;
        if (c.long_running) {
            e.task = [&](const AppHandle&, const std::vector<std::string>&, JobRunner&) -> Answer {
                c.thrower();
                return ok_null();
            };
        } else {
            e.quick = [&](const AppHandle&, const std::vector<std::string>&) -> Answer {
                c.thrower();
                return ok_null();
            };
        }
        // Shared ownership lets a late second answer still count after this round's locals are
        // gone.
        auto answers = std::make_shared<std::atomic<int>>(0);
        std::promise<Answer> p;
        auto f = p.get_future();
        invoke_entry(t.handle(), e, nlohmann::json::object(), [&p, answers](Answer a) {
            // Only the first answer fulfils the promise, since a second `set_value` would throw
            // and hide the count being tested.
            if (answers->fetch_add(1) == 0) p.set_value(std::move(a));
        });
        ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const Answer a = f.get();
        EXPECT_FALSE(a.ok);
        EXPECT_TRUE(a.error.starts_with(c.want_prefix) && a.error.ends_with(c.want_suffix)) << a.error;
        // Gives a second answer time to arrive before the count is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(answers->load(), 1);
    }
}

TEST(Dispatcher, LogUi) {
    TestApp t;
    testing::internal::CaptureStderr();
    t.handle().log_ui("");
    t.handle().log_fn()("Pulled 3 takes — done…");
    const std::string err = testing::internal::GetCapturedStderr();
    // The empty message still produces its own line, hence the leading newline.
    EXPECT_EQ(err, "\nPulled 3 takes — done…\n");
    const auto events = t.shell->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "log");
    // The payload is JSON text, so an empty message is two quotes rather than nothing.
    EXPECT_EQ(events[0].payload, "\"\"");
    EXPECT_EQ(events[1].payload, "\"Pulled 3 takes — done…\"");

    t.shell->set_fail_emits(true);
    testing::internal::CaptureStderr();
    t.handle().log_ui("still written");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "still written\n") << "a failed emit is ignored";
}

TEST(Dispatcher, PageJsonRules) {
    PageJson rec = PageJson::object();
    rec["takeId"] = "tk1";
    // The largest 64-bit unsigned value, which a detour through a signed integer or a double would
    // change.
    rec["bytesDone"] = std::uint64_t{18446744073709551615ull};
    rec["name"] = std::string("caf\xc3\xa9 \"q\"\n");
    rec["none"] = nullptr;
    // Keys keep the order they were inserted in; sorted, `bytesDone` would come first.
    EXPECT_EQ(page_json(rec), "{\"takeId\":\"tk1\",\"bytesDone\":18446744073709551615,\"name\":\"café \\\"q\\\"\\n\",\"none\":null}");
    // The lone byte ff is replaced by U+FFFD, whose UTF-8 bytes are ef bf bd.
    EXPECT_EQ(json_string(std::string("bad\xff")), "\"bad\xef\xbf\xbd\"") << "invalid UTF-8 never breaks the answer";
}

TEST(Dispatcher, ShutDownRuntimeCancelsJobs) {
    TaskRunner runner;
    runner.shutdown();
    JobRunner jobs(runner);
    bool ran = false;
    // After the shutdown `run` returns an error without calling the job, so `ran` stays false.
    auto r = jobs.run<int>([&] { ran = true; return 1; });
    EXPECT_FALSE(ran);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("task ") && r.error().ends_with(" was cancelled")) << r.error();
}
