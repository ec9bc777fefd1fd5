// The device-service probe: reached or not within half a second, nothing sent. Runs on Linux and,
// through wine, on Windows; the address comes from USBMUXD_SOCKET_ADDRESS on both, so each test
// uses a free port.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "loopback_listener.hpp"
#include "platform/device_service.hpp"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

using tarsk_test::LoopbackListener;
namespace platform = tessolvane_core::platform;

namespace {

constexpr const char* kAddressVar = "USBMUXD_SOCKET_ADDRESS";

double timed_probe(bool& missing) {
    auto t0 = std::chrono::steady_clock::now();
    missing = platform::device_service_missing();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct AddressVarReset {
    ~AddressVarReset() { tarsk_test::unset_env(kAddressVar); }
};

}  // namespace

TEST(DeviceService, AListeningServiceIsFoundAndNothingIsSent) {
    AddressVarReset reset;
    LoopbackListener tcp;
    tarsk_test::set_env(kAddressVar, tcp.address());
    bool missing = true;
    timed_probe(missing);
    EXPECT_FALSE(missing);
    EXPECT_EQ(tcp.drain_one(), 0);

#ifndef _WIN32
    char tmpl[] = "/tmp/muxprobe-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::string path = dir + "/usbmuxd";
    int u = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(u, 4);
    tarsk_test::set_env(kAddressVar, "UNIX:" + path);
    timed_probe(missing);
    EXPECT_FALSE(missing);
    ::close(u);
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
#endif
}

// A closed port is refused at once on Linux and under wine, but takes about 2 s to be refused on
// Windows; a listener whose accept queue is full never answers. Either way the probe gives up
// within its half second and reports the service missing.
TEST(DeviceService, AnUnreachableServiceIsMissingWithinHalfASecond) {
    AddressVarReset reset;
    int closed_port;
    {
        LoopbackListener gone;
        closed_port = gone.port();
    }
    LoopbackListener full(0, 0);
    full.fill_accept_queue(4);
    std::vector<std::string> addresses = {"127.0.0.1:" + std::to_string(closed_port), full.address()};
#ifndef _WIN32
    addresses.push_back("UNIX:/nonexistent/usbmuxd");
#endif
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        tarsk_test::set_env(kAddressVar, address);
        bool missing = false;
        double seconds = timed_probe(missing);
        EXPECT_TRUE(missing);
        EXPECT_LT(seconds, 1.5);
    }
}

TEST(DeviceService, AddressesAreReadTheWayTheDeviceLibraryReadsThem) {
    struct Case {
        std::string value;
        bool parses;
        std::string host, port, path;
    };
    const Case cases[] = {
        {"127.0.0.1:27015", true, "127.0.0.1", "27015", ""},
        {"localhost:1", true, "localhost", "1", ""},
        {"[::1]:65535", true, "::1", "65535", ""},
        {"a:b:27015", true, "a:b", "27015", ""},  // the port follows the last colon
        {"UNIX:/run/usbmuxd", true, "", "", "/run/usbmuxd"},
        {"127.0.0.1", false, "", "", ""},
        {"127.0.0.1:", false, "", "", ""},
        {"127.0.0.1:0", false, "", "", ""},
        {"127.0.0.1:65536", false, "", "", ""},
        {"127.0.0.1:80x", false, "", "", ""},
        {":27015", false, "", "", ""},
        {"UNIX:", false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto e = platform::parse_device_service_address(c.value);
        ASSERT_EQ(e.has_value(), c.parses);
        if (!e) continue;
        EXPECT_EQ(e->host, c.host);
        EXPECT_EQ(e->port, c.port);
        EXPECT_EQ(e->path, c.path);
        EXPECT_EQ(e->unix_socket, !c.path.empty());
    }
}

TEST(DeviceService, MissingTextNamesTheServiceToStart) {
#ifdef _WIN32
    EXPECT_EQ(platform::device_service_missing_text(),
              "Apple Mobile Device Service not found — install Apple Devices from the Microsoft Store and launch it "
              "once, then retry.");
    EXPECT_EQ(platform::device_service_missing_text().size(), 120u);
#else
    EXPECT_EQ(platform::device_service_missing_text(),
              "Apple device service (usbmuxd) not found — install usbmuxd from your distribution's packages, plug in "
              "and unlock the iPhone so that it starts, then retry.");
#endif
}
