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
inline int poll_socket(pollfd* fds, unsigned long n, int timeout_ms) { return ::WSAPoll(fds, n, timeout_ms); }
}  // namespace tarsk_test
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarsk_test {
inline int close_socket(int s) { return ::close(s); }
inline int poll_socket(pollfd* fds, nfds_t n, int timeout_ms) { return ::poll(fds, n, timeout_ms); }
}  // namespace tarsk_test
#endif
