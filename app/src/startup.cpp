#include "startup.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <pthread.h>
#include <system_error>
#include <thread>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "app_handle.hpp"
#include "auth.hpp"
#include "dispatcher.hpp"
#include "log.hpp"
#include "session_store.hpp"

namespace tarsk_app {

LoggerSettings logger_settings_from_env() {
    LoggerSettings s;
    if (const char* levels = std::getenv("TARSK_LOG"); levels && *levels) s.levels = levels;
    if (const char* style = std::getenv("TARSK_LOG_STYLE"); style && *style) {
        if (std::strcmp(style, "always") == 0) s.colour = LoggerSettings::Colour::Always;
        else if (std::strcmp(style, "never") == 0) s.colour = LoggerSettings::Colour::Never;
        else s.colour = LoggerSettings::Colour::Auto;
    }
    return s;
}

void start_logger(const LoggerSettings& settings) {
    namespace log = tessolvane_core::log;
    log::set_levels(settings.levels);
    spdlog::color_mode mode = settings.colour == LoggerSettings::Colour::Always  ? spdlog::color_mode::always
                              : settings.colour == LoggerSettings::Colour::Never ? spdlog::color_mode::never
                                                                                 : spdlog::color_mode::automatic;
    log::sinks()->add_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode));
    // 2026-12-17T04:56:14.123Z info     tessolvane_core::cloud: → GET http://…
    // Set for every logger (present and future), since each one hands its formatter to the sinks.
    spdlog::set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%eZ %^%-8l%$ %n: %v",
                                                                      spdlog::pattern_time_type::utc));
}

std::optional<tessolvane_core::Session> restore_session() {
    namespace store = tessolvane_core::session_store;
    namespace auth = tessolvane_core::auth;
    auto loaded = store::load_session();
    if (!loaded.ok() || !loaded.value()) return std::nullopt;  // a store error is dropped
    tessolvane_core::Session session = *loaded.value();
    if (!store::session_expires_within(session, 300)) return session;

    auto refreshed = auth::refresh_session(session.refresh_token);
    if (refreshed.ok()) return std::move(refreshed).value();
    if (refreshed.error().kind == auth::AuthError::Case::SignInExpired) {
        (void)store::clear_session();
        return std::nullopt;
    }
    return session;  // no network, an endpoint error, a store refusing the new session
}

void start_session_restore(const std::shared_ptr<AppState>& state) {
    try {
        std::thread([state] { state->restore_with(restore_session); }).detach();
    } catch (const std::system_error&) {
        state->restore_with(restore_session);  // no thread to be had: restore here
    }
}

namespace {

struct ThreadJob {
    const std::function<void()>* job;
    const char* name;
    std::exception_ptr failure;
};

void* thread_main(void* arg) {
    auto* t = static_cast<ThreadJob*>(arg);
    // Named by itself before the job starts (named from outside, the job could start unnamed).
    pthread_setname_np(pthread_self(), t->name);
    try {
        (*t->job)();
    } catch (...) {
        t->failure = std::current_exception();
    }
    return nullptr;
}

}  // namespace

bool run_on_big_stack(std::size_t stack_bytes, const char* name, const std::function<void()>& job) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    ThreadJob t{&job, name, nullptr};
    pthread_t thread;
    bool created = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                   pthread_create(&thread, &attr, &thread_main, &t) == 0;
    pthread_attr_destroy(&attr);
    if (!created) return false;
    pthread_join(thread, nullptr);
    if (t.failure) std::rethrow_exception(t.failure);
    return true;
}

int run(int argc, char** argv, const DesktopShellFactory& make_shell) {
    // 1. The standard-error logger.
    start_logger(logger_settings_from_env());

    // 2. and 3. The application state, whose session is restored (refreshed once when it is about
    // to expire) on a thread of its own while the page loads, so that the window does not wait for
    // the credential store: until the restore ends, whatever reads the session waits for it
    // (AppState).
    auto state = std::make_shared<AppState>();
    state->begin_restore();

    // 4. The desktop shell with the state and the command handler.
    std::unique_ptr<DesktopShell> shell = make_shell(argc, argv);
    AppHandle app{state, shell->port()};
    shell->install(state, [app](const std::string& name, const nlohmann::json& args, Responder respond) {
        return invoke_handler(app, name, args, std::move(respond));
    });
    shell->while_page_loads([state] { start_session_restore(state); });

    // 5. The descriptor of the embedded page.
    shell->prepare_assets();

    // 6. The application context, built on a thread with a large stack.
    try {
        if (!run_on_big_stack(kContextThreadStack, "tarsk-context", [&] { shell->build_context(); })) {
            std::fputs("unable to create thread with 8MiB stack\n", stderr);
            return 101;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "building the application context panicked: %s\n", e.what());
        return 101;
    } catch (...) {
        std::fputs("building the application context panicked\n", stderr);
        return 101;
    }

    // 7. The window and its event loop.
    if (auto ran = shell->run(); !ran) {
        std::fprintf(stderr, "error while running the application: %s\n", ran.error().c_str());
        return 101;
    }
    return 0;
}

void end_process(int code, std::chrono::milliseconds answer_wait, std::chrono::milliseconds write_wait) {
    (void)tessolvane_core::session_store::hold_for_exit(answer_wait, write_wait);
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace tarsk_app
