// Opening a URL in the user's browser on Linux, as a desktop user expects it: the desktop's default
// handler for the URL's scheme (GIO, as the file manager and other programs use it), then
// xdg-open, then the system's x-www-browser. A Debian machine with a browser but no desktop
// default has no GIO handler, yet xdg-open or x-www-browser starts the browser.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>

#include "platform/browser.hpp"

extern char** environ;

namespace tessolvane_core::platform {

namespace {

// How long an opener program may take to fail before it counts as started. xdg-open on a
// desktop hands the URL over and ends at once; without one it runs the browser itself and only
// ends when the browser does; a missing handler ends it quickly with a non-zero status.
constexpr auto OPENER_GRACE = std::chrono::seconds(2);

// Starts `program` (looked up on PATH) with the URL as its one argument; no shell is involved.
Status<std::string> run_opener(const char* program, const std::string& url) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The browser inherits none of our other descriptors (connections, the keyring's bus).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string arg0 = program, arg1 = url;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return err(rc == ENOENT ? std::string("not found") : std::string(std::strerror(rc)));

    const auto until = std::chrono::steady_clock::now() + OPENER_GRACE;
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
            if (WIFEXITED(status)) return err(fmt::format("exited with status {}", WEXITSTATUS(status)));
            return err(fmt::format("ended by signal {}", WIFSIGNALED(status) ? WTERMSIG(status) : 0));
        }
        if (done < 0 && errno != EINTR) return {};  // reaped elsewhere: it was started
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still running: it is the browser (or waits on it). Reap it whenever it ends.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    return {};
}

}  // namespace

Status<std::string> open_in_default_browser(const std::string& url) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    std::string text = error && error->message ? error->message : "no application handles the URL";
    if (error) g_error_free(error);
    for (const char* program : {"xdg-open", "x-www-browser"}) {
        auto started = run_opener(program, url);
        if (started) return {};
        text += fmt::format("; {}: {}", program, started.error());
    }
    return err(std::move(text));
}

}  // namespace tessolvane_core::platform
