#include "platform/local_file.hpp"

#include <utility>

#include "common.hpp"
#include "platform/rename_retry.hpp"
#include "platform/win32.hpp"

namespace tessolvane_core::platform {

namespace fs = std::filesystem;

namespace {

Status<std::string> win_failure(DWORD code) { return err(os_error_text(static_cast<int>(code))); }
Status<std::string> last_failure() { return win_failure(GetLastError()); }

constexpr DWORD kNoAttributes = INVALID_FILE_ATTRIBUTES;

bool is_folder(DWORD attributes) { return attributes != kNoAttributes && (attributes & FILE_ATTRIBUTE_DIRECTORY); }

}  // namespace

LocalFile::~LocalFile() { (void)close(); }

LocalFile::LocalFile(LocalFile&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
    if (this != &other) {
        (void)close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Status<std::string> LocalFile::create(const fs::path& path) {
    (void)close();
    // Others may read the file while it is written; it can be renamed or deleted under us (the
    // share-delete right) as on Linux.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_failure();
    handle_ = h;
    return {};
}

Status<std::string> LocalFile::create_exclusive(const fs::path& path) {
    (void)close();
    // Write access is never shared: while a writer holds the file, opening it to write (and so
    // truncating it) fails with a sharing violation.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, CREATE_NEW, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
        h = CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, TRUNCATE_EXISTING, flags, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) return last_failure();
    handle_ = h;
    return {};
}

Status<std::string> LocalFile::write_all(const char* data, std::size_t len) {
    while (len > 0) {
        const DWORD want = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
        DWORD wrote = 0;
        if (!WriteFile(static_cast<HANDLE>(handle_), data, want, &wrote, nullptr)) return last_failure();
        if (wrote == 0) return win_failure(ERROR_WRITE_FAULT);
        data += wrote;
        len -= wrote;
    }
    return {};
}

void LocalFile::start_write_back() {}

Status<std::string> LocalFile::flush() {
    if (!handle_) return {};
    if (!FlushFileBuffers(static_cast<HANDLE>(handle_))) return last_failure();
    return {};
}

Status<std::string> LocalFile::close() {
    if (!handle_) return {};
    HANDLE h = static_cast<HANDLE>(std::exchange(handle_, nullptr));
    if (!CloseHandle(h)) return last_failure();
    return {};
}

bool LocalFile::is_open() const { return handle_ != nullptr; }

// A rename into place, tried again for a few seconds while another program's handle refuses it
// (rename_retry.hpp), and written through to the disk before it returns.
namespace {
Status<std::string> rename_retried(const fs::path& from, const fs::path& to, DWORD flags) {
    const unsigned long code = retry_transient([&]() -> unsigned long {
        return MoveFileExW(from.c_str(), to.c_str(), flags | MOVEFILE_WRITE_THROUGH) ? 0 : GetLastError();
    });
    if (code != 0) return win_failure(code);
    return {};
}
}  // namespace

Status<std::string> replace_file(const fs::path& from, const fs::path& to) {
    return rename_retried(from, to, MOVEFILE_REPLACE_EXISTING);
}

Status<std::string> rename_no_replace(const fs::path& from, const fs::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing target fails with ERROR_ALREADY_EXISTS.
    return rename_retried(from, to, 0);
}

Status<std::string> sync_folder(const fs::path&) { return {}; }

Status<std::string> remove_file(const fs::path& path) {
    if (!DeleteFileW(path.c_str())) return last_failure();
    return {};
}

Status<std::string> remove_empty_folder(const fs::path& path) {
    if (!RemoveDirectoryW(path.c_str())) return last_failure();
    return {};
}

Status<std::string> create_folders(const fs::path& path) {
    // 0, or the error of making this one folder (a folder already there counts as made).
    auto make_one = [&]() -> DWORD {
        if (CreateDirectoryW(path.c_str(), nullptr)) return 0;
        const DWORD code = GetLastError();
        if (code != ERROR_ALREADY_EXISTS) return code;
        return is_folder(GetFileAttributesW(path.c_str())) ? 0 : ERROR_ALREADY_EXISTS;
    };
    DWORD code = make_one();
    const fs::path parent = path.parent_path();
    if (code == ERROR_PATH_NOT_FOUND && !parent.empty() && parent != path) {
        auto parents = create_folders(parent);
        if (!parents) return parents;
        code = make_one();
    }
    if (code != 0) return win_failure(code);
    return {};
}

Status<std::string> check_no_folder_at(const fs::path& path) {
    // Creating a file over a folder is refused with "access denied".
    if (is_folder(GetFileAttributesW(path.c_str()))) return win_failure(ERROR_ACCESS_DENIED);
    return {};
}

}  // namespace tessolvane_core::platform
