// On Linux the device library reaches the phone through usbmuxd. Its endpoint is the UNIX socket
// /var/run/usbmuxd, or the address in USBMUXD_SOCKET_ADDRESS read the way libusbmuxd reads it:
// "UNIX:/path" or "host:port". A value that does not parse falls back to the default socket, as
// the library does.
// The probe connects within 500 ms and closes at once without sending anything.
#include "platform/device_service.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessolvane_core::platform {

namespace {

constexpr const char* kDefaultSocket = "/var/run/usbmuxd";
constexpr int kProbeLimitMs = 500;

// Non-blocking connect, waiting at most until `deadline_ms` runs out.
bool connect_within(int family, const sockaddr* addr, socklen_t len, int limit_ms) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool ok = false;
    if (::connect(fd, addr, len) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS || errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        int r;
        do {
            r = ::poll(&p, 1, limit_ms);
        } while (r < 0 && errno == EINTR);
        if (r > 0) {
            int so_error = 0;
            socklen_t sl = sizeof so_error;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &sl) == 0 && so_error == 0;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

DeviceServiceEndpoint device_service_endpoint() {
    if (const char* v = std::getenv("USBMUXD_SOCKET_ADDRESS")) {
        if (auto e = parse_device_service_address(v)) return *e;
    }
    DeviceServiceEndpoint e;
    e.unix_socket = true;
    e.path = kDefaultSocket;
    return e;
}

bool device_service_missing() {
    DeviceServiceEndpoint e = device_service_endpoint();
    if (e.unix_socket) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (e.path.size() >= sizeof addr.sun_path) return true;
        std::memcpy(addr.sun_path, e.path.data(), e.path.size());
        return !connect_within(AF_UNIX, reinterpret_cast<sockaddr*>(&addr), sizeof addr, kProbeLimitMs);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(e.host.c_str(), e.port.c_str(), &hints, &found) != 0 || !found) return true;
    bool reached = false;
    for (addrinfo* a = found; a && !reached; a = a->ai_next) {
        reached = connect_within(a->ai_family, a->ai_addr, a->ai_addrlen, kProbeLimitMs);
    }
    ::freeaddrinfo(found);
    return !reached;
}

std::string device_service_missing_text() {
    return "Apple device service (usbmuxd) not found — install usbmuxd from your distribution's packages, plug in "
           "and unlock the iPhone so that it starts, then retry.";
}

}  // namespace tessolvane_core::platform
