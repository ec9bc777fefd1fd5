#include "platform/file_identity.hpp"

#include <array>
#include <cstring>

#include "platform/win32.hpp"

namespace tessolvane_core::platform {

namespace {

// The volume and the file's identifier on it: the 128-bit identifier where the system gives one
// (ReFS identifiers do not fit in 64 bits), else the 64-bit file index.
struct Identity {
    unsigned long long volume = 0;
    std::array<unsigned char, 16> id{};
    bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity(const std::filesystem::path& p) {
    // No access rights are asked for, and every sharing mode is granted: the look disturbs no
    // other program's use of the file. Folders open only with backup semantics.
    win32::UniqueHandle h(CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return std::nullopt;
    Identity out;
    FILE_ID_INFO full{};
    if (GetFileInformationByHandleEx(h.get(), FileIdInfo, &full, sizeof full)) {
        out.volume = full.VolumeSerialNumber;
        static_assert(sizeof full.FileId == 16);
        std::memcpy(out.id.data(), &full.FileId, out.id.size());
        return out;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
    out.volume = info.dwVolumeSerialNumber;
    const unsigned long long index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    std::memcpy(out.id.data(), &index, sizeof index);
    return out;
}

}  // namespace

std::optional<bool> same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto ia = identity(a);
    const auto ib = identity(b);
    if (!ia || !ib) return std::nullopt;
    return *ia == *ib;
}

}  // namespace tessolvane_core::platform
