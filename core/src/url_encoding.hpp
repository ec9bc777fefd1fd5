// Percent-encoding as the program meets it: form fields it sends, a redirect's query it reads, and
// request paths of its own origins.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessolvane_core::url {

// Appends `text` as an application/x-www-form-urlencoded name or value: letters, digits and
// "*-._" as they are, a space as "+", every other byte as "%XX" (upper-case hex).
void append_form_encoded(std::string& out, std::string_view text);

// A form-encoded query value's bytes: "+" as a space, "%XX" as that byte, any other "%" kept.
std::string form_decode(std::string_view text);

// Decodes %XX escapes once. Nothing for a malformed escape ("%", "%4", "%zz") or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace tessolvane_core::url
