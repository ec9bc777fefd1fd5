// UTF-8 checks for texts that come from outside (answer bodies, file contents).
#pragma once

#include <string>
#include <string_view>

namespace tessolvane_core::utf8 {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD, as a text decoder does.
std::string lossy(std::string_view bytes);

}  // namespace tessolvane_core::utf8
