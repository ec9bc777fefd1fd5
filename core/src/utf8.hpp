// UTF-8 checks for texts that come from outside (answer bodies, file contents).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessolvane_core::utf8 {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD, as a text decoder does.
std::string lossy(std::string_view bytes);

// The UTF-8 text of UTF-16 units (a Windows name), or nothing when a surrogate stands alone.
std::optional<std::string> from_utf16(std::u16string_view units);

// The same with each lone surrogate replaced by U+FFFD.
std::string lossy_from_utf16(std::u16string_view units);

// True when `a` sorts before `b` in code-point order (the order of their UTF-8 bytes); a lone
// surrogate counts as its own value.
bool utf16_code_point_less(std::u16string_view a, std::u16string_view b);

}  // namespace tessolvane_core::utf8
