#include "platform/file_identity.hpp"

#include <array>
#include <cstring>
#include <string>

#include "platform/win32.hpp"

namespace tessolvane_core::platform {

namespace {

// The volume and the file's identifier on it: the 128-bit identifier where the system gives one
// (ReFS identifiers do not fit in 64 bits), else the 64-bit file index; `known` is false when the
// file system gave neither (is_file_id).
struct Identity {
    unsigned long long volume = 0;
    std::array<unsigned char, 16> id{};
    bool known = false;
};

std::optional<Identity> identity(HANDLE h) {
    Identity out;
    FILE_ID_INFO full{};
    const bool answered = GetFileInformationByHandleEx(h, FileIdInfo, &full, sizeof full);
    if (answered) {
        static_assert(sizeof full.FileId == 16);
        std::memcpy(out.id.data(), &full.FileId, out.id.size());
        out.volume = full.VolumeSerialNumber;
        out.known = is_file_id(out.id);
        if (out.known) return out;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return answered ? std::optional(out) : std::nullopt;
    const unsigned long long index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out.id = {};
    std::memcpy(out.id.data(), &index, sizeof index);
    out.volume = info.dwVolumeSerialNumber;
    out.known = is_file_id(std::span(out.id).first(sizeof index));
    return out;
}

// A text a Win32 call writes into a buffer: `call(buffer, size)` gives the text's length when it
// fits, else the size it needs, and 0 on failure.
template <class Call>
std::optional<std::wstring> filled(Call call) {
    std::wstring out(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = call(out.data(), static_cast<DWORD>(out.size()));
        if (n == 0) return std::nullopt;
        if (n < out.size()) {
            out.resize(n);
            return out;
        }
        out.resize(n);
    }
}

// The path the system reaches the open file by (links followed, short names made long), else the
// full form of the path it was opened by.
std::wstring final_path(HANDLE h, const std::filesystem::path& p) {
    if (auto final = filled([&](wchar_t* buf, DWORD size) {
            return GetFinalPathNameByHandleW(h, buf, size, FILE_NAME_NORMALIZED);
        })) {
        return *final;
    }
    auto full = filled([&](wchar_t* buf, DWORD size) { return GetFullPathNameW(p.c_str(), size, buf, nullptr); });
    return full ? *full : p.native();
}

// No access rights are asked for, and every sharing mode is granted: the look disturbs no other
// program's use of the file. Folders open only with backup semantics.
win32::UniqueHandle open_to_look(const std::filesystem::path& p) {
    return win32::UniqueHandle(CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

bool same_path(HANDLE ha, const std::filesystem::path& a, HANDLE hb, const std::filesystem::path& b) {
    const std::wstring pa = final_path(ha, a);
    const std::wstring pb = final_path(hb, b);
    return CompareStringOrdinal(pa.data(), static_cast<int>(pa.size()), pb.data(), static_cast<int>(pb.size()), TRUE) ==
           CSTR_EQUAL;
}

}  // namespace

std::optional<bool> same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    const win32::UniqueHandle ha = open_to_look(a);
    const win32::UniqueHandle hb = open_to_look(b);
    if (!ha || !hb) return std::nullopt;
    const auto ia = identity(ha.get());
    const auto ib = identity(hb.get());
    if (!ia || !ib) return std::nullopt;
    if (ia->known && ib->known) return ia->volume == ib->volume && ia->id == ib->id;
    return same_path(ha.get(), a, hb.get(), b);
}

std::optional<bool> same_file_by_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    const win32::UniqueHandle ha = open_to_look(a);
    const win32::UniqueHandle hb = open_to_look(b);
    if (!ha || !hb) return std::nullopt;
    return same_path(ha.get(), a, hb.get(), b);
}

}  // namespace tessolvane_core::platform
