// The body of a file upload: reads the file in pieces, checks the cancel flag before every read
// and reports the take's running byte count after every read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common.hpp"

namespace tessolvane_core::upload {

// The largest piece the HTTP client asks of the reader at a time.
inline constexpr std::size_t UPLOAD_READ_PIECE = 8192;

// The text of the error a cancelled upload's reader gives. Final: never retried.
inline constexpr const char* UPLOAD_CANCELLED = "upload cancelled";

// An I/O error: an operating-system error code (errno on Linux, a Win32 code on Windows), or
// (code 0) an error of our own with its text.
struct IoError {
    int code = 0;
    std::string message;

    static IoError os(int code) { return {code, {}}; }
    static IoError other(std::string message) { return {0, std::move(message)}; }
    // The operating system's message with " (os error N)", or the message of our own.
    std::string text() const;
    bool is_cancelled() const { return code == 0 && message == UPLOAD_CANCELLED; }
};

// An open regular file, read from its start. Reads are served from an internal buffer so that
// small pieces do not each cost a system call. Closed when destroyed. Move-only.
class ReadFile {
public:
    static Result<ReadFile, IoError> open(const std::filesystem::path& path);
    ReadFile(ReadFile&& other) noexcept;
    ReadFile& operator=(ReadFile&& other) noexcept;
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;
    ~ReadFile();

    // The size from the open file's metadata.
    Result<std::uint64_t, IoError> size() const;
    // Up to buf.size() bytes from the current position; 0 at the end of the file.
    Result<std::size_t, IoError> read(std::span<char> buf);

private:
#ifdef _WIN32
    using Native = void*;  // the file's HANDLE; errors are Win32 codes
    static constexpr Native kClosed = nullptr;
#else
    using Native = int;  // the file descriptor
    static constexpr Native kClosed = -1;
#endif
    explicit ReadFile(Native native) : native_(native) {}
    void close();
    // One read of the system into `into`: the byte count, 0 at the end of the file.
    Result<std::size_t, IoError> read_system(char* into, std::size_t size);
    Native native_ = kClosed;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

class ProgressReader {
public:
    ProgressReader(UploadProgressFn progress, CancelFlag cancel, ReadFile file, std::uint64_t base,
                   std::uint64_t total);

    // One read: refuses with "upload cancelled" when the flag is set; otherwise reads up to the
    // buffer's length and reports (base + sent, total), a read of 0 bytes at the end included.
    Result<std::size_t, IoError> read(std::span<char> buf);

    // The standard forms over single reads; each ends at once at a read that finds the flag set.
    Result<std::size_t, IoError> read_vectored(std::span<const std::span<char>> bufs);  // first non-empty
    Result<std::size_t, IoError> read_to_end(std::vector<char>& out);                     // bytes appended
    Result<std::size_t, IoError> read_to_string(std::string& out);  // to the end; must be UTF-8
    Status<IoError> read_exact(std::span<char> buf);

    std::uint64_t sent() const { return sent_; }

private:
    UploadProgressFn progress_;
    CancelFlag cancel_;
    ReadFile file_;
    std::uint64_t base_;
    std::uint64_t sent_ = 0;
    std::uint64_t total_;
};

}  // namespace tessolvane_core::upload
