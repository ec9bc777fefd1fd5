/*
 * Turns operating-system error codes into message text and renders strings in quoted, escaped
 * form. On Windows a code is looked up with FormatMessageW and converted to UTF-8; elsewhere the C
 * library supplies the text. Both paths end in the same "(os error N)" suffix, so callers can
 * treat the result alike on each platform.
 */
#include "common.hpp"

#include <cstring>

#ifdef _WIN32
#include "platform/win32.hpp"
#endif

#include <fmt/format.h>

namespace tessolvane_core {

#ifdef _WIN32
namespace {
// The system's message for a Win32 error code, as UTF-8 without the trailing line break.
std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the LPWSTR
    // argument, hence the cast of a pointer to a pointer. IGNORE_INSERTS leaves placeholders such
    // as %1 alone, since no arguments are passed.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer) {
        DWORD len = n;
        while (len > 0 && (buffer[len - 1] == L'\r' || buffer[len - 1] == L'\n' || buffer[len - 1] == L' ')) --len;
        text = platform::win32::narrow(std::wstring_view(buffer, len));
    }
    if (buffer) LocalFree(buffer);
    // Covers a failed lookup as well as a message that was nothing but line breaks and spaces.
    if (text.empty()) text = fmt::format("Unknown error {}", code);
    return text;
}
}  // namespace

std::string os_error_text(int code) {
    return fmt::format("{} (os error {})", system_message(static_cast<DWORD>(code)), code);
}

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category()) return os_error_text(ec.value());
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}
#else
std::string os_error_text(int code) {
    return fmt::format("{} (os error {})", std::strerror(code), code);
}

std::string os_error_text(const std::error_code& ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}
#endif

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
