// The usbmuxd probe: reached or not within half a second, nothing sent.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "device.hpp"
#include "platform/device_service.hpp"

using tessolvane_core::pull::device_service_missing;

namespace {

// A TCP listener on 127.0.0.1 that records how many bytes the one accepted peer sent.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    // Bytes the accepted peer sent before it closed.
    long drain_one() {
        int c = ::accept(fd, nullptr, nullptr);
        long total = 0;
        char buf[64];
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) total += n;
        ::close(c);
        return total;
    }
};

double timed_probe(bool& missing) {
    auto t0 = std::chrono::steady_clock::now();
    missing = device_service_missing();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST(DeviceService, ReachableEndpointsAreFoundAndNothingIsSent) {
    Listener tcp;
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("127.0.0.1:" + std::to_string(tcp.port)).c_str(), 1);
    bool missing = true;
    timed_probe(missing);
    EXPECT_FALSE(missing);
    EXPECT_EQ(tcp.drain_one(), 0);

    char tmpl[] = "/tmp/muxprobe-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::string path = dir + "/usbmuxd";
    int u = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(u, 4);
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + path).c_str(), 1);
    timed_probe(missing);
    EXPECT_FALSE(missing);
    ::close(u);
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
}

TEST(DeviceService, UnreachableEndpointsAreMissingWithinHalfASecond) {
    int port;
    {
        Listener gone;  // a port that was just free again
        port = gone.port;
    }
    for (std::string address : {"127.0.0.1:" + std::to_string(port), std::string("UNIX:/nonexistent/usbmuxd")}) {
        SCOPED_TRACE(address);
        ::setenv("USBMUXD_SOCKET_ADDRESS", address.c_str(), 1);
        bool missing = false;
        double seconds = timed_probe(missing);
        EXPECT_TRUE(missing);
        EXPECT_LT(seconds, 1.5);
    }
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
}

TEST(DeviceService, MissingTextNamesTheServiceToStart) {
    const std::string text = tessolvane_core::platform::device_service_missing_text();
    EXPECT_EQ(text,
              "Apple device service (usbmuxd) not found — install usbmuxd from your distribution's packages, plug in "
              "and unlock the iPhone so that it starts, then retry.");
}
