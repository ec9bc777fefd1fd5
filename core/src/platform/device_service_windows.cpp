// The Apple Mobile Device Service listens on 127.0.0.1:27015; the device library connects there
// unless USBMUXD_SOCKET_ADDRESS names another "host:port" (a "UNIX:" value means nothing on
// Windows and is passed over, as by the library). A TCP connect with a 500 ms limit tells whether
// the service runs; the connection is closed at once without sending anything.
#include "platform/device_service.hpp"

#include <cstdlib>

#include <winsock2.h>
#include <ws2tcpip.h>

namespace tessolvane_core::platform {

namespace {

constexpr int kProbeLimitMs = 500;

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

// Non-blocking connect, waiting at most `limit_ms`. A refused connect shows in the except set.
bool connect_within(const addrinfo& a, int limit_ms) {
    SOCKET s = socket(a.ai_family, a.ai_socktype, a.ai_protocol);
    if (s == INVALID_SOCKET) return false;
    u_long non_blocking = 1;
    ioctlsocket(s, FIONBIO, &non_blocking);
    bool connected = false;
    if (connect(s, a.ai_addr, static_cast<int>(a.ai_addrlen)) == 0) {
        connected = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval limit{0, limit_ms * 1000};
        if (select(0, nullptr, &writable, &failed, &limit) > 0 && FD_ISSET(s, &writable)) {
            int so_error = 0;
            int len = sizeof so_error;
            connected = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) == 0 &&
                        so_error == 0;
        }
    }
    closesocket(s);
    return connected;
}

}  // namespace

DeviceServiceEndpoint device_service_endpoint() {
    if (const char* v = std::getenv("USBMUXD_SOCKET_ADDRESS")) {
        auto e = parse_device_service_address(v);
        if (e && !e->unix_socket) return *e;
    }
    DeviceServiceEndpoint e;
    e.host = "127.0.0.1";
    e.port = "27015";
    return e;
}

bool device_service_missing() {
    WinsockSession wsa;
    if (!wsa.ok) return true;
    DeviceServiceEndpoint e = device_service_endpoint();
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(e.host.c_str(), e.port.c_str(), &hints, &found) != 0 || !found) return true;
    bool reached = false;
    for (addrinfo* a = found; a && !reached; a = a->ai_next) reached = connect_within(*a, kProbeLimitMs);
    freeaddrinfo(found);
    return !reached;
}

std::string device_service_missing_text() {
    return "Apple Mobile Device Service not found — install Apple Devices from the Microsoft Store and launch it "
           "once, then retry.";
}

}  // namespace tessolvane_core::platform
