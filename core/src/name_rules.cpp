#include "name_rules.hpp"

#include <string_view>

#ifdef _WIN32
#include "platform/win32.hpp"
#include "utf8.hpp"
#endif

namespace tessolvane_core {

namespace {

std::string upper_ascii(std::string s) {
    for (auto& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// CON, PRN, AUX, NUL, the console's CONIN$ and CONOUT$, COM1-COM9, LPT1-LPT9 and the superscript
// COM¹-COM³, LPT¹-LPT³ (upper-cased).
bool is_device_name(const std::string& stem) {
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    if (stem == "CONIN$" || stem == "CONOUT$") return true;
    const bool com_or_lpt = stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0;
    if (!com_or_lpt) return false;
    const std::string_view digit = std::string_view(stem).substr(3);
    if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
    // U+00B9, U+00B2, U+00B3 in UTF-8.
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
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

#ifdef _WIN32
std::string windows_name_key(const std::string& name) {
    const std::wstring wide = platform::win32::widen(utf8::is_valid(name) ? name : utf8::lossy(name));
    if (wide.empty()) return name;
    // Without LCMAP_LINGUISTIC_CASING the mapping is the system's own, the one its file systems
    // compare names by, one code unit for one.
    std::wstring upper(wide.size(), L'\0');
    const int n = static_cast<int>(wide.size());
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), n, upper.data(), n, nullptr, nullptr, 0) != n) {
        return name;
    }
    // The file systems' table holds one capital for each code unit of the Basic Multilingual Plane
    // and none for the halves of a surrogate pair: letters beyond it keep their case.
    for (std::size_t i = 0; i < wide.size(); ++i) {
        if (wide[i] >= 0xD800 && wide[i] <= 0xDFFF) upper[i] = wide[i];
    }
    return platform::win32::narrow(upper);
}
#endif

}  // namespace tessolvane_core
