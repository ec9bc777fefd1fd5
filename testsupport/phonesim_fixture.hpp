// Starts the phone simulator (testsupport/phonesim/phonesim.py) for one test and points the device
// library at it through USBMUXD_SOCKET_ADDRESS. The simulator lives at most a few minutes, ends
// with this process, and is stopped when the fixture goes out of scope.
//
// On Linux it listens on a UNIX socket in a private temporary folder or on TCP, and is stopped by
// its PID. The Windows build's tests run under wine, which starts the host's Python as a host
// process: there the simulator always listens on TCP on 127.0.0.1 (a free port, or the device
// service's own 27015), its files live in the host's /tmp (wine's drive Z:), and it is stopped
// through a stop file, since wine gives no handle to a host process.
//
// The variable is process-global, so one simulator at a time per process. Tests should check
// `attached_udid()` against `udid()` so that they never talk to a real phone by accident.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if __has_include(<libimobiledevice/libimobiledevice.h>)
#include <libimobiledevice/libimobiledevice.h>
#define TARSK_PHONESIM_HAS_DEVICE_LIBRARY 1
#endif

#include "loopback_listener.hpp"

#ifndef TARSK_SOURCE_DIR
#error "phonesim_fixture.hpp needs TARSK_SOURCE_DIR"
#endif

namespace tarsk_test {

class PhoneSim {
public:
    static constexpr const char* kUdid = "00008101-000A1B2C3D4E5F60";
    static constexpr int kDeviceServicePort = 27015;

    enum class Transport { UnixSocket, Tcp, DeviceServicePort };

    // Serves `root` (a folder holding Documents/...) with the simulator's extra command-line
    // switches in `args` (for example {"--fault", "no-device"}). UnixSocket (Linux only), TCP at
    // 127.0.0.1 on a free port, or TCP at 127.0.0.1:27015 with USBMUXD_SOCKET_ADDRESS unset, so
    // that the library finds it where it finds the Apple Mobile Device Service on Windows.
    explicit PhoneSim(const std::filesystem::path& root, std::vector<std::string> args = {},
                      Transport transport = kDefaultTransport) {
        dir_ = make_private_dir();
        std::vector<std::string> argv = {python(),
                                         host_path(std::filesystem::path(TARSK_SOURCE_DIR) / "testsupport" /
                                                   "phonesim" / "phonesim.py"),
                                         "--root", host_path(root),
                                         "--ready-file", host_path(dir_ / "ready"),
                                         "--trace", host_path(trace_path()),
                                         "--stop-file", host_path(dir_ / "stop"),
                                         "--udid", kUdid,
                                         "--lifetime", "600"};
        if (transport == Transport::UnixSocket) {
            argv.push_back("--socket");
            argv.push_back(host_path(dir_ / "usbmuxd.sock"));
        } else if (transport == Transport::DeviceServicePort) {
            argv.push_back("--port");
            argv.push_back(std::to_string(kDeviceServicePort));
        }
        argv.insert(argv.end(), args.begin(), args.end());
        start(argv);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!std::filesystem::exists(dir_ / "ready")) {
            if (exited() || std::chrono::steady_clock::now() > deadline) {
                stop();
                throw std::runtime_error("phone simulator did not start (is the port free?)");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream in(dir_ / "ready");
        std::getline(in, address_);
        if (transport == Transport::DeviceServicePort) {
            unset_env("USBMUXD_SOCKET_ADDRESS");
        } else {
            set_env("USBMUXD_SOCKET_ADDRESS", address_);
        }
    }

    ~PhoneSim() {
        unset_env("USBMUXD_SOCKET_ADDRESS");
        stop();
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

#ifdef TARSK_PHONESIM_HAS_DEVICE_LIBRARY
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
#endif

    // A folder for a test's files that the simulator (a host process) can read too.
    static std::filesystem::path make_private_dir() {
#ifdef _WIN32
        std::random_device rd;
        for (int i = 0; i < 100; ++i) {
            std::filesystem::path p = std::filesystem::path(L"Z:\\tmp") / ("phonesim-" + std::to_string(rd()));
            if (std::filesystem::create_directory(p)) return p;
        }
        throw std::runtime_error("no private folder under Z:\\tmp");
#else
        char tmpl[] = "/tmp/phonesim-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        return tmpl;
#endif
    }

    // `p` as the simulator names it (for its switches that take a file).
#ifdef _WIN32
    // Z:\tmp\x as the host sees it: /tmp/x.
    static std::string host_path(const std::filesystem::path& p) {
        auto u8 = p.u8string();
        std::string s(u8.begin(), u8.end());
        if (s.size() >= 2 && (s[0] == 'Z' || s[0] == 'z') && s[1] == ':') s = s.substr(2);
        for (auto& c : s) {
            if (c == '\\') c = '/';
        }
        return s;
    }
#else
    static std::string host_path(const std::filesystem::path& p) { return p.string(); }
#endif

private:
#ifdef _WIN32
    static constexpr Transport kDefaultTransport = Transport::Tcp;
    static std::string python() { return "/usr/bin/python3"; }
    void start(const std::vector<std::string>& argv) {
        std::string line;  // each argument in double quotes (none holds one)
        for (const auto& a : argv) {
            if (!line.empty()) line += ' ';
            line += '"';
            line += a;
            line += '"';
        }
        std::wstring wline(line.begin(), line.end());  // the arguments are ASCII
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(nullptr, wline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            throw std::runtime_error("cannot start the phone simulator");
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        started_ = true;
    }
    bool exited() const { return false; }  // wine cannot tell; the start deadline covers it
    void stop() {
        if (!started_) return;
        started_ = false;
        std::ofstream(dir_ / "stop") << "stop";
        // Wait until the listener is gone, so that the next simulator can take the same port.
        if (address_.empty()) return;
        auto colon = address_.rfind(':');
        int port = std::stoi(address_.substr(colon + 1));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline && !port_closed(port)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    static bool port_closed(int port) {
        SocketsReady ready;
        SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<unsigned short>(port));
        bool closed = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
        closesocket(s);
        return closed;
    }
    bool started_ = false;
#else
    static constexpr Transport kDefaultTransport = Transport::UnixSocket;
    // Debian's interpreter: a per-user Python manager's shims depend on HOME, which the test
    // run points at a scratch folder.
    static std::string python() {
        return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    }
    void start(std::vector<std::string> argv) {
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            std::vector<char*> cargv;
            for (auto& a : argv) cargv.push_back(a.data());
            cargv.push_back(nullptr);
            ::execvp(cargv[0], cargv.data());
            ::_exit(127);
        }
    }
    bool exited() {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        return false;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
#endif

    std::filesystem::path dir_;
    std::string address_;
};

}  // namespace tarsk_test
