// What a Windows test may ask of wine's Linux host, and only under wine: whether it runs under
// wine, the host's name of a path, and a host symbolic link (wine 8 can make neither junctions nor
// symbolic links itself, and shows a host link to a folder as a folder with the reparse-point
// attribute, as Windows shows a junction).
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarsk_test::wine {

inline bool running() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// The host's (Linux) path of a Windows path, through wine's kernel32.
inline std::optional<std::string> host_path(const std::filesystem::path& p) {
    using Fn = char*(__cdecl*)(const wchar_t*);
    const HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
    const auto fn = k32 ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(k32, "wine_get_unix_file_name")))
                        : nullptr;
    if (!fn) return std::nullopt;
    char* unix_path = fn(std::filesystem::absolute(p).c_str());
    if (!unix_path) return std::nullopt;
    std::string out(unix_path);
    HeapFree(GetProcessHeap(), 0, unix_path);
    return out;
}

namespace detail {

// Starts a host program with arguments (host paths); wine gives no usable handle of a Linux
// process, so the caller waits for what the program does.
inline bool start_host_program(const std::wstring& program, const std::vector<std::string>& args) {
    const auto wide = [](const std::string& utf8) {
        return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
    };
    // Wine splits the command line as Windows does: double quotes group.
    std::wstring cmd = program;
    for (const auto& a : args) cmd += L" \"" + wide(a) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const std::wstring image = L"Z:" + program;
    if (!CreateProcessW(image.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    if (pi.hThread) CloseHandle(pi.hThread);
    if (pi.hProcess) CloseHandle(pi.hProcess);
    return true;
}

inline bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 100; ++i) {
        if (done()) return true;
        Sleep(50);
    }
    return done();
}

inline bool is_there(const std::filesystem::path& p) {
    return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace detail

// A host symbolic link at `link` to the folder `target` (both Windows paths), made by the host's
// ln, which wine starts as a Linux program. False when that is not possible.
inline bool host_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
    const auto t = host_path(target);
    const auto l = host_path(link);
    if (!running() || !t || !l || !detail::start_host_program(L"/bin/ln", {"-s", *t, *l})) return false;
    return detail::wait_until([&] { return detail::is_there(link); });
}

// Removes a host symbolic link (only the link: wine's RemoveDirectory would refuse it as the
// folder it leads to).
inline bool host_remove_link(const std::filesystem::path& link) {
    const auto l = host_path(link);
    if (!running() || !l || !detail::start_host_program(L"/bin/rm", {"-f", *l})) return false;
    return detail::wait_until([&] { return !detail::is_there(link); });
}

}  // namespace tarsk_test::wine

#endif
