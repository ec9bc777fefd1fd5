// The start-up steps with a desktop shell of the test's making.
#include <pthread.h>

#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "log.hpp"
#include "memory_shell.hpp"
#include "startup.hpp"

using namespace tarsk_app;

namespace {

// The factory gives the shell away as a unique_ptr, so a test has no handle on it once run()
// returns. What the shell saw is kept here instead, and the test reads it afterwards.
struct Record {
    std::vector<std::string> steps;
    CommandHandler handler;
    std::shared_ptr<AppState> state;
    bool context_on_other_thread = false;
};

// Each override appends its own word to `steps` before it does anything else, so the vector shows
// both which steps ran and in what order, even when a step then fails.
class FakeDesktop : public DesktopShell {
public:
    FakeDesktop(Record& r, bool throw_in_build, std::optional<std::string> run_error)
        : r_(r), throw_in_build_(throw_in_build), run_error_(std::move(run_error)) {}
    std::shared_ptr<ShellPort> port() override {
        r_.steps.push_back("port");
        return port_;
    }
    void install(std::shared_ptr<AppState> state, CommandHandler handler) override {
        r_.steps.push_back("install");
        r_.state = std::move(state);
        r_.handler = std::move(handler);
    }
    void prepare_assets() override { r_.steps.push_back("assets"); }
    void build_context() override {
        r_.steps.push_back("context");
        // `main_` is taken when the fake is constructed, so this is true only when the context is
        // built on a thread other than the one that called the factory.
        r_.context_on_other_thread = main_ != pthread_self();
        // Thrown after the step is recorded, which is why the failing test finds "context" as the
        // last entry.
        if (throw_in_build_) throw std::runtime_error("application context: bad constant");
    }
    tessolvane_core::Status<std::string> run() override {
        r_.steps.push_back("run");
        if (run_error_) return tessolvane_core::err(*run_error_);
        return {};
    }

private:
    Record& r_;
    bool throw_in_build_;
    std::optional<std::string> run_error_;
    pthread_t main_ = pthread_self();
    std::shared_ptr<tarsk_test::MemoryShell> port_ = std::make_shared<tarsk_test::MemoryShell>();
};

DesktopShellFactory factory(Record& r, bool throw_in_build = false, std::optional<std::string> run_error = {}) {
    // The record is captured by reference and must outlive both the factory and the shell made
    // from it; the two failure settings are copied.
    return [&r, throw_in_build, run_error](int, char**) {
        return std::make_unique<FakeDesktop>(r, throw_in_build, run_error);
    };
}

// argv ends with a null entry that argc does not count, so the tests pass 1. The cast only
// satisfies the char** type: the literal must not be written to.
char* kArgv[] = {const_cast<char*>("tarsk-orvel"), nullptr};

}  // namespace

TEST(Startup, RunsTheStepsInOrderAndInstallsTheDispatcher) {
    Record r;
    EXPECT_EQ(run(1, kArgv, factory(r)), 0);
    EXPECT_EQ(r.steps, (std::vector<std::string>{"port", "install", "assets", "context", "run"}));
    EXPECT_TRUE(r.context_on_other_thread);
    ASSERT_TRUE(r.state);
    EXPECT_FALSE(r.state->cancel.is_set());

    // The answer arrives through a callback, so a promise carries it: get() below blocks until the
    // callback has run, on whichever thread that is.
    std::promise<Answer> answer;
    EXPECT_TRUE(r.handler("auth_status", nlohmann::json::object(), [&](Answer a) { answer.set_value(a); }));
    EXPECT_EQ(answer.get_future().get().value_json, "null");
    // An unknown command is refused by the return value, so the test expects no answer and passes
    // an empty callback.
    EXPECT_FALSE(r.handler("no_such_command", nlohmann::json::object(), [](Answer) {}));
}

TEST(Startup, ExitsWith101WhenTheContextCannotBeBuilt) {
    Record r;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(1, kArgv, factory(r, true)), 101);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("building the application context panicked"), std::string::npos) << err;
    EXPECT_EQ(r.steps.back(), "context") << "the shell never runs";
}

TEST(Startup, ExitsWith101WhenTheShellCannotStart) {
    Record r;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(1, kArgv, factory(r, false, "cannot open a display")), 101);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("error while running the application: cannot open a display"), std::string::npos) << err;
}

