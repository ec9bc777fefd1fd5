/*
 * Tests an id's bytes against two uniform patterns; an empty id matches both and counts as no id.
 */
#include "platform/file_identity.hpp"

#include <algorithm>

namespace tessolvane_core::platform {

bool is_file_id(std::span<const unsigned char> id) {
    const auto all = [&](unsigned char value) {
        return std::all_of(id.begin(), id.end(), [&](unsigned char b) { return b == value; });
    };
    return !all(0x00) && !all(0xFF);
}

}  // namespace tessolvane_core::platform
