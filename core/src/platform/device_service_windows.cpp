// The Apple Mobile Device Service listens on 127.0.0.1:27015. A TCP connect with a 500 ms limit
// tells whether it runs; the connection is closed at once without sending anything.
#include "platform/device_service.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace tessolvane_core::platform {

namespace {

struct WinsockSession {
    bool ok = false;
    WinsockSession() {
        WSADATA data;
        ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockSession() {
        if (ok) WSACleanup();
    }
};

}  // namespace

bool device_service_missing() { return loopback_port_missing(27015); }

bool loopback_port_missing(unsigned short port) {
    WinsockSession wsa;
    if (!wsa.ok) return true;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return true;
    u_long non_blocking = 1;
    ioctlsocket(s, FIONBIO, &non_blocking);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    bool connected = false;
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        connected = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval limit{0, 500 * 1000};
        // A refused connect shows in the except set, a made one in the write set.
        if (select(0, nullptr, &writable, &failed, &limit) > 0 && FD_ISSET(s, &writable)) {
            int so_error = 0;
            int len = sizeof so_error;
            connected = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) == 0 &&
                        so_error == 0;
        }
    }
    closesocket(s);
    return !connected;
}

std::string device_service_missing_text() {
    return "Apple Mobile Device Service not found — install Apple Devices from the Microsoft Store and launch it "
           "once, then retry.";
}

}  // namespace tessolvane_core::platform
