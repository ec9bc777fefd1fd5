// The probe of the Apple Mobile Device Service at its fixed address, 127.0.0.1:27015, which is
// where the device library connects on Windows when USBMUXD_SOCKET_ADDRESS does not name another
// TCP address. The port is shared machine-wide, so these tests run one at a time. On Linux the
// service is a UNIX socket in a system folder, which tests leave alone: nothing runs there.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <chrono>

#include "loopback_listener.hpp"
#include "platform/device_service.hpp"

using tarsk_test::LoopbackListener;
using tessolvane_core::platform::device_service_missing;

TEST(DeviceServicePort, TheDefaultAddressIs27015AndAUnixAddressDoesNotMoveIt) {
    for (const char* value : {"", "UNIX:/var/run/usbmuxd"}) {
        SCOPED_TRACE(value);
        if (*value) {
            tarsk_test::set_env("USBMUXD_SOCKET_ADDRESS", value);
        } else {
            tarsk_test::unset_env("USBMUXD_SOCKET_ADDRESS");
        }
        {
            LoopbackListener service(27015);
            EXPECT_FALSE(device_service_missing());
            EXPECT_EQ(service.drain_one(), 0);  // connected, nothing sent, closed
        }
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(device_service_missing());
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.5);
    }
    tarsk_test::unset_env("USBMUXD_SOCKET_ADDRESS");
}
#endif
