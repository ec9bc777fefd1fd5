/*
 * Presents a byte range of a file as a read-only COM stream. Opening a range hands the file handle
 * to a new stream object, whose reads turn its own position into an absolute file offset. Position
 * and length are shared by reading, seeking and the size query, and one mutex guards them. The
 * size lookup opens the file in the same way but closes it again before returning.
 */
#include "webview2/file_stream.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "webview2/com.hpp"
#include "platform/win32.hpp"

namespace tarsk_shell {

using tessolvane_core::platform::win32::UniqueHandle;
using tessolvane_core::platform::win32::widen;

namespace {

class FileRangeStream final : public com::Object<IStream> {
public:
    FileRangeStream(UniqueHandle file, std::uint64_t start, std::uint64_t length)
        : file_(std::move(file)), start_(start), length_(length) {}

    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG wanted, ULONG* read) override {
        std::lock_guard lock(mutex_);
        ULONG done = 0;
        // A seek may leave the position past the end; the min keeps the unsigned subtraction from
        // wrapping. With length 100 and position 150, 100 - 100 leaves 0 bytes.
        std::uint64_t left = length_ - std::min(pos_, length_);
        ULONG want = static_cast<ULONG>(std::min<std::uint64_t>(wanted, left));
        // ReadFile may deliver less than asked, so the loop goes on until the request is filled or
        // the file gives nothing more.
        while (done < want) {
            OVERLAPPED at{};
            std::uint64_t offset = start_ + pos_;
            // The offset goes with each call in two halves, so no separate file pointer has to be
            // moved: 0x100000005 becomes Offset 5 and OffsetHigh 1.
            at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD got = 0;
            if (!ReadFile(file_.get(), static_cast<char*>(buffer) + done, want - done, &got, &at) || got == 0) {
                // The cut is lasting: later reads, seeks from the end and Stat all see the shorter
                // length.
                length_ = pos_;  // the file shrank or failed: the stream ends here
                break;
            }
            done += got;
            pos_ += got;
        }
        if (read) *read = done;
        // S_FALSE marks a short read, including one of 0 bytes at the end; asking for 0 bytes
        // gives S_OK.
        return done < wanted ? S_FALSE : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }

    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* new_pos) override {
        std::lock_guard lock(mutex_);
        std::int64_t base = origin == STREAM_SEEK_SET   ? 0
                            : origin == STREAM_SEEK_CUR ? static_cast<std::int64_t>(pos_)
                            : origin == STREAM_SEEK_END ? static_cast<std::int64_t>(length_)
                                                        : -1;
        // An unknown origin arrives here as -1.
        if (base < 0) return STG_E_INVALIDFUNCTION;
        std::int64_t target = base + move.QuadPart;
        if (target < 0) return STG_E_INVALIDFUNCTION;
        // Positions past the end are accepted, and a read from there returns nothing.
        pos_ = static_cast<std::uint64_t>(target);
        if (new_pos) new_pos->QuadPart = pos_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
        if (!stat) return E_POINTER;
        std::lock_guard lock(mutex_);
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        // The length of the range, not of the whole file.
        stat->cbSize.QuadPart = length_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

private:
    // Agile: its reads take a lock of their own, so the web view may pull it from any thread.
    bool implements(REFIID riid) const override {
        return IsEqualIID(riid, IID_ISequentialStream) || IsEqualIID(riid, IID_IStream) ||
               IsEqualIID(riid, IID_IAgileObject);
    }

    UniqueHandle file_;
    std::uint64_t start_;
    std::uint64_t length_;
    // Relative to `start_`, so 0 is the first byte of the range.
    std::uint64_t pos_ = 0;
    std::mutex mutex_;
};

UniqueHandle open_for_reading(const std::string& path) {
    std::wstring wide = widen(path);
    if (wide.empty()) return {};
    // Sharing write and delete lets other programs change, rename or delete the file while a
    // stream holds it open.
    return UniqueHandle(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

IStream* open_file_range_stream(const std::string& path, std::uint64_t start, std::uint64_t length) {
    UniqueHandle h = open_for_reading(path);
    if (!h) return nullptr;
    // The object is born with one reference, which passes to the caller, who must Release it.
    return new FileRangeStream(std::move(h), start, length);
}

std::optional<std::uint64_t> disk_file_size(const std::string& path) {
    UniqueHandle h = open_for_reading(path);
    LARGE_INTEGER n{};
    // The handle is checked first, so neither query runs on a file that did not open. The type
    // check turns away pipes and devices.
    if (!h || !GetFileSizeEx(h.get(), &n) || GetFileType(h.get()) != FILE_TYPE_DISK) return std::nullopt;
    return static_cast<std::uint64_t>(n.QuadPart);
}

}  // namespace tarsk_shell
