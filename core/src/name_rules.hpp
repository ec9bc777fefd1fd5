// Which names a folder entry may have on this system, and when two names are one entry. Names
// come from outside (the phone's listing, the backend's take names) and are checked before they
// become part of a local path.
#pragma once

#include <optional>
#include <string>

namespace tessolvane_core {

enum class NameRules { Linux, Windows };
#ifdef _WIN32
inline constexpr NameRules HOST_NAME_RULES = NameRules::Windows;
#else
inline constexpr NameRules HOST_NAME_RULES = NameRules::Linux;
#endif

// Why `name` (UTF-8) cannot be one ordinary path component under `rules`, or nothing when it can.
// Linux: not empty, not "." or "..", no "/" and no NUL. Windows also refuses what it cannot hold or
// would read otherwise: < > : " / \ | ? *, control characters, a trailing dot or space (Windows
// drops them, so "clip." and "clip" would be one file), and the device names CON, PRN, AUX, NUL,
// COM1-COM9, COM¹-COM³, LPT1-LPT9 and LPT¹-LPT³ in any case, with or without an extension.
std::optional<std::string> entry_name_problem(const std::string& name, NameRules rules);

inline bool is_plain_entry_name(const std::string& name, NameRules rules) { return !entry_name_problem(name, rules); }
inline bool is_plain_entry_name(const std::string& name) { return is_plain_entry_name(name, HOST_NAME_RULES); }

// The key under which Windows' file systems take two names for one: names with equal keys name one
// entry of a folder. Windows compares names by upper-casing them code unit by code unit with its
// own table, without normalisation. This key upper-cases ASCII, Latin-1, Latin Extended-A, Latin
// Extended Additional, Greek, Cyrillic and the full-width Latin letters by their simple (one to
// one) mappings; everything else, including invalid UTF-8, stays as it is, among it the letters
// whose upper case is more than one character (ß) or depends on the language (ı, İ). Two names
// that differ in other letters' case only may still be one entry on Windows: the key errs toward
// telling names apart, as the file system itself would then refuse the second.
std::string windows_name_key(const std::string& name);

}  // namespace tessolvane_core
