/*
 * Writes the page's JSON text, replacing invalid UTF-8 because dump would otherwise throw.
 */
#include "page_json.hpp"

namespace tarsk_app {

std::string page_json(const PageJson& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_string(const std::string& text) { return page_json(PageJson(text)); }

}  // namespace tarsk_app
