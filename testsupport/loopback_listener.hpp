// A TCP listener on 127.0.0.1 for tests, on Linux and on Windows: a free port or a fixed one, and
// a way to fill its accept queue so that further connects get no answer (the peer sees a timeout).
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tarsk_test {

#ifdef _WIN32
using socket_t = SOCKET;
inline constexpr socket_t kNoSocket = INVALID_SOCKET;
inline void close_socket(socket_t s) { closesocket(s); }
inline void set_env(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }
inline void unset_env(const char* name) { _putenv_s(name, ""); }
struct SocketsReady {
    SocketsReady() {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
    }
    ~SocketsReady() { WSACleanup(); }
};
#else
using socket_t = int;
inline constexpr socket_t kNoSocket = -1;
inline void close_socket(socket_t s) { ::close(s); }
inline void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
inline void unset_env(const char* name) { ::unsetenv(name); }
struct SocketsReady {};
#endif

class LoopbackListener {
public:
    // Port 0 takes a free port. Throws when the port cannot be bound.
    explicit LoopbackListener(int port = 0, int backlog = 4) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (fd_ == kNoSocket) throw std::runtime_error("socket failed");
        sockaddr_in a = loopback(port);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0) {
            close_socket(fd_);
            throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~LoopbackListener() {
        for (auto s : pending_) close_socket(s);
        close_socket(fd_);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Accepts one peer and returns how many bytes it sent before it closed.
    long drain_one() {
        socket_t c = ::accept(fd_, nullptr, nullptr);
        if (c == kNoSocket) return -1;
        long total = 0;
        char buf[64];
        for (int n; (n = static_cast<int>(::recv(c, buf, sizeof buf, 0))) > 0;) total += n;
        close_socket(c);
        return total;
    }

    // Opens `count` connections that are never accepted: with a backlog of 0 or 1 the accept queue
    // is then full, and the kernel drops further connection requests without answering.
    void fill_accept_queue(int count) {
        for (int i = 0; i < count; ++i) {
            socket_t s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#ifdef _WIN32
            u_long on = 1;
            ioctlsocket(s, FIONBIO, &on);
#else
            ::fcntl(s, F_SETFL, O_NONBLOCK);
#endif
            sockaddr_in a = loopback(port_);
            ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pending_.push_back(s);
        }
    }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<unsigned short>(port));
        return a;
    }

    [[maybe_unused]] SocketsReady sockets_;  // held for its lifetime (Winsock on Windows)
    socket_t fd_ = kNoSocket;
    int port_ = 0;
    std::vector<socket_t> pending_;
};

}  // namespace tarsk_test
