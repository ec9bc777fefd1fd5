/*
 * Writes files and changes folder entries through direct system calls, turning errno into an error
 * text. A LocalFile owns one descriptor: create() or create_exclusive() sets it and zeroes two
 * byte counters, write_all() advances the first, start_write_back() brings the second up to it,
 * and flush() waits for the disk. Renames and folder syncs first pass through note(), where test
 * hooks can observe them or supply an errno. The hooks are shared by the whole process.
 */
#include "platform/local_file.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>
#include <atomic>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessolvane_core::platform {

namespace fs = std::filesystem;

namespace {

Status<std::string> errno_failure(int code) { return err(os_error_text(code)); }

std::atomic<FileEventHook> g_event_hook{nullptr};
std::atomic<FileFaultHook> g_fault_hook{nullptr};

// Tells the test hooks; the error an injected fault gives (0: none).
int note(FileEvent::Kind kind, const fs::path& path, const fs::path& to = {}) {
    // Each pointer is loaded once, so a hook cleared by another thread between the check and the
    // call cannot become a null call.
    auto hook = g_event_hook.load();
    auto fault = g_fault_hook.load();
    if (!hook && !fault) return 0;
    const FileEvent event{kind, path, to};
    if (hook) hook(event);
    return fault ? fault(event) : 0;
}

// The errors of a file system that has no folder sync (some FUSE and shared-folder file systems):
// there is nothing more to put on its disk than what it writes on its own.
bool folder_sync_unsupported(int code) {
    return code == EINVAL || code == ENOTSUP || code == EOPNOTSUPP || code == ENOSYS;
}

}  // namespace

void set_file_event_hook(FileEventHook hook) { g_event_hook.store(hook); }
void set_file_fault_hook(FileFaultHook hook) { g_fault_hook.store(hook); }

LocalFile::~LocalFile() { (void)close(); }

// The source is left with -1, so its destructor does not close the descriptor that moved here.
LocalFile::LocalFile(LocalFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      written_(std::exchange(other.written_, 0)),
      written_back_(std::exchange(other.written_back_, 0)) {}

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
    // Without this check a self-move would close the very file it is meant to keep.
    if (this != &other) {
        (void)close();
        fd_ = std::exchange(other.fd_, -1);
        written_ = std::exchange(other.written_, 0);
        written_back_ = std::exchange(other.written_back_, 0);
    }
    return *this;
}

Status<std::string> LocalFile::create(const fs::path& path) {
    (void)close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return errno_failure(errno);
    written_ = written_back_ = 0;
    return {};
}

Status<std::string> LocalFile::create_exclusive(const fs::path& path) {
    (void)close();
    for (int attempt = 0; attempt < 8; ++attempt) {
        // O_EXCL makes success mean that this call created the file; `fresh` then spares the
        // truncation below.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        const bool fresh = fd >= 0;
        if (!fresh && errno != EEXIST) return errno_failure(errno);
        // No O_TRUNC here: the file may belong to a live writer, so emptying it waits until the
        // lock is held. O_NOFOLLOW makes a symbolic link at the name an error instead of opening
        // its target.
        if (!fresh) fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            if (errno == ENOENT) continue;  // removed in between: create it again
            return errno_failure(errno);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // errno is saved before close(), which may change it.
            const int code = errno == EWOULDBLOCK ? EBUSY : errno;
            ::close(fd);
            return errno_failure(code);
        }
        // The lock must be on the file that still has the name (a writer may have renamed the old
        // one away and let go of it meanwhile).
        struct stat held {}, named {};
        // Suppose this call opened inode 10, then its writer renamed it away and closed it. The
        // lock succeeds, but the name is now missing or leads to inode 11, so this descriptor is
        // dropped and the next attempt starts afresh.
        if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev) {
            ::close(fd);
            continue;
        }
        if (!fresh && ::ftruncate(fd, 0) != 0) {
            const int code = errno;
            ::close(fd);
            return errno_failure(code);
        }
        // The lock lasts as long as this open file, so keeping the descriptor keeps other writers
        // out until close().
        fd_ = fd;
        written_ = written_back_ = 0;
        return {};
    }
    // The name kept changing through all eight attempts.
    return errno_failure(EBUSY);
}

