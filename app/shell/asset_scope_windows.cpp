// The asset scope's file-system side on Windows: the final path of an opened handle (links and
// junctions followed, shares as \\?\UNC\...) and the file's attributes.
#include "asset_scope_files.hpp"
#include "platform/win32.hpp"

namespace tarsk_shell {

namespace win32 = tessolvane_core::platform::win32;

PathStyle native_path_style() { return PathStyle::Windows; }

namespace scope_files {

RealPath real_path(const std::string& normalized) {
    // A name that is not UTF-8 names no Windows file: refused, not converted into another name.
    const std::wstring wide = win32::widen(normalized);
    if (wide.empty()) return {RealPath::Kind::Refused, {}};
    const win32::UniqueHandle h(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) {
        const DWORD error = ::GetLastError();
        const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                             error == ERROR_DIRECTORY || error == ERROR_INVALID_NAME;
        return {missing ? RealPath::Kind::Missing : RealPath::Kind::Refused, {}};
    }
    std::wstring buf(32768, L'\0');
    const DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= buf.size()) return {RealPath::Kind::Refused, {}};
    buf.resize(n);
    auto real = scope_form_of_final_path(win32::narrow(buf));
    if (!real) return {RealPath::Kind::Refused, {}};  // a volume without a drive letter or a device
    return {RealPath::Kind::Found, std::move(*real)};
}

bool is_regular_file(const std::string& real) {
    const std::wstring wide = win32::widen(real);
    if (wide.empty()) return false;
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

}  // namespace scope_files
}  // namespace tarsk_shell
