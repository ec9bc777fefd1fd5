// What the take library's walks need of the system: folder listings with the entries' types, the
// names in the platform's own encoding (bytes on Linux, UTF-16 units on Windows) and their text,
// paths joined and split as the walks write them, and the processors to list folders on.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace tessolvane_core::platform {

using NativeString = std::filesystem::path::string_type;
using NativeName = std::basic_string_view<std::filesystem::path::value_type>;
using FileTime = std::optional<std::chrono::system_clock::time_point>;

// An entry's type as a walk needs it.
struct EntryType {
    bool is_dir = false;      // following symbolic links
    bool is_regular = false;  // following symbolic links
    bool is_link = false;     // the entry itself is a symbolic link
};

// A call for each entry of a listing: refers to the caller's callable (which outlives the
// listing's call), never copies it.
class EntryCallback {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, EntryCallback>)
    EntryCallback(F&& f)  // implicit: a lambda is passed as it is
        : target_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* target, NativeName name, const EntryType& type) {
              (*static_cast<std::remove_reference_t<F>*>(target))(name, type);
          }) {}
    void operator()(NativeName name, const EntryType& type) const { call_(target_, name, type); }

private:
    void* target_;
    void (*call_)(void*, NativeName, const EntryType&);
};

// The memory a listing reads into, made once per thread and reused for every folder it lists:
// allocating it per folder costs more than a listing in a heap full of a walk's small strings.
class ListingBuffer {
public:
    ListingBuffer();
    char* data() const { return bytes_.get(); }

private:
    std::unique_ptr<char[]> bytes_;
};

// A folder opened for listing. On Linux the listing reads the raw entries (getdents64) into the
// caller's buffer and takes their types from there (a metadata query only for links and entries
// of file systems that report no type); on Windows it is the standard directory listing.
class FolderListing {
public:
    FolderListing(const NativeString& path, const ListingBuffer& buffer);
    ~FolderListing();
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;

    bool opened() const;

    // Calls `f(name, type)` for each entry in the order the system lists them ("." and ".." left
    // out); `name` is valid during the call only. A listing that fails part way ends there.
    void for_each(EntryCallback f);

    // The creation time of the file at `path`, which ends with the name of one of this folder's
    // entries (from `name_at` on), following links. On Linux the name is looked up in the open
    // folder rather than the whole path again.
    FileTime creation_time(const NativeString& path, std::size_t name_at) const;

private:
#ifdef _WIN32
    std::error_code ec_;
    std::filesystem::directory_iterator it_;
#else
    int fd_;
    char* buffer_;
#endif
};

// `folder` joined with an entry's `name` as std::filesystem::path's operator/ joins them;
// `name_at` receives where the name starts in the result.
NativeString join_name(const NativeString& folder, NativeName name, std::size_t* name_at = nullptr);

// The last component of a path as a walk wrote it, or nothing ("", "." and ".." name nothing);
// `storage` holds it where it has to be made.
std::optional<NativeName> last_component(const std::filesystem::path& path, std::filesystem::path& storage);

// The UTF-8 text of a name when it is valid Unicode: the name's own bytes on Linux, converted
// into `storage` on Windows.
std::optional<std::string_view> utf8_name(NativeName name, std::string& storage);

// The text of a path, each invalid part replaced by U+FFFD.
std::string lossy_native_text(const NativeString& native);

// The text of a path when it is valid Unicode throughout, else nothing.
std::optional<std::string> strict_native_text(const NativeString& native);

// True when name `a` sorts before name `b` by their raw form: bytes on Linux, code points on
// Windows (the order of the names' WTF-8 bytes).
bool raw_name_less(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether a folder entered from an entry may be a folder the walk is already in: on Linux only
// through a symbolic link; on Windows through any folder, as junctions are not reported as links.
bool may_close_cycle(bool via_link);

// The processors this process may run on, at least 1.
std::size_t usable_processors();

}  // namespace tessolvane_core::platform
