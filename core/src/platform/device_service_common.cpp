/*
 * Turns address text into a UNIX socket path or a host and port, giving nothing when it fits
 * neither form.
 */
#include "platform/device_service.hpp"

namespace tessolvane_core::platform {

std::optional<DeviceServiceEndpoint> parse_device_service_address(const std::string& value) {
    if (value.rfind("UNIX:", 0) == 0) {
        if (value.size() == 5) return std::nullopt;
        DeviceServiceEndpoint e;
        e.unix_socket = true;
        e.path = value.substr(5);
        return e;
    }
    // The last colon splits, so an IPv6 host keeps its own: "[::1]:27015" gives "::1" and "27015".
    auto colon = value.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string host = value.substr(0, colon);
    std::string port = value.substr(colon + 1);
    // Five digits at most keep n at or below 99999, so the sum cannot overflow before the range
    // check.
    if (port.empty() || port.size() > 5) return std::nullopt;
    long n = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return std::nullopt;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::nullopt;
    DeviceServiceEndpoint e;
    e.host = host;
    e.port = port;
    return e;
}

}  // namespace tessolvane_core::platform
