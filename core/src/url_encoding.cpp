/*
 * Escapes and unescapes URL text byte by byte. Both decoders share one escape reader and answer
 * its -1 differently: the form decoder keeps the percent sign as text, while the path decoder
 * rejects the whole input.
 */
#include "url_encoding.hpp"

namespace tessolvane_core::url {

namespace {

// The value of one hex digit, or -1.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte of the escape "%XX" starting at text[i], or -1 when there is none.
int escaped_byte(std::string_view text, std::size_t i) {
    // Two characters must follow the percent sign: for "%4" at i = 0, i + 2 equals the size 2, so
    // the result is -1 and text[i + 2] is not read.
    if (text[i] != '%' || i + 2 >= text.size()) return -1;
    const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

void append_form_encoded(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    // Unsigned, so that a byte above 0x7F gives table indexes from 0 to 15: 0xC3 becomes 12 and 3,
    // written "%C3".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
}

std::string form_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            bytes.push_back(' ');
        } else if (const int byte = escaped_byte(text, i); byte >= 0) {
            bytes.push_back(static_cast<char>(byte));
            // Skips the two digits, and the loop's own step passes the percent sign. Decoded bytes
            // are not looked at again, so "%2541" gives "%41".
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return bytes;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        const int byte = escaped_byte(text, i);
        if (byte <= 0) return std::nullopt;  // malformed, or an encoded NUL
        out.push_back(static_cast<char>(byte));
        i += 2;
    }
    return out;
}

}  // namespace tessolvane_core::url
