// The platform's Apple device service: the daemon through which the device library reaches a
// USB-attached iPhone (the Apple Mobile Device Service on Windows, usbmuxd on Linux).
#pragma once

#include <optional>
#include <string>

namespace tessolvane_core::platform {

// True when the device service cannot be reached within half a second. Nothing is sent.
bool device_service_missing();

// The sentence the pull command answers with when the service is missing.
std::string device_service_missing_text();

// Where the device library connects: a UNIX socket path, or a TCP host and port.
struct DeviceServiceEndpoint {
    bool unix_socket = false;
    std::string path;  // unix_socket
    std::string host;  // otherwise
    std::string port;
};

// A value of USBMUXD_SOCKET_ADDRESS read the way libusbmuxd reads it: "UNIX:/path", or
// "host:port" with the port after the last colon (decimal 1-65535, nothing after it) and an IPv6
// host in brackets. Anything else is no address.
std::optional<DeviceServiceEndpoint> parse_device_service_address(const std::string& value);

// The endpoint the device library uses now: USBMUXD_SOCKET_ADDRESS when it parses (and is a form
// the platform's library accepts), else the platform's own default. The library reads the
// variable at every connection, and so does this.
DeviceServiceEndpoint device_service_endpoint();

}  // namespace tessolvane_core::platform
