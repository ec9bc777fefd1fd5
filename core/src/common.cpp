#include "common.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tessolvane_core {

std::string os_error_text(int code) {
    return fmt::format("{} (os error {})", std::strerror(code), code);
}

}  // namespace tessolvane_core
