// What the pull needs of the take library: the take-id rule and the takes already present.
// Stands in until the take library module is available on this branch.
#pragma once

#include <string>
#include <vector>

namespace tessolvane_core::pull {

bool is_take_id(const std::string& text);

struct PresentTake {
    std::string take_id;
};

// The takes whose folder Raw/<take id> holds at least one artifact under its fixed file name.
std::vector<PresentTake> scan_local_takes_for_pull(const std::string& library);

}  // namespace tessolvane_core::pull
