// The program's entry: everything from the start of the process until the window's event loop
// runs. `run` is toolkit-free; the desktop shell comes in through the DesktopShell interface
// (app/shell provides one per platform: GTK/WebKit on Linux, WebView2 on Windows), so the steps
// can be tested with a shell of the test's making.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "common.hpp"
#include "session_store.hpp"
#include "shell_port.hpp"

namespace tarsk_app {

// The application's commands as the shell calls them: false when the name is unknown.
using CommandHandler = std::function<bool(const std::string& name, const nlohmann::json& args, Responder)>;

// What start-up needs of a desktop shell, in the order it uses it.
class DesktopShell {
public:
    virtual ~DesktopShell() = default;
    // The shell's port (events, asset scope) for the application handle.
    virtual std::shared_ptr<ShellPort> port() = 0;
    // Set-up: the managed state and the handler of the application's commands.
    virtual void install(std::shared_ptr<AppState> state, CommandHandler handler) = 0;
    // `start` starts work on a thread of its own that runs while the page loads (the session
    // restore). The shell calls it in run() once it is safe to have that thread beside its own
    // start (for GTK: after the window's set-up, see gtk_shell.cpp). Default: at once.
    virtual void while_page_loads(std::function<void()> start) { start(); }
    // Builds the descriptor of the embedded page files (on the main thread).
    virtual void prepare_assets() = 0;
    // Builds the application context from the descriptor; runs on the context thread. Throws
    // when the context cannot be built.
    virtual void build_context() = 0;
    // Opens the window the context describes and runs the event loop until the application
    // ends. Fails with the error text when the shell cannot start (for example without a display).
    virtual tessolvane_core::Status<std::string> run() = 0;
};

using DesktopShellFactory = std::function<std::unique_ptr<DesktopShell>(int argc, char** argv)>;

// The standard-error logger's settings, from TARSK_LOG (spdlog's "info,target=level" syntax,
// default "info") and TARSK_LOG_STYLE ("always", "never", "auto"; default "auto").
struct LoggerSettings {
    std::string levels = "info";
    enum class Colour { Always, Never, Auto } colour = Colour::Auto;
};
LoggerSettings logger_settings_from_env();
// Applies the level filter and adds a standard-error sink to the core's sink list.
void start_logger(const LoggerSettings& settings);

// The session to start with: the stored one, refreshed once when it expires within 300 seconds;
// none when nothing (readable) is stored or the refresh was refused as an expired sign-in (then
// the stored session is deleted).
std::optional<tessolvane_core::Session> restore_session();

// Runs restore_session on a thread of its own into `state` (AppState::restore_with), which must
// be in its restore (AppState::begin_restore); on this thread when no thread can be had.
void start_session_restore(const std::shared_ptr<AppState>& state);

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs `job` on a new thread with the given stack size and name, and waits for it. False when
// the thread cannot be created. An exception of `job` is rethrown here.
bool run_on_big_stack(std::size_t stack_bytes, const char* name, const std::function<void()>& job);

// The start-up steps; returns the process's exit code (0, or 101 when the context thread cannot
// be created, building the context fails, or the shell cannot start).
int run(int argc, char** argv, const DesktopShellFactory& make_shell);

// The most the exit waits for the answer of a session refresh already sent.
inline constexpr std::chrono::seconds kExitStoreWait{5};
// The most the exit then waits, on its own, for a credential-store write under way (an answer
// being stored, a sign-out's clear) to end.
inline constexpr std::chrono::seconds kExitWriteWait{10};

// Ends the process with `code` once the event loop has ended. Jobs (an upload, a pull, a sign-in)
// may still run on their own threads, and the shell never stops them: the process ends without
// running static destructors under them (the logger, the HTTP and TLS libraries' global state),
// as those would be torn down while the jobs still use them. Before it ends, the stored session
// is settled (session_store::hold_for_exit): the answer to a refresh already sent is awaited for
// `answer_wait` at most and stored (the backend has already used up the refresh token it
// presented); a credential-store write under way is let end, for `write_wait` at most of its own;
// and a sign-out the page sent that has not run yet (it waited for the session restore) is
// carried out: the stored session is cleared, and no answer that comes later is stored. Nothing
// else waits. Standard output and error are flushed.
[[noreturn]] void end_process(int code, std::chrono::milliseconds answer_wait = kExitStoreWait,
                              std::chrono::milliseconds write_wait = kExitWriteWait);

}  // namespace tarsk_app
