#include "utf8.hpp"

namespace tessolvane_core::utf8 {

namespace {

// Length of the well-formed sequence at `i`, or 0 when the bytes there are ill-formed; `bad` gets
// the number of bytes that form the maximal ill-formed prefix (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char t = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) return 0;
        bad = k + 1;
    }
    return n;
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

void append_code_point(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The code point of the UTF-16 sequence at `i`, advancing `i` past it, and whether it is a pair
// or a unit that is no surrogate (else a lone surrogate, which stands for itself).
char32_t next_code_point(std::u16string_view s, std::size_t& i, bool& valid) {
    const char16_t u = s[i++];
    if (is_high_surrogate(u) && i < s.size() && is_low_surrogate(s[i])) {
        valid = true;
        return 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i++]) - 0xDC00);
    }
    valid = !is_high_surrogate(u) && !is_low_surrogate(u);
    return u;
}

// The UTF-8 text of `units`; a lone surrogate gives U+FFFD when `lossy`, else nothing.
std::optional<std::string> decode_utf16(std::u16string_view units, bool lossy) {
    std::string out;
    out.reserve(units.size());
    bool valid = true;
    for (std::size_t i = 0; i < units.size();) {
        const char32_t cp = next_code_point(units, i, valid);
        if (valid) {
            append_code_point(out, cp);
        } else {
            if (!lossy) return std::nullopt;
            out.append(REPLACEMENT);
        }
    }
    return out;
}

}  // namespace

bool is_valid(std::string_view bytes) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) {
            out.append(REPLACEMENT);
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::optional<std::string> from_utf16(std::u16string_view units) { return decode_utf16(units, false); }

std::string lossy_from_utf16(std::u16string_view units) { return *decode_utf16(units, true); }

bool utf16_code_point_less(std::u16string_view a, std::u16string_view b) {
    std::size_t i = 0, j = 0;
    bool valid = true;
    while (i < a.size() && j < b.size()) {
        const char32_t x = next_code_point(a, i, valid), y = next_code_point(b, j, valid);
        if (x != y) return x < y;
    }
    return i == a.size() && j < b.size();
}

}  // namespace tessolvane_core::utf8