TEST(Startup, TheContextThreadHasAnEightMebibyteStackAndAName) {
    std::size_t stack = 0;
    char name[32] = {};
    // The lambda writes to locals of this test by reference, and they are read right after the
    // call, so the call must not return before the thread's work is done.
    bool ran = run_on_big_stack(kContextThreadStack, "tarsk-context", [&] {
        pthread_attr_t attr;
        // Reads the attributes of the running thread, so the size is the one it really got. The
        // attribute object filled here has to be destroyed after use.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        // Linux limits a thread name to 15 characters and the terminator; "tarsk-context" has 13
        // and comes back whole.
        pthread_getname_np(pthread_self(), name, sizeof name);
        // Deep use of the stack that a default 8 MiB main-thread limit would also allow.
        volatile char buf[6 * 1024 * 1024];
        // Writing both ends of the volatile buffer makes the thread really reach across 6 MiB,
        // which a stack much smaller than 8 MiB would not survive.
        buf[0] = 1;
        buf[sizeof buf - 1] = buf[0];
    });
    EXPECT_TRUE(ran);
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_STREQ(name, "tarsk-context");

    // The exception is thrown on the new thread but expected here, so it has to be carried over to
    // the caller.
    EXPECT_THROW(run_on_big_stack(kContextThreadStack, "x", [] { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    // A stack that cannot be had: the thread is not created.
    EXPECT_FALSE(run_on_big_stack(std::size_t(1) << 62, "x", [] {}));
}

TEST(Startup, LoggerSettingsComeFromTheEnvironment) {
    // A null pointer stands for an unset variable and "" for one set to nothing; both give the
    // defaults. The last row shows that an unknown style falls back to Auto.
    struct Row {
        const char* log;
        const char* style;
        std::string levels;
        LoggerSettings::Colour colour;
    } rows[] = {
        {nullptr, nullptr, "info", LoggerSettings::Colour::Auto},
        {"", "", "info", LoggerSettings::Colour::Auto},
        {"warn", "always", "warn", LoggerSettings::Colour::Always},
        {"info,tessolvane_core::cloud=debug", "never", "info,tessolvane_core::cloud=debug", LoggerSettings::Colour::Never},
        {"debug", "auto", "debug", LoggerSettings::Colour::Auto},
        {"debug", "sometimes", "debug", LoggerSettings::Colour::Auto},
    };
    for (const auto& r : rows) {
        // Each row must replace or remove what the row before it left in the environment, or a
        // null row would read old values.
        if (r.log) setenv("TARSK_LOG", r.log, 1); else unsetenv("TARSK_LOG");
        if (r.style) setenv("TARSK_LOG_STYLE", r.style, 1); else unsetenv("TARSK_LOG_STYLE");
        auto s = logger_settings_from_env();
        EXPECT_EQ(s.levels, r.levels);
        EXPECT_EQ(s.colour, r.colour);
    }
    unsetenv("TARSK_LOG");
    unsetenv("TARSK_LOG_STYLE");
}

TEST(Startup, TheLoggerWritesRecordsThatPassTheFilterToStandardError) {
    namespace log = tessolvane_core::log;
    start_logger({"warn", LoggerSettings::Colour::Never});
    testing::internal::CaptureStderr();
    log::target("tessolvane_core::cloud")->info("hidden info record");
    log::target("tessolvane_core::cloud")->warn("shown warn record");
    // Flushed while the capture is still on, so that a buffered record cannot miss the captured
    // text.
    log::target("tessolvane_core::cloud")->flush();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("hidden info record"), std::string::npos) << err;
    // The match begins at the Z just before the level, so whatever precedes it on the line is not
    // compared.
    EXPECT_NE(err.find("Z warning  tessolvane_core::cloud: shown warn record\n"), std::string::npos) << err;

    // The bare "info" applies to targets without an entry of their own: cloud passes info and
    // organize stops debug, while auth has its own level, error, and so stops even a warning.
    log::set_levels("info,tessolvane_core::auth=error");
    EXPECT_TRUE(log::target("tessolvane_core::cloud")->should_log(spdlog::level::info));
    EXPECT_FALSE(log::target("tessolvane_core::auth")->should_log(spdlog::level::warn));
    EXPECT_FALSE(log::target("tessolvane_core::organize")->should_log(spdlog::level::debug));
}
