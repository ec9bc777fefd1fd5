// The Windows build's way to the device service, under wine: the probe at 127.0.0.1:27015 (the
// Apple Mobile Device Service's address, where the device library connects when
// USBMUXD_SOCKET_ADDRESS names no TCP address) and at the address the variable names, each
// against the phone simulator answering as that service. The fixed port is shared machine-wide,
// so these tests run one at a time.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "loopback_listener.hpp"
#include "phonesim_fixture.hpp"
#include "platform/device_service.hpp"

using tarsk_test::LoopbackListener;
using tarsk_test::PhoneSim;
using tessolvane_core::platform::device_service_missing;

namespace {

// The usbmuxd ListDevices exchange, made by hand: the reply text, or "" when none came.
std::string list_devices(const std::string& address) {
    tarsk_test::SocketsReady ready;
    auto e = tessolvane_core::platform::parse_device_service_address(address);
    if (!e || e->unix_socket) return "";
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(std::stoi(e->port)));
    inet_pton(AF_INET, e->host.c_str(), &a.sin_addr);
    std::string reply;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string body =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>MessageType</key>"
            "<string>ListDevices</string></dict></plist>\n";
        std::uint32_t header[4] = {static_cast<std::uint32_t>(16 + body.size()), 1, 8, 1};
        std::string packet(reinterpret_cast<const char*>(header), sizeof header);
        packet += body;
        ::send(s, packet.data(), static_cast<int>(packet.size()), 0);
        char buf[4096];
        for (int n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) {
            reply.append(buf, static_cast<std::size_t>(n));
            if (reply.size() >= 16) {
                std::uint32_t length = 0;
                std::memcpy(&length, reply.data(), 4);
                if (reply.size() >= length) break;
            }
        }
    }
    closesocket(s);
    return reply;
}

class DeviceServiceOnWindows : public ::testing::Test {
protected:
    void SetUp() override {
        root = PhoneSim::make_private_dir();
        std::filesystem::create_directories(root / "Documents" / "Recordings");
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::filesystem::path root;
};

}  // namespace

TEST_F(DeviceServiceOnWindows, TheSimulatorAt27015IsTheServiceTheProbeAndTheLibraryFind) {
    {
        PhoneSim sim(root, {}, PhoneSim::Transport::DeviceServicePort);
        ASSERT_EQ(sim.address(), "127.0.0.1:27015");
        ASSERT_EQ(tessolvane_core::platform::device_service_endpoint().port, "27015");
        EXPECT_FALSE(device_service_missing());
        EXPECT_NE(list_devices(sim.address()).find(sim.udid()), std::string::npos);
        EXPECT_EQ(sim.trace(), std::vector<std::string>{"usbmux ListDevices"});  // the probe sent nothing
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(device_service_missing());
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.5);
}

TEST_F(DeviceServiceOnWindows, AUnixAddressDoesNotMoveTheServiceOffItsPort) {
    tarsk_test::set_env("USBMUXD_SOCKET_ADDRESS", "UNIX:/var/run/usbmuxd");
    {
        LoopbackListener service(PhoneSim::kDeviceServicePort);
        EXPECT_FALSE(device_service_missing());
        EXPECT_EQ(service.drain_one(), 0);  // connected, nothing sent, closed
    }
    EXPECT_TRUE(device_service_missing());
    tarsk_test::unset_env("USBMUXD_SOCKET_ADDRESS");
}

TEST_F(DeviceServiceOnWindows, ATcpAddressInTheVariableIsWhereTheProbeLooks) {
    PhoneSim sim(root);  // a free port, named by USBMUXD_SOCKET_ADDRESS
    ASSERT_NE(sim.address(), "127.0.0.1:27015");
    EXPECT_FALSE(device_service_missing());
    EXPECT_NE(list_devices(sim.address()).find(sim.udid()), std::string::npos);
}
