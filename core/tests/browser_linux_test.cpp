// Finding the user's browser on Linux: the desktop's default handler for the scheme, then
// xdg-open, then x-www-browser. Every opener here is a stand-in script in a scratch folder; the
// search path and the desktop's data and configuration folders point only there, so no real
// browser can start. Each case runs in a child process, since GIO reads the desktop's settings
// once per process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/browser.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kUrl = "https://example.invalid/auth/v1/oauth/authorize?state=s&scope=email";

struct Scratch {
    tarsk_test::TempTree tree;
    fs::path root = tree.root();
    Scratch() {
        for (const char* d : {"bin", "data/applications", "config", "dirs", "home"}) fs::create_directories(root / d);
    }

    // A stand-in opener: records its pid in pid-<name>, its arguments in called-<name>, then
    // `tail` (shell text) decides how it ends.
    fs::path standin(const std::string& name, const std::string& tail, const fs::path& dir) const {
        const fs::path p = dir / name;
        std::ofstream(p) << "#!/bin/sh\necho $$ > '" << (root / ("pid-" + name)).string() << "'\n"
                         << "echo \"$*\" > '" << (root / ("called-" + name)).string() << ".tmp'\n"
                         << "/bin/mv '" << (root / ("called-" + name)).string() << ".tmp' '"
                         << (root / ("called-" + name)).string() << "'\n"
                         << tail << "\n";
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
    void desktop_default() const {
        const fs::path exe = standin("desktop-browser", "exit 0", root / "home");
        std::ofstream(root / "data/applications/standin-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" << exe.string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
        std::ofstream(root / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=standin-browser.desktop\n"
               "x-scheme-handler/https=standin-browser.desktop\n";
    }
    // What a stand-in was called with, waiting a while for one that starts asynchronously;
    // "<not called>" when it never ran.
    std::string called(const std::string& name, std::chrono::milliseconds patience = 0ms) const {
        const fs::path p = root / ("called-" + name);
        const auto until = std::chrono::steady_clock::now() + patience;
        while (!fs::exists(p) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        if (!fs::exists(p)) return "<not called>";
        std::ifstream in(p);
        std::string line;
        std::getline(in, line);
        return line;
    }
    void kill_standin(const std::string& name) const {
        std::ifstream in(root / ("pid-" + name));
        pid_t pid = 0;
        if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
    }

    // Opens kUrl in a child process whose environment knows only the scratch folder. Returns
    // "ok" or the error text.
    std::string open_in_child() const {
        int fds[2];
        if (::pipe(fds) != 0) return "<pipe>";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            ::setenv("PATH", (root / "bin").c_str(), 1);
            ::setenv("HOME", (root / "home").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
            ::setenv("XDG_DATA_DIRS", (root / "dirs").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
            ::setenv("XDG_CONFIG_DIRS", (root / "dirs").c_str(), 1);
            ::unsetenv("BROWSER");
            auto r = tessolvane_core::platform::open_in_default_browser(kUrl);
            const std::string out = r ? "ok" : r.error();
            (void)!::write(fds[1], out.data(), out.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return out;
    }
};

}  // namespace

TEST(BrowserLinux, TheDesktopDefaultComesFirst) {
    Scratch s;
    s.desktop_default();
    s.standin("xdg-open", "exit 0", s.root / "bin");
    s.standin("x-www-browser", "exit 0", s.root / "bin");
    EXPECT_EQ(s.open_in_child(), "ok");
    EXPECT_EQ(s.called("desktop-browser", 20s), kUrl);
    EXPECT_EQ(s.called("xdg-open"), "<not called>");
    EXPECT_EQ(s.called("x-www-browser"), "<not called>");
}

TEST(BrowserLinux, WithoutADesktopDefaultXdgOpenThenXWwwBrowser) {
    struct Case {
        const char* name;
        const char* xdg_open;  // nullptr: not installed
        const char* x_www_browser;
        std::string result;
        std::string xdg_called, x_called;
    };
    const Case cases[] = {
        {"xdg-open hands the URL over", "exit 0", "exit 0", "ok", kUrl, "<not called>"},
        {"xdg-open runs the browser itself and keeps running", "exec /bin/sleep 30", "exit 0", "ok", kUrl, "<not called>"},
        {"xdg-open finds no handler", "exit 3", "exit 0", "ok", kUrl, kUrl},
        {"no xdg-open", nullptr, "exit 0", "ok", "<not called>", kUrl},
        {"nothing at all", nullptr, nullptr, "; xdg-open: not found; x-www-browser: not found", "<not called>",
         "<not called>"},
        {"both fail", "exit 3", "exit 1", "; xdg-open: exited with status 3; x-www-browser: exited with status 1",
         kUrl, kUrl},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        if (c.xdg_open) s.standin("xdg-open", c.xdg_open, s.root / "bin");
        if (c.x_www_browser) s.standin("x-www-browser", c.x_www_browser, s.root / "bin");
        const std::string result = s.open_in_child();
        if (c.result == "ok") {
            EXPECT_EQ(result, "ok");
        } else {
            // GIO's own text first (no handler for the scheme), then each opener's outcome.
            EXPECT_TRUE(result.size() > c.result.size() && result.ends_with(c.result)) << result;
        }
        EXPECT_EQ(s.called("xdg-open"), c.xdg_called);
        EXPECT_EQ(s.called("x-www-browser"), c.x_called);
        s.kill_standin("xdg-open");
    }
}
