#include "platform/creation_time.hpp"

#include "platform/win32.hpp"

namespace tessolvane_core::platform {

std::optional<std::chrono::system_clock::time_point> file_creation_time(const std::filesystem::path& path) {
    // Opening the path (not the link) follows symbolic links and junctions; backup semantics
    // lets a folder be opened too. No access right is needed to read the attributes.
    const win32::UniqueHandle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
    // FILETIME: 100-nanosecond units since 1601-01-01; the Unix epoch is 116444736000000000.
    const long long ticks = (static_cast<long long>(info.ftCreationTime.dwHighDateTime) << 32) |
                            static_cast<long long>(info.ftCreationTime.dwLowDateTime);
    constexpr long long UNIX_EPOCH_TICKS = 116444736000000000LL;
    using hundred_ns = std::chrono::duration<long long, std::ratio<1, 10000000>>;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(hundred_ns(ticks - UNIX_EPOCH_TICKS)));
}

}  // namespace tessolvane_core::platform

namespace tessolvane_core::platform {

std::vector<std::optional<std::chrono::system_clock::time_point>> file_creation_times(
    const std::vector<const std::filesystem::path*>& paths) {
    std::vector<std::optional<std::chrono::system_clock::time_point>> out;
    out.reserve(paths.size());
    for (const auto* p : paths) out.push_back(file_creation_time(*p));
    return out;
}

}  // namespace tessolvane_core::platform
