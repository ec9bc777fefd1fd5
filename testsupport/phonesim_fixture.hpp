// Starts the phone simulator (testsupport/phonesim/phonesim.py) for one test and points the device
// library at it through USBMUXD_SOCKET_ADDRESS. The simulator listens on a UNIX socket in a
// private temporary folder, lives at most a few minutes, ends with this process, and is stopped by
// its PID when the fixture goes out of scope.
//
// The variable is process-global, so one simulator at a time per process. Tests should check
// `attached_udid()` against `udid()` so that they never talk to a real phone by accident.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libimobiledevice/libimobiledevice.h>

#ifndef TARSK_SOURCE_DIR
#error "phonesim_fixture.hpp needs TARSK_SOURCE_DIR"
#endif

namespace tarsk_test {

class PhoneSim {
public:
    static constexpr const char* kUdid = "00008101-000A1B2C3D4E5F60";

    enum class Transport { UnixSocket, Tcp };

    // Serves `root` (a folder holding Documents/...) with the simulator's extra command-line
    // switches in `args` (for example {"--fault", "no-device"}), on a UNIX socket or on TCP at
    // 127.0.0.1 with a free port.
    explicit PhoneSim(const std::filesystem::path& root, std::vector<std::string> args = {},
                      Transport transport = Transport::UnixSocket) {
        char tmpl[] = "/tmp/phonesim-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        // Debian's interpreter: a per-user Python manager's shims depend on HOME, which the test
        // run points at a scratch folder.
        const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        std::vector<std::string> argv = {python,
                                         std::string(TARSK_SOURCE_DIR) + "/testsupport/phonesim/phonesim.py",
                                         "--root", root.string(),
                                         "--ready-file", (dir_ / "ready").string(),
                                         "--trace", trace_path().string(),
                                         "--udid", kUdid,
                                         "--lifetime", "600"};
        if (transport == Transport::UnixSocket) {
            argv.push_back("--socket");
            argv.push_back((dir_ / "usbmuxd.sock").string());
        }
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            std::vector<char*> cargv;
            for (auto& a : argv) cargv.push_back(a.data());
            cargv.push_back(nullptr);
            ::execvp(cargv[0], cargv.data());
            ::_exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!std::filesystem::exists(dir_ / "ready")) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("phone simulator exited at start");
            }
            if (std::chrono::steady_clock::now() > deadline) {
                // The destructor does not run for a constructor that throws: end the child here.
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                throw std::runtime_error("phone simulator did not start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream in(dir_ / "ready");
        std::getline(in, address_);
        ::setenv("USBMUXD_SOCKET_ADDRESS", address_.c_str(), 1);
    }

    ~PhoneSim() {
        ::unsetenv("USBMUXD_SOCKET_ADDRESS");
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    PhoneSim(const PhoneSim&) = delete;
    PhoneSim& operator=(const PhoneSim&) = delete;

    const std::string& address() const { return address_; }
    std::string udid() const { return kUdid; }
    std::filesystem::path trace_path() const { return dir_ / "trace.txt"; }

    // One line per request the simulator answered ("usbmux Connect", "lockdown StartSession",
    // "afc READ_DIR /Documents", ...), in arrival order.
    std::vector<std::string> trace() const {
        std::vector<std::string> lines;
        std::ifstream in(trace_path());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The UDID of the device the library sees now ("" when none).
    static std::string attached_udid() {
        idevice_t device = nullptr;
        if (idevice_new(&device, nullptr) != IDEVICE_E_SUCCESS || !device) return "";
        char* udid = nullptr;
        idevice_get_udid(device, &udid);
        std::string out = udid ? udid : "";
        std::free(udid);
        idevice_free(device);
        return out;
    }

private:
    std::filesystem::path dir_;
    std::string address_;
    pid_t pid_ = -1;
};

}  // namespace tarsk_test
