/*
 * Gives the text of a Win32 error code through the shared os_error_text.
 */
#include "platform/win_error.hpp"

#include "common.hpp"

namespace tessolvane_core::platform {

std::string win_error_text(unsigned long code) { return os_error_text(static_cast<int>(code)); }

}  // namespace tessolvane_core::platform
