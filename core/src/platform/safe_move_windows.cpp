#include "platform/safe_move.hpp"

#include <windows.h>

#include "platform/rename_retry.hpp"

namespace tessolvane_core::platform {

std::error_code move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                                     RefusedFolders* refused) {
    // Without MOVEFILE_REPLACE_EXISTING the call fails when the target exists. Across volumes it
    // copies and then deletes the source; MOVEFILE_WRITE_THROUGH returns only after the copy has
    // been flushed to disk. A source that cannot be deleted is left in place and the call still
    // succeeds (wine fails it instead, keeping the copy too): move_file finds both and decides.
    // Another program's handle on the file refuses the move for a moment: tried again meanwhile
    // (once only between folders that refused this run's moves for good).
    const unsigned long code = retry_rename(from, to, [&]() -> unsigned long {
        return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH) ? 0 : GetLastError();
    }, refused);
    if (code == 0) return {};
    return {static_cast<int>(code), std::system_category()};
}

}  // namespace tessolvane_core::platform
