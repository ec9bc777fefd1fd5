#include "name_rules.hpp"

#include <cstdint>
#include <string_view>

namespace tessolvane_core {

namespace {

std::string upper_ascii(std::string s) {
    for (auto& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 and the superscript COM¹-COM³, LPT¹-LPT³ (upper-cased).
bool is_device_name(const std::string& stem) {
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    const bool com_or_lpt = stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0;
    if (!com_or_lpt) return false;
    const std::string_view digit = std::string_view(stem).substr(3);
    if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
    // U+00B9, U+00B2, U+00B3 in UTF-8.
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// Decodes one well-formed UTF-8 sequence at `s[i]`; returns its length, or 0 when it is not one.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const std::size_t left = s.size() - i;
    const unsigned char c = b(0);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t len = 0;
    char32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (left < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Runs where capital and small letters alternate, each capital followed by its small letter.
bool in_pairs(char32_t cp, char32_t first, char32_t last) { return cp >= first && cp <= last; }

char32_t upper(char32_t cp) {
    if (cp >= 'a' && cp <= 'z') return cp - 0x20;
    if (cp < 0xE0) return cp;
    if (cp <= 0xFE) return cp == 0xF7 ? cp : cp - 0x20;  // à-þ, not ÷
    if (cp == 0xFF) return 0x178;                        // ÿ
    // Latin Extended-A: capital at the even code point, or at the odd one in the two runs between.
    if (in_pairs(cp, 0x100, 0x12F) || in_pairs(cp, 0x132, 0x137) || in_pairs(cp, 0x14A, 0x177)) {
        return cp & 1 ? cp - 1 : cp;
    }
    if (in_pairs(cp, 0x139, 0x148) || in_pairs(cp, 0x179, 0x17E)) return cp & 1 ? cp : cp - 1;
    // Greek.
    if (cp == 0x3AC) return 0x386;
    if (cp >= 0x3AD && cp <= 0x3AF) return cp - 0x25;
    if (cp == 0x3C2) return 0x3A3;  // final sigma
    if ((cp >= 0x3B1 && cp <= 0x3C1) || (cp >= 0x3C3 && cp <= 0x3CB)) return cp - 0x20;
    if (cp == 0x3CC) return 0x38C;
    if (cp == 0x3CD || cp == 0x3CE) return cp - 0x3F;
    // Cyrillic.
    if (cp >= 0x430 && cp <= 0x44F) return cp - 0x20;
    if (cp >= 0x450 && cp <= 0x45F) return cp - 0x50;
    // Latin Extended Additional (Vietnamese among others).
    if (in_pairs(cp, 0x1E00, 0x1E95) || in_pairs(cp, 0x1EA0, 0x1EFF)) return cp & 1 ? cp - 1 : cp;
    // Full-width Latin.
    if (cp >= 0xFF41 && cp <= 0xFF5A) return cp - 0x20;
    return cp;
}

}  // namespace

std::optional<std::string> entry_name_problem(const std::string& name, NameRules rules) {
    if (name.empty()) return std::string("the name is empty");
    if (name == "." || name == "..") return "\"" + name + "\" names a folder, not an entry of it";
    if (name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
        return "\"" + name + "\" holds a path separator or a NUL";
    }
    if (rules == NameRules::Linux) return std::nullopt;
    for (unsigned char c : name) {
        if (c < 0x20 || std::string_view("<>:\"\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
            return "\"" + name + "\" holds a character Windows does not allow in names (< > : \" / \\ | ? * or a "
                                 "control character)";
        }
    }
    if (name.back() == '.' || name.back() == ' ') {
        return "\"" + name + "\" ends with a dot or a space, which Windows drops";
    }
    // The device names open devices, not files, whatever extension follows.
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    if (is_device_name(upper_ascii(stem))) return "\"" + name + "\" is a device name on Windows";
    return std::nullopt;
}

std::string windows_name_key(const std::string& name) {
    std::string key;
    key.reserve(name.size());
    const std::string_view s(name);
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t len = decode(s, i, cp);
        if (len == 0) {  // not UTF-8: the byte stands for itself
            key += s[i++];
            continue;
        }
        encode(upper(cp), key);
        i += len;
    }
    return key;
}

}  // namespace tessolvane_core
