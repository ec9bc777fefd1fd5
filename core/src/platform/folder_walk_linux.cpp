/*
 * Lists a folder by reading raw directory records into a borrowed buffer and passing each name
 * with its type to the caller's callable; the path helpers work on a name's bytes as they are. The
 * constructor opens the folder and leaves the outcome to opened(); listing an unopened folder
 * calls nothing. The descriptor also serves the type queries and creation_time(), which look names
 * up relative to it.
 */
#include "platform/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/creation_time.hpp"
#include "utf8.hpp"

namespace tessolvane_core::platform {

namespace {

constexpr std::size_t BUFFER_SIZE = 32 * 1024;

EntryType entry_type(int folder_fd, const struct dirent64& e) {
    // The listing's own entry types spare a metadata query for every entry but links (and
    // entries of file systems that report no type).
    EntryType type;
    switch (e.d_type) {
        case DT_DIR: type.is_dir = true; break;
        case DT_REG: type.is_regular = true; break;
        case DT_LNK:
        case DT_UNKNOWN: {
            struct stat st {};
            // An unknown type needs two queries: this one, not following links, tells whether the
            // entry is a link, and the next tells what it leads to.
            if (e.d_type == DT_LNK) {
                type.is_link = true;
            } else if (::fstatat(folder_fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                type.is_link = S_ISLNK(st.st_mode);
            }
            // A link whose target is missing fails here and keeps both flags false, with is_link
            // still set.
            if (::fstatat(folder_fd, e.d_name, &st, 0) == 0) {
                type.is_dir = S_ISDIR(st.st_mode);
                type.is_regular = S_ISREG(st.st_mode);
            }
            break;
        }
        default: break;  // fifos, sockets, devices
    }
    return type;
}

}  // namespace

ListingBuffer::ListingBuffer() : bytes_(std::make_unique<char[]>(BUFFER_SIZE)) {}

// The buffer is borrowed, so the ListingBuffer must outlive this listing.
FolderListing::FolderListing(const NativeString& path, const ListingBuffer& buffer)
    : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), buffer_(buffer.data()) {}

FolderListing::~FolderListing() {
    if (fd_ >= 0) ::close(fd_);
}

bool FolderListing::opened() const { return fd_ >= 0; }

void FolderListing::for_each(EntryCallback f) {
    if (fd_ < 0) return;
    for (;;) {
        // Each call goes on from the descriptor's position, which is not rewound; a second
        // for_each() therefore finds nothing more.
        const ssize_t n = ::getdents64(fd_, buffer_, BUFFER_SIZE);
        if (n <= 0) break;  // end of the listing, or a failure part way
        for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buffer_ + off);
            // Records vary in length. The step comes before the skip of "." and "..", as their
            // continue would otherwise read the same record forever.
            off += e->d_reclen;
            const NativeName name(e->d_name);
            if (name == "." || name == "..") continue;
            // The name points into buffer_, so f must not list another folder through the same
            // ListingBuffer: that would overwrite the records still to be read.
            f(name, entry_type(fd_, *e));
        }
    }
}

FileTime FolderListing::creation_time(const NativeString& path, std::size_t name_at) const {
    if (fd_ < 0) return file_creation_time(std::filesystem::path(path));
    return file_creation_time_at(fd_, path.c_str() + name_at);
}

NativeString join_name(const NativeString& folder, NativeName name, std::size_t* name_at) {
    NativeString out;
    out.reserve(folder.size() + 1 + name.size());
    out = folder;
    // "a" and "b" give "a/b" with name_at 2; "/" and "b" give "/b" with name_at 1; an empty folder
    // gives "b" with name_at 0.
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    if (name_at) *name_at = out.size() - name.size();
    return out;
}

std::optional<NativeName> last_component(const std::filesystem::path& path, std::filesystem::path&) {
    // The result is a view into `path`, which must outlive it. "a/b//" gives "b"; "/" keeps its
    // one slash in the loop, loses it below and gives nothing.
    NativeName name = path.native();
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (const auto slash = name.rfind('/'); slash != NativeName::npos) name.remove_prefix(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

std::optional<std::string_view> utf8_name(NativeName name, std::string&) {
    if (!utf8::is_valid(name)) return std::nullopt;
    return name;
}

std::string lossy_native_text(const NativeString& native) { return utf8::lossy(native); }

std::optional<std::string> strict_native_text(const NativeString& native) {
    if (!utf8::is_valid(native)) return std::nullopt;
    return native;
}

bool raw_name_less(const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.native() < b.native();  // std::string compares bytes as unsigned char
}

bool may_close_cycle(bool via_link) { return via_link; }

std::size_t usable_processors() {
    // The processors this process may run on (hardware_concurrency counts all of the machine's).
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return static_cast<std::size_t>(CPU_COUNT(&allowed));
    // hardware_concurrency may answer 0 when it cannot tell, hence the lower bound of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tessolvane_core::platform
