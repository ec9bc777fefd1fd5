/*
 * Opens a file or folder for attribute writing and sets its times through one SetFileTime call,
 * after converting Unix nanoseconds to Windows ticks.
 */
#include "platform/file_times.hpp"

#include "common.hpp"
#include "platform/win32.hpp"

namespace tessolvane_core::platform {

namespace {

FILETIME to_filetime(std::uint64_t ns) {
    // Ticks are 100 ns long and count from 1601, hence the added offset; 250 ns becomes 2 ticks
    // plus the offset, the remaining 50 ns being dropped.
    std::uint64_t ticks = ns / 100 + 116444736000000000ull;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

}  // namespace

Status<std::string> set_file_times(const std::filesystem::path& path, std::uint64_t mtime_ns,
                                   std::uint64_t birthtime_ns) {
    // Backup semantics let a folder be opened as well as a file.
    const win32::UniqueHandle h(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return err(os_error_text(static_cast<int>(GetLastError())));
    FILETIME created = to_filetime(birthtime_ns), written = to_filetime(mtime_ns);
    // A null pointer leaves that time unchanged; passing the converted 0 would set it to 1970.
    if (!SetFileTime(h.get(), birthtime_ns ? &created : nullptr, nullptr, mtime_ns ? &written : nullptr)) {
        return err(os_error_text(static_cast<int>(GetLastError())));
    }
    return {};
}

}  // namespace tessolvane_core::platform