Status<std::string> LocalFile::write_all(const char* data, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd_, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_failure(errno);
        if (n == 0) return errno_failure(EIO);
        // A write may take part of the data: with 10 bytes asked and 4 taken, the next round
        // starts 4 bytes on with 6 left. After a failure, written_ still counts what went in
        // before it.
        data += n;
        len -= static_cast<std::size_t>(n);
        written_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

void LocalFile::start_write_back() {
    // Equal counters must return here, as sync_file_range takes a length of 0 to mean up to the
    // end of the file. With 12 bytes written and 8 handed over, the call below covers offset 8,
    // length 4.
    if (fd_ < 0 || written_ == written_back_) return;
    // Only starts the write-back; a failure here shows again at flush().
    (void)::sync_file_range(fd_, static_cast<off64_t>(written_back_), static_cast<off64_t>(written_ - written_back_),
                            SYNC_FILE_RANGE_WRITE);
    written_back_ = written_;
}

Status<std::string> LocalFile::flush() {
    if (fd_ < 0) return {};
    if (g_event_hook.load()) {
        // The object keeps no path, so the hook's path is read back from the descriptor's link in
        // /proc.
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd_);
        std::error_code ec;
        note(FileEvent::Kind::Flush, fs::read_symlink(link, ec));
    }
    while (::fdatasync(fd_) != 0) {
        if (errno != EINTR) return errno_failure(errno);
    }
    return {};
}

Status<std::string> LocalFile::close() {
    if (fd_ < 0) return {};
    // fd_ is cleared before the outcome is known: Linux releases the descriptor even when close()
    // reports an error, and a second close could hit a file opened since under the same number.
    const int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) return errno_failure(errno);
    return {};
}

bool LocalFile::is_open() const { return fd_ >= 0; }

Status<std::string> replace_file(const fs::path& from, const fs::path& to) {
    if (const int fault = note(FileEvent::Kind::Rename, from, to)) return errno_failure(fault);
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_failure(errno);
    return {};
}

Status<std::string> rename_no_replace(const fs::path& from, const fs::path& to) {
    if (const int fault = note(FileEvent::Kind::Rename, from, to)) return errno_failure(fault);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int code = errno;
    if (code != EINVAL && code != ENOSYS) return errno_failure(code);
    // A file system without the flag: look first. Plain rename would replace a file there, or an
    // empty folder when `from` is a folder.
    struct stat st {};
    // lstat does not follow links, so a link with a missing target also counts as something there.
    if (::lstat(to.c_str(), &st) == 0) return errno_failure(EEXIST);
    if (errno != ENOENT) return errno_failure(errno);
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_failure(errno);
    return {};
}

Status<std::string> sync_folder(const fs::path& path) {
    const int fault = note(FileEvent::Kind::SyncFolder, path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_failure(errno);
    // An injected fault replaces the fsync but passes through the same check below, so an injected
    // EINVAL ends in success as a real one does.
    const int rc = fault ? -1 : ::fsync(fd);
    const int code = fault ? fault : errno;
    ::close(fd);
    if (rc != 0 && !folder_sync_unsupported(code)) return errno_failure(code);
    return {};
}

Status<std::string> remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return errno_failure(errno);
    return {};
}

Status<std::string> remove_empty_folder(const fs::path& path) {
    if (::rmdir(path.c_str()) != 0) return errno_failure(errno);
    return {};
}

// Tries the folder itself first and goes up only on ENOENT. For "a/b/c" with just "a" there,
// making "c" fails, the recursion makes "a/b", and the second try makes "c".
Status<std::string> create_folders(const fs::path& path) {
    // 0, or the error of making this one folder (a folder already there counts as made).
    auto make_one = [&]() -> int {
        if (::mkdir(path.c_str(), 0777) == 0) return 0;
        const int code = errno;
        if (code != EEXIST) return code;
        struct stat st {};
        // stat follows links, so a link to a folder counts as a folder; a file or a dangling link
        // gives EEXIST.
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : EEXIST;
    };
    int code = make_one();
    const fs::path parent = path.parent_path();
    // These checks end the recursion: a bare relative name has an empty parent, and "/" is its own
    // parent.
    if (code == ENOENT && !parent.empty() && parent != path) {
        auto parents = create_folders(parent);
        if (!parents) return parents;
        code = make_one();
    }
    if (code != 0) return errno_failure(code);
    return {};
}

Status<std::string> check_no_folder_at(const fs::path& path) {
    struct stat st {};
    // A path that stat cannot examine, a missing one included, counts as no folder and succeeds.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return errno_failure(EISDIR);
    return {};
}

}  // namespace tessolvane_core::platform
