#include "common.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tessolvane_core {

std::string os_error_text(int code) {
    return fmt::format("{} (os error {})", std::strerror(code), code);
}

std::string debug_quoted(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

}  // namespace tessolvane_core
