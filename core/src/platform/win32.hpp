// The Win32 helpers every Windows file shares: <windows.h>, the one UTF-8 <-> UTF-16 pair,
// owners for kernel handles and loaded libraries, and the COM apartment guard. Windows only; the program's texts and paths are
// UTF-8 everywhere else. UNICODE, _UNICODE, NOMINMAX and WIN32_LEAN_AND_MEAN come from the build
// (CMakeLists.txt) for every Windows file, so no file defines them itself.
#pragma once
#ifdef _WIN32

#include <string>
#include <string_view>
#include <utility>

#include <windows.h>

#include <objbase.h>

namespace tessolvane_core::platform::win32 {

// UTF-16 for a UTF-8 text; empty for an empty text or one that is not valid UTF-8 (a Windows
// call then fails on the empty name instead of reaching a different file).
inline std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// UTF-8 for a UTF-16 text; an unpaired surrogate becomes U+FFFD.
inline std::string narrow(std::wstring_view s) {
    if (s.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Owns one Win32 object and frees it once: a move-only owner over a traits type naming the
// handle type, what counts as "none", and how it is freed.
template <class Traits>
class Unique {
public:
    using Handle = typename Traits::Handle;
    Unique() = default;
    explicit Unique(Handle h) : h_(h) {}
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;
    Unique(Unique&& o) noexcept : h_(std::exchange(o.h_, Handle{})) {}
    Unique& operator=(Unique&& o) noexcept {
        if (this != &o) reset(std::exchange(o.h_, Handle{}));
        return *this;
    }
    ~Unique() { reset(); }

    void reset(Handle h = Handle{}) {
        if (valid()) Traits::free(h_);
        h_ = h;
    }
    Handle get() const { return h_; }
    bool valid() const { return Traits::valid(h_); }
    explicit operator bool() const { return valid(); }

private:
    Handle h_{};
};

// A kernel handle (a file, a process, an event): both "no handle" values of the Win32 API (null
// and INVALID_HANDLE_VALUE) count as none.
struct KernelHandleTraits {
    using Handle = HANDLE;
    static bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void free(HANDLE h) { ::CloseHandle(h); }
};
using UniqueHandle = Unique<KernelHandleTraits>;

// A loaded library (LoadLibrary), freed with FreeLibrary.
struct ModuleTraits {
    using Handle = HMODULE;
    static bool valid(HMODULE m) { return m != nullptr; }
    static void free(HMODULE m) { ::FreeLibrary(m); }
};
using UniqueModule = Unique<ModuleTraits>;

// COM on this thread for the guard's life: CoInitializeEx, and CoUninitialize for each call that
// succeeded (S_FALSE too: the thread had COM already). A thread already in the other apartment
// model (RPC_E_CHANGED_MODE) keeps its own, untouched.
class ComApartment {
public:
    explicit ComApartment(DWORD model) : hr_(CoInitializeEx(nullptr, model)) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    HRESULT result() const { return hr_; }

private:
    HRESULT hr_;
};

}  // namespace tessolvane_core::platform::win32

#endif
