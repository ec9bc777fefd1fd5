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
// CONIN$, CONOUT$, COM1-COM9, COM¹-COM³, LPT1-LPT9 and LPT¹-LPT³ in any case, with or without an
// extension.
std::optional<std::string> entry_name_problem(const std::string& name, NameRules rules);

inline bool is_plain_entry_name(const std::string& name, NameRules rules) { return !entry_name_problem(name, rules); }
inline bool is_plain_entry_name(const std::string& name) { return is_plain_entry_name(name, HOST_NAME_RULES); }

#ifdef _WIN32
// The key under which Windows' file systems take two names for one: names with equal keys name one
// entry of a folder. Windows compares names by upper-casing them code unit by code unit with its
// own table, without normalisation; the key is the name (UTF-8) upper-cased by the system itself
// (the invariant locale's casing, which is that table), so every letter Windows folds is folded
// here as well, and letters outside the Basic Multilingual Plane keep their case, as there. A name
// that is not UTF-8 counts as the text a decoder makes of it (U+FFFD for each ill-formed part).
// Linux's file systems tell names apart by their bytes, so the key exists on Windows only.
std::string windows_name_key(const std::string& name);
#endif

}  // namespace tessolvane_core
