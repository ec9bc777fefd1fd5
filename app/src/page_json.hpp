// JSON as the page receives it: compact, keys in the order the record lists them, text beyond ASCII
// written as UTF-8.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tarsk_app {

using PageJson = nlohmann::ordered_json;

// Compact JSON text of a value. Bytes that are not valid UTF-8 become U+FFFD.
std::string page_json(const PageJson& value);

// One JSON string.
std::string json_string(const std::string& text);

}  // namespace tarsk_app
