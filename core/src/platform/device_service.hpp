// The platform's Apple device service: the daemon through which the device library reaches a
// USB-attached iPhone (the Apple Mobile Device Service on Windows, usbmuxd on Linux).
#pragma once

#include <string>

namespace tessolvane_core::platform {

// True when the device service cannot be reached within half a second. Nothing is sent.
bool device_service_missing();

#ifdef _WIN32
// The Windows probe on another loopback port (the service's is 27015): true when no connection
// is made within half a second, whether refused, timed out or failed otherwise.
bool loopback_port_missing(unsigned short port);
#endif

// The sentence the pull command answers with when the service is missing.
std::string device_service_missing_text();

}  // namespace tessolvane_core::platform
