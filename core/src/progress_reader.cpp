/*
 * Feeds an upload's body from an open file while watching for cancellation and counting bytes. A
 * large system read fills ReadFile's buffer, and callers' smaller pieces are copied out of it.
 * ProgressReader owns the ReadFile, and its vectored, to-end, string and exact forms all go
 * through its single read, so the cancel check and the progress report apply to them alike.
 * Failures come back as IoError values.
 */
#include "progress_reader.hpp"

#include <algorithm>
#include <cerrno>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "utf8.hpp"

namespace tessolvane_core::upload {

namespace {
// One system call fills this much; the HTTP client's pieces are copied out of it.
constexpr std::size_t kFileBuffer = 256 * 1024;
}  // namespace

// Code 0 marks an error of our own, so only then is the message used.
std::string IoError::text() const { return code != 0 ? os_error_text(code) : message; }

// ---------------------------------------------------------------------------------------------
// ReadFile

ReadFile::ReadFile(ReadFile&& other) noexcept
    : native_(std::exchange(other.native_, kClosed)),
      buffer_(std::move(other.buffer_)),
      pos_(std::exchange(other.pos_, 0)),
      len_(std::exchange(other.len_, 0)) {}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
    // Without this test a self-move would close the very handle it is meant to keep.
    if (this != &other) {
        close();
        native_ = std::exchange(other.native_, kClosed);
        buffer_ = std::move(other.buffer_);
        pos_ = std::exchange(other.pos_, 0);
        len_ = std::exchange(other.len_, 0);
    }
    return *this;
}

ReadFile::~ReadFile() { close(); }

// Makes at most one system read, and only when the buffer is used up, so a result may be short:
// with 100 bytes left and 8192 asked for, it gives 100.
Result<std::size_t, IoError> ReadFile::read(std::span<char> buf) {
    if (buf.empty()) return std::size_t{0};
    if (pos_ == len_) {
        if (buffer_.empty()) buffer_.resize(kFileBuffer);
        auto n = read_system(buffer_.data(), buffer_.size());
        // pos_ and len_ are still equal here, so a later call asks the system again.
        if (!n) return n;
        pos_ = 0;
        len_ = n.value();
        if (len_ == 0) return std::size_t{0};
    }
    const std::size_t n = std::min(buf.size(), len_ - pos_);
    std::copy_n(buffer_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
}

#ifdef _WIN32

void ReadFile::close() {
    if (native_) ::CloseHandle(static_cast<HANDLE>(native_));
    native_ = kClosed;
}

Result<ReadFile, IoError> ReadFile::open(const std::filesystem::path& path) {
    // Others may read, write or delete the file meanwhile, as with a POSIX descriptor.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    // CreateFileW fails with INVALID_HANDLE_VALUE, not null, so it must not reach native_, where
    // close() tests only for null.
    if (h == INVALID_HANDLE_VALUE) return err(IoError::os(static_cast<int>(::GetLastError())));
    return ReadFile(static_cast<Native>(h));
}

Result<std::uint64_t, IoError> ReadFile::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(static_cast<HANDLE>(native_), &size)) {
        return err(IoError::os(static_cast<int>(::GetLastError())));
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::size_t, IoError> ReadFile::read_system(char* into, std::size_t size) {
    DWORD n = 0;
    if (!::ReadFile(static_cast<HANDLE>(native_), into, static_cast<DWORD>(size), &n, nullptr)) {
        return err(IoError::os(static_cast<int>(::GetLastError())));
    }
    return static_cast<std::size_t>(n);
}

#else

void ReadFile::close() {
    // Descriptor 0 is valid, hence the test against negative values.
    if (native_ >= 0) ::close(native_);
    native_ = kClosed;
}

Result<ReadFile, IoError> ReadFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(IoError::os(errno));
    return ReadFile(fd);
}

Result<std::uint64_t, IoError> ReadFile::size() const {
    struct stat st {};
    if (::fstat(native_, &st) != 0) return err(IoError::os(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t, IoError> ReadFile::read_system(char* into, std::size_t size) {
    ssize_t n;
    // A signal can interrupt the read before any byte arrives; that is retried, not reported as a
    // failure.
    do {
        n = ::read(native_, into, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return err(IoError::os(errno));
    return static_cast<std::size_t>(n);
}

#endif

// ---------------------------------------------------------------------------------------------
// ProgressReader

ProgressReader::ProgressReader(UploadProgressFn progress, CancelFlag cancel, ReadFile file, std::uint64_t base,
                               std::uint64_t total)
    : progress_(std::move(progress)), cancel_(std::move(cancel)), file_(std::move(file)), base_(base), total_(total) {}

Result<std::size_t, IoError> ProgressReader::read(std::span<char> buf) {
    // Checked before the file is touched, so a refused read consumes nothing and reports nothing.
    if (cancel_.is_set()) return err(IoError::other(UPLOAD_CANCELLED));
    auto n = file_.read(buf);
    if (!n) return n;
    sent_ += n.value();
    // With base_ 1000, reads of 8192 and 100 bytes report 9192 and then 9292.
    if (progress_ && *progress_) (*progress_)(base_ + sent_, total_);
    return n;
}

Result<std::size_t, IoError> ProgressReader::read_vectored(std::span<const std::span<char>> bufs) {
    for (const auto& b : bufs) {
        if (!b.empty()) return read(b);
    }
    // With no room in any buffer, the empty read still checks the flag and reports progress.
    return read(std::span<char>{});
}

Result<std::size_t, IoError> ProgressReader::read_to_end(std::vector<char>& out) {
    const std::size_t start = out.size();
    for (;;) {
        const std::size_t at = out.size();
        // Grows by a full piece, then trims to what arrived: 20000 bytes come as 8192, 8192, 3616
        // and a final 0.
        out.resize(at + UPLOAD_READ_PIECE);
        auto n = read(std::span<char>(out.data() + at, UPLOAD_READ_PIECE));
        if (!n) {
            // Drops only the unfilled piece; bytes from earlier reads stay in `out`.
            out.resize(at);
            return err(std::move(n.error()));
        }
        out.resize(at + n.value());
        if (n.value() == 0) return out.size() - start;
    }
}

Result<std::size_t, IoError> ProgressReader::read_to_string(std::string& out) {
    // Collected apart, so `out` is unchanged on a read error or invalid UTF-8, though the file has
    // been read on.
    std::vector<char> bytes;
    auto n = read_to_end(bytes);
    if (!n) return n;
    if (!utf8::is_valid(std::string_view(bytes.data(), bytes.size()))) {
        return err(IoError::other("stream did not contain valid UTF-8"));
    }
    out.append(bytes.data(), bytes.size());
    return n;
}

Status<IoError> ProgressReader::read_exact(std::span<char> buf) {
    while (!buf.empty()) {
        auto n = read(buf);
        if (!n) return err(std::move(n.error()));
        // The span is not empty here, so 0 can only mean the file ended early.
        if (n.value() == 0) return err(IoError::other("failed to fill whole buffer"));
        buf = buf.subspan(n.value());
    }
    return {};
}

}  // namespace tessolvane_core::upload
