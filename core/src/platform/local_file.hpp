// Local files the pull writes: creating and writing a file, renaming it into place, removing what
// the pull made, and creating folders. Every error is the operating system's, as
// "<system message> (os error <code>)" with the system's own code (errno on Linux, the Win32 error
// code on Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common.hpp"

namespace tessolvane_core::platform {

// A local file open for writing from its start.
class LocalFile {
public:
    LocalFile() = default;
    ~LocalFile();
    LocalFile(LocalFile&& other) noexcept;
    LocalFile& operator=(LocalFile&& other) noexcept;
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;

    // Creates the file, or truncates one that exists. A file already open here is closed first.
    Status<std::string> create(const std::filesystem::path& path);
    // Creates a temporary file for this writer alone and holds it until closed: a new file, or one
    // that a writer which is gone left behind (emptied first). A file another writer holds open is
    // never truncated: that fails with the system's "resource busy" error (Linux: an advisory lock
    // on the file; Windows: the open handle's sharing mode).
    Status<std::string> create_exclusive(const std::filesystem::path& path);
    // Writes every byte: an interrupted write is retried, a write that writes nothing is an error.
    Status<std::string> write_all(const char* data, std::size_t len);
    // Hands what was written so far to the disk's write-back without waiting for it (Linux; on
    // Windows nothing), so that flush() finds little left to write.
    void start_write_back();
    // Returns once the file's data (and what is needed to read it back) is on the disk.
    Status<std::string> flush();
    // Closes the file; closing a file that is not open succeeds.
    Status<std::string> close();
    bool is_open() const;

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
    std::uint64_t written_ = 0;       // bytes written since the file was opened
    std::uint64_t written_back_ = 0;  // of those, handed to the write-back
#endif
};

// Renames the file `from` to `to`, replacing a file that is there (never a folder). On Windows
// the rename returns once it is on the disk.
Status<std::string> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames a file or folder to a name that nothing holds yet; fails, changing nothing, when
// something is there. On Windows the rename returns once it is on the disk.
Status<std::string> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts the folder's entries (names added, renamed or removed) on the disk. Linux: fsync of the
// folder, where the file system has it (one that answers that it has no folder sync, with EINVAL,
// ENOTSUP/EOPNOTSUPP or ENOSYS, has nothing to put there: success); Windows: nothing to do, as the
// renames above write through.
Status<std::string> sync_folder(const std::filesystem::path& path);

// Removes a file (not a folder).
Status<std::string> remove_file(const std::filesystem::path& path);

// Removes a folder only when it is empty.
Status<std::string> remove_empty_folder(const std::filesystem::path& path);

// Creates a folder with all its missing parents; a folder already there is success, anything
// else there is the error creating a folder gives.
Status<std::string> create_folders(const std::filesystem::path& path);

// Fails with the error creating a file at `path` would give when a folder is there (following
// links); succeeds when no folder is there.
Status<std::string> check_no_folder_at(const std::filesystem::path& path);

// The longest name one folder entry may have on this system, in bytes of UTF-8 (Linux counts
// bytes, Windows UTF-16 units; a UTF-8 text never has fewer bytes than UTF-16 units).
inline constexpr std::size_t MAX_NAME_BYTES = 255;

#ifndef _WIN32
// For tests: when set, called on the calling thread before each flush, folder sync and rename
// above (Linux), with the path (and a rename's target).
struct FileEvent {
    enum class Kind { Flush, SyncFolder, Rename } kind;
    std::filesystem::path path;
    std::filesystem::path to;
};
using FileEventHook = void (*)(const FileEvent& event);
void set_file_event_hook(FileEventHook hook);
// For tests: when set, called after the event hook before each folder sync and rename; a non-zero
// answer is an errno that the operation then meets in place of the system's own call (a folder
// sync: its fsync, once the folder is open).
using FileFaultHook = int (*)(const FileEvent& event);
void set_file_fault_hook(FileFaultHook hook);
#endif

}  // namespace tessolvane_core::platform
