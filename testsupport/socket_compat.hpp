// The BSD socket calls of the test servers and clients on both platforms: on Windows they are
// Winsock's, started once per test program. Sockets are kept in an `int` as on POSIX (Winsock's
// handles fit in 32 bits).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif
#ifndef SHUT_WR
#define SHUT_RD SD_RECEIVE
#define SHUT_WR SD_SEND
#define SHUT_RDWR SD_BOTH
#endif

namespace tarsk_test {
struct WinsockStarted {
    WinsockStarted() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
};
inline const WinsockStarted winsock_started;

inline int close_socket(int s) { return ::closesocket(static_cast<SOCKET>(s)); }
// Whether the socket has something to read (or a connection to accept) within the time.
inline bool wait_readable(int s, int timeout_ms) {
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(s);
    p.events = POLLIN;
    return ::WSAPoll(&p, 1, timeout_ms) > 0;
}
}  // namespace tarsk_test
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarsk_test {
inline int close_socket(int s) { return ::close(s); }
inline bool wait_readable(int s, int timeout_ms) {
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}
}  // namespace tarsk_test
#endif
