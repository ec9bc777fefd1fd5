// The text of a Win32 error code inside a message (Windows only).
#pragma once

#include <string>

namespace tessolvane_core::platform {

// "<system message> (os error <code>)": the system's message for the code, in UTF-8 without its
// trailing line break, followed by the code.
std::string win_error_text(unsigned long code);

}  // namespace tessolvane_core::platform
