#include "takes_local.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#ifdef __linux__
#include <sched.h>
#endif
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/creation_time.hpp"

namespace fs = std::filesystem;

namespace tessolvane_core::takes_local {

namespace {

using NativeName = std::basic_string_view<fs::path::value_type>;

struct Utf8Sequence {
    std::size_t length;  // of the valid sequence, or of the maximal invalid part
    bool valid;
};

// The UTF-8 sequence that starts at byte `i`: its length when valid, else the length of the
// maximal invalid part (a lead byte with the continuation bytes that fit it so far, or one stray
// byte). Overlong forms, surrogates and code points above U+10FFFF are invalid.
Utf8Sequence utf8_sequence_at(std::string_view bytes, std::size_t i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) return {1, true};
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the first continuation byte
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) { need = 2; lo = 0xA0; }
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
    else if (b == 0xED) { need = 2; hi = 0x9F; }
    else if (b == 0xF0) { need = 3; lo = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) { need = 3; hi = 0x8F; }
    else return {1, false};
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need; ++k, ++j) {
        if (j >= bytes.size()) return {j - i, false};
        const auto c = static_cast<unsigned char>(bytes[j]);
        if (c < lo || c > hi) return {j - i, false};
        lo = 0x80;
        hi = 0xBF;
    }
    return {j - i, true};
}

// The UTF-8 text of a name in the platform's encoding when it is valid Unicode. On POSIX that is
// the name's own bytes; elsewhere the text is converted into `storage`.
std::optional<std::string_view> utf8_name(NativeName name, std::string& storage) {
#ifdef _WIN32
    auto text = utf8_from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(name.data()), name.size()), false);
    if (!text) return std::nullopt;
    storage = std::move(*text);
    return std::string_view(storage);
#else
    (void)storage;
    if (!is_utf8(name)) return std::nullopt;
    return name;
#endif
}

// The last component of a path as the scan wrote it, or nothing ("", "." and ".." name nothing).
std::optional<NativeName> last_component(const fs::path& path, fs::path& storage) {
#ifdef _WIN32
    storage = path.filename();
    NativeName name = storage.native();
#else
    (void)storage;
    NativeName name = path.native();
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (const auto slash = name.rfind('/'); slash != NativeName::npos) name.remove_prefix(slash + 1);
#endif
    static constexpr fs::path::value_type DOT[] = {'.', 0}, DOT_DOT[] = {'.', '.', 0};
    if (name.empty() || name == DOT || name == DOT_DOT) return std::nullopt;
    return name;
}

// An entry's type as a walk needs it.
struct EntryType {
    bool is_dir = false;      // following symbolic links
    bool is_regular = false;  // following symbolic links
    bool is_link = false;     // the entry itself is a symbolic link
};

using NativeString = fs::path::string_type;

// `folder` joined with an entry's `name` as fs::path's operator/ joins them; `name_at` receives
// where the name starts in the result.
NativeString join(const NativeString& folder, NativeName name, std::size_t* name_at = nullptr) {
#ifdef _WIN32
    NativeString out = (fs::path(folder) / fs::path(NativeString(name))).native();
#else
    NativeString out;
    out.reserve(folder.size() + 1 + name.size());
    out = folder;
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
#endif
    if (name_at) *name_at = out.size() - name.size();
    return out;
}

// A folder opened for listing. On POSIX the listing reads the raw entries (getdents64) into a
// buffer the caller provides and reuses: opendir would allocate and free a 32 KiB buffer for every
// folder, which in a heap full of a walk's small strings costs more than the listing itself.
class Folder {
public:
#ifdef _WIN32
    static constexpr std::size_t BUFFER_SIZE = 1;
    Folder(const NativeString& path, char*) : it_(fs::path(path), ec_) {}
#else
    static constexpr std::size_t BUFFER_SIZE = 32 * 1024;
    Folder(const NativeString& path, char* buffer)
        : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), buf_(buffer) {}
    ~Folder() {
        if (fd_ >= 0) ::close(fd_);
    }
#endif
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    bool opened() const {
#ifdef _WIN32
        return !ec_;
#else
        return fd_ >= 0;
#endif
    }

    // Calls `f(name, type)` for each entry in the order the system lists them ("." and ".." left
    // out); `name` is valid during the call only. A listing that fails part way ends there.
    template <class F>
    void for_each(F&& f) {
#ifdef _WIN32
        if (ec_) return;
        std::error_code ec;
        for (const fs::directory_iterator end; it_ != end; it_.increment(ec)) {
            if (ec) break;
            std::error_code e1, e2, e3;
            const EntryType type{it_->is_directory(e1), it_->is_regular_file(e2), it_->is_symlink(e3)};
            const fs::path name = it_->path().filename();
            f(NativeName(name.native()), type);
        }
#else
        if (fd_ < 0) return;
        for (;;) {
            const ssize_t n = ::getdents64(fd_, buf_, BUFFER_SIZE);
            if (n <= 0) break;  // end of the listing, or a failure part way
            for (ssize_t off = 0; off < n;) {
                const auto* e = reinterpret_cast<const struct dirent64*>(buf_ + off);
                off += e->d_reclen;
                const NativeName name(e->d_name);
                if (name == "." || name == "..") continue;
                f(name, entry_type(*e));
            }
        }
#endif
    }

    // The creation time of the file at `path`, which ends with the name of one of this folder's
    // entries (from `name_at` on), following links. On POSIX the name is looked up in the open
    // folder rather than the whole path again.
    FileTime creation_time(const NativeString& path, std::size_t name_at) const {
#ifdef _WIN32
        (void)name_at;
        return platform::file_creation_time(fs::path(path));
#else
        if (fd_ < 0) return platform::file_creation_time(fs::path(path));
        return platform::file_creation_time_at(fd_, path.c_str() + name_at);
#endif
    }

private:
#ifdef _WIN32
    std::error_code ec_;
    fs::directory_iterator it_;
#else
    EntryType entry_type(const struct dirent64& e) const {
        // The listing's own entry types spare a metadata query for every entry but links (and
        // entries of file systems that report no type).
        EntryType type;
        switch (e.d_type) {
            case DT_DIR: type.is_dir = true; break;
            case DT_REG: type.is_regular = true; break;
            case DT_LNK:
            case DT_UNKNOWN: {
                struct stat st {};
                if (e.d_type == DT_LNK) {
                    type.is_link = true;
                } else if (::fstatat(fd_, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    type.is_link = S_ISLNK(st.st_mode);
                }
                if (::fstatat(fd_, e.d_name, &st, 0) == 0) {
                    type.is_dir = S_ISDIR(st.st_mode);
                    type.is_regular = S_ISREG(st.st_mode);
                }
                break;
            }
            default: break;  // fifos, sockets, devices
        }
        return type;
    }

    int fd_;
    char* buf_;
#endif
};

using ListingBuffer = std::unique_ptr<char[]>;
ListingBuffer listing_buffer() { return std::make_unique<char[]>(Folder::BUFFER_SIZE); }

// Calls `f(name, type)` for each entry of `folder` (see Folder::for_each). Returns false when the
// folder cannot be opened.
template <class F>
bool for_each_entry(const fs::path& folder, char* buffer, F&& f) {
    Folder listing(folder.native(), buffer);
    if (!listing.opened()) return false;
    listing.for_each(std::forward<F>(f));
    return true;
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A take-id token at byte `p` of `stem`: a take id that starts the stem or follows "_", and ends
// the stem or is followed by "_".
bool token_at(std::string_view stem, std::size_t p) {
    constexpr std::size_t len = 24;
    if (p + len > stem.size()) return false;
    if (p > 0 && stem[p - 1] != '_') return false;
    if (p + len < stem.size() && stem[p + len] != '_') return false;
    return is_take_id(stem.substr(p, len));
}

std::optional<std::string_view> take_id_token(std::string_view stem) {
    for (std::size_t p = 0; p + 24 <= stem.size(); ++p)
        if (token_at(stem, p)) return stem.substr(p, 24);
    return std::nullopt;
}

// The row of RAW_ARTIFACT_FILES whose "_<kind>" ends `stem`. No kind text ends with another, so at
// most one matches.
std::optional<std::size_t> kind_suffix(std::string_view stem) {
    for (std::size_t row = 0; row < RAW_ARTIFACT_FILES.size(); ++row) {
        const auto kind = RAW_ARTIFACT_FILES[row].kind;
        if (stem.size() > kind.size() && stem.ends_with(kind) && stem[stem.size() - kind.size() - 1] == '_')
            return row;
    }
    return std::nullopt;
}

// The text before the last "." of `name`, or nothing when it holds none.
std::optional<std::string_view> stem_before_last_dot(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return name.substr(0, dot);
}

// The folders from the walk's start down to the folder being listed. A folder reached through a
// symbolic link (on Windows: any folder, as junctions are not reported as links) that is the same
// folder as one of them would start the same listing again, endlessly; the walk does not enter it.
using OnPath = std::vector<const NativeString*>;

bool may_close_cycle(bool via_link) {
#ifdef _WIN32
    (void)via_link;
    return true;
#else
    return via_link;
#endif
}

bool closes_cycle(const NativeString& folder, bool via_link, const OnPath& on_path) {
    if (!may_close_cycle(via_link)) return false;
    for (const NativeString* ancestor : on_path) {
        std::error_code ec;
        if (fs::equivalent(fs::path(folder), fs::path(*ancestor), ec) && !ec) return true;
    }
    return false;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The fixed file names in the platform's encoding.
const std::array<NativeString, RAW_ARTIFACT_FILES.size()>& native_file_names() {
    static const auto names = [] {
        std::array<NativeString, RAW_ARTIFACT_FILES.size()> out;
        for (std::size_t row = 0; row < out.size(); ++row)
            out[row].assign(RAW_ARTIFACT_FILES[row].file_name.begin(), RAW_ARTIFACT_FILES[row].file_name.end());
        return out;
    }();
    return names;
}

using RawPresence = std::array<bool, RAW_ARTIFACT_FILES.size()>;

// Which fixed file names inside a Raw take folder are regular files (following links), one
// metadata query per name.
RawPresence raw_files_present_by_name(const NativeString& folder) {
    RawPresence present{};
    for (std::size_t row = 0; row < RAW_ARTIFACT_FILES.size(); ++row) {
        std::error_code ec;
        present[row] = fs::is_regular_file(fs::path(join(folder, native_file_names()[row])), ec);
    }
    return present;
}

// The same answer from one listing of the folder: the entry types the listing reports spare a
// metadata query per file. Where the listing alone cannot give the same answer as asking for each
// name, it asks for each name: the folder cannot be listed, or an entry might be one of the fixed
// names on a file system that ignores case (a name equal to one of them but for ASCII case, or any
// name beyond ASCII, which such a file system might fold onto one).
RawPresence raw_files_present(Folder& listing, const NativeString& folder) {
    if (!listing.opened()) return raw_files_present_by_name(folder);
    RawPresence present{};
    bool ask_each_name = false;
    listing.for_each([&](NativeName native, const EntryType& type) {
        if (ask_each_name) return;
        if (std::any_of(native.begin(), native.end(), [](auto c) {
                using Unit = std::make_unsigned_t<decltype(c)>;
                return static_cast<Unit>(c) > 0x7F;
            })) {
            ask_each_name = true;
            return;
        }
        for (std::size_t row = 0; row < RAW_ARTIFACT_FILES.size(); ++row) {
            const auto fixed = RAW_ARTIFACT_FILES[row].file_name;
            if (native.size() != fixed.size()) continue;
            const bool exact = std::equal(fixed.begin(), fixed.end(), native.begin());
            if (exact) {
                present[row] = type.is_regular;
                return;
            }
            if (std::equal(fixed.begin(), fixed.end(), native.begin(),
                           [](char a, auto b) { return ascii_lower(a) == ascii_lower(static_cast<char>(b)); })) {
                ask_each_name = true;
                return;
            }
        }
    });
    if (ask_each_name) return raw_files_present_by_name(folder);
    return present;
}

struct ListedEntry {
    TreeEntry entry;
    bool is_link = false;
};

// Lists one folder at a time (the listing ends before the walk descends), so one buffer serves all.
void list_tree_walk(const fs::path& folder, std::uint64_t depth, std::vector<DirEntry>& out, OnPath& on_path,
                    char* buffer) {
    std::vector<ListedEntry> entries;
    const bool listed = for_each_entry(folder, buffer, [&](NativeName native, const EntryType& type) {
        entries.push_back(ListedEntry{TreeEntry{folder / native, type.is_regular, type.is_dir}, type.is_link});
    });
    if (!listed) return;
    std::sort(entries.begin(), entries.end(),
              [](const ListedEntry& a, const ListedEntry& b) { return compare_tree_entries(a.entry, b.entry); });
    for (const auto& listed_entry : entries) {
        const TreeEntry& e = listed_entry.entry;
        std::string name = path_text(e.path.filename());
        if (name == ".DS_Store" || name == "Thumbs.db") continue;
        out.push_back(DirEntry{std::move(name), depth, e.is_dir});
        if (!e.is_dir) continue;
        if (closes_cycle(e.path.native(), listed_entry.is_link, on_path)) continue;
        on_path.push_back(&e.path.native());
        list_tree_walk(e.path, depth + 1, out, on_path, buffer);
        on_path.pop_back();
    }
}

void append_code_point(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

#ifdef _WIN32
// Code point of the UTF-16 sequence at `i` (a lone surrogate stands for itself); advances `i`.
char32_t next_code_point(std::u16string_view s, std::size_t& i) {
    const char16_t u = s[i++];
    if (u >= 0xD800 && u <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF)
        return 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i++]) - 0xDC00);
    return u;
}

std::u16string_view units(const fs::path& p) {
    const auto& w = p.native();
    return {reinterpret_cast<const char16_t*>(w.data()), w.size()};
}

bool raw_name_less(const fs::path& a, const fs::path& b) {
    // Code-point order, the order of the names' WTF-8 bytes.
    const auto x = units(a), y = units(b);
    std::size_t i = 0, j = 0;
    while (i < x.size() && j < y.size()) {
        const char32_t cx = next_code_point(x, i), cy = next_code_point(y, j);
        if (cx != cy) return cx < cy;
    }
    return i == x.size() && j < y.size();
}
#else
bool raw_name_less(const fs::path& a, const fs::path& b) {
    return a.native() < b.native();  // std::string compares bytes as unsigned char
}
#endif

std::optional<std::string> native_text(const NativeString& native, bool lossy) {
#ifdef _WIN32
    return utf8_from_utf16({reinterpret_cast<const char16_t*>(native.data()), native.size()}, lossy);
#else
    return utf8_from_bytes(native, lossy);
#endif
}

}  // namespace

bool is_take_id(std::string_view text) {
    if (text.size() != 24 || text[0] != 't' || text[1] != 'k') return false;
    return std::all_of(text.begin() + 2, text.end(), is_ascii_alnum);
}

namespace {

// One artifact found by a walk.
struct FoundArtifact {
    std::array<char, 24> take_id;
    std::size_t row;       // of RAW_ARTIFACT_FILES
    NativeString path;
    std::size_t name_at;   // where the file's own name starts in `path`
    bool in_raw;
    FileTime created;      // when the walk reads times

    std::string_view id() const { return {take_id.data(), take_id.size()}; }
};

// A folder of a walk and what its listing found, in listing order: its artifacts, and the
// sub-folders to walk, each placed after the artifacts listed before it. The walk's order (an
// organized folder's artifacts before those of the entries that follow it) is the pre-order of
// this tree, however the folders were listed.
struct WalkFolder {
    enum class Kind { raw, raw_take, organized };
    enum class State { waiting, listing, listed };
    WalkFolder(Kind k, NativeString p, const WalkFolder* in) : kind(k), path(std::move(p)), parent(in) {}

    Kind kind;
    NativeString path;
    const WalkFolder* parent;  // the organized folder it was listed in, for the cycle check
    std::array<char, 24> take_id{};  // of a raw_take folder
    std::vector<FoundArtifact> artifacts;
    std::vector<std::pair<std::size_t, std::unique_ptr<WalkFolder>>> subfolders;

    // Guarded by the walk's lock.
    State state = State::waiting;
    bool listed_ahead = false;       // by a helper thread, before the walk's order reached it
    WalkFolder* above = nullptr;     // neighbours in the stack of waiting folders
    WalkFolder* below = nullptr;
};

// The folders still to be listed, the most recently found on top; a folder leaves it when a
// thread takes it, from the top or from wherever it stands.
class WaitingFolders {
public:
    bool empty() const { return top_ == nullptr; }

    void push(WalkFolder* folder) {
        folder->below = top_;
        folder->above = nullptr;
        if (top_) top_->above = folder;
        top_ = folder;
    }

    WalkFolder* pop() {
        WalkFolder* folder = top_;
        remove(folder);
        return folder;
    }

    void remove(WalkFolder* folder) {
        (folder->above ? folder->above->below : top_) = folder->below;
        if (folder->below) folder->below->above = folder->above;
        folder->above = folder->below = nullptr;
    }

private:
    WalkFolder* top_ = nullptr;
};

// The artifact walk: the Raw take folders (each folder Raw/<take id>, its fixed file names in
// table order) and the organized tree below Takes. Each folder is listed once. The caller's thread
// hands the artifacts to the sink in the walk's order as soon as the folders holding them are
// listed, and frees each folder once its sub-tree is handed on; it lists the next folder itself
// when nobody has yet. Up to `threads` - 1 helper threads list the folders found but not yet
// listed, the most recently found first (which is mostly the walk's order), at most
// MAX_FOLDERS_AHEAD of them before the caller's thread reaches them. So the memory held follows
// the depth of the tree (and the width of the folders on the way down), not its size.
class ArtifactWalk {
public:
    ArtifactWalk(bool read_times, std::size_t threads) : read_times_(read_times), threads_(std::max<std::size_t>(threads, 1)) {}

    // Calls sink(FoundArtifact&&) for each artifact below the given roots, Raw first.
    template <class Sink>
    void run(std::optional<NativeString> raw, std::optional<NativeString> organized, Sink& sink) {
        std::vector<std::unique_ptr<WalkFolder>> roots;
        if (raw) roots.push_back(std::make_unique<WalkFolder>(WalkFolder::Kind::raw, std::move(*raw), nullptr));
        if (organized)
            roots.push_back(
                std::make_unique<WalkFolder>(WalkFolder::Kind::organized, std::move(*organized), nullptr));
        for (auto it = roots.rbegin(); it != roots.rend(); ++it) waiting_.push(it->get());
        const Helpers helpers(*this);
        const ListingBuffer buffer = listing_buffer();
        for (auto& root : roots) {
            emit(*root, buffer.get(), sink);
            root.reset();
        }
        const std::lock_guard lock(mutex_);
        if (failure_) std::rethrow_exception(failure_);  // a helper that failed outside a listing
    }

private:
    // Folders listed by helpers that the walk's order has not reached yet, at most. Enough to keep
    // the helpers busy while the caller's thread catches up; each holds a listing's results.
    static constexpr std::size_t MAX_FOLDERS_AHEAD = 64;

    // The helper threads, running from construction until destruction (which also ends them when
    // the walk ends early); a helper's failure reaches the caller's thread through reach().
    class Helpers {
    public:
        explicit Helpers(ArtifactWalk& walk) : walk_(walk) {
            threads_.reserve(walk.threads_ - 1);
            for (std::size_t i = 1; i < walk.threads_; ++i) {
                try {
                    threads_.emplace_back([&walk] { walk.help(); });
                } catch (const std::system_error&) {
                    break;  // no more threads to be had: the others do the work
                }
            }
        }
        Helpers(const Helpers&) = delete;
        Helpers& operator=(const Helpers&) = delete;
        ~Helpers() {
            {
                const std::lock_guard lock(walk_.mutex_);
                walk_.ended_ = true;
            }
            walk_.room_.notify_all();
            for (auto& thread : threads_) thread.join();
        }

    private:
        ArtifactWalk& walk_;
        std::vector<std::thread> threads_;
    };

    // Hands on the artifacts of `folder` and of the folders below it in the walk's order, freeing
    // each sub-folder once its own are handed on.
    template <class Sink>
    void emit(WalkFolder& folder, char* buffer, Sink& sink) {
        reach(folder, buffer);
        std::size_t next = 0;
        for (auto& [before, sub] : folder.subfolders) {
            for (; next < before; ++next) sink(std::move(folder.artifacts[next]));
            emit(*sub, buffer, sink);
            sub.reset();
        }
        for (; next < folder.artifacts.size(); ++next) sink(std::move(folder.artifacts[next]));
    }

    // Returns once `folder` is listed: by a helper (waiting for it when it is still at it), or
    // here when nobody has taken it yet.
    void reach(WalkFolder& folder, char* buffer) {
        std::unique_lock lock(mutex_);
        if (folder.state == WalkFolder::State::waiting) {
            waiting_.remove(&folder);
            folder.state = WalkFolder::State::listing;
            lock.unlock();
            std::vector<WalkFolder*> found;
            visit(folder, buffer, found);
            lock.lock();
            folder.state = WalkFolder::State::listed;
            push_found(found);
            return;
        }
        awaited_ = &folder;
        listed_.wait(lock, [&] { return folder.state == WalkFolder::State::listed || failure_; });
        awaited_ = nullptr;
        if (failure_) std::rethrow_exception(failure_);
        if (folder.listed_ahead && ahead_-- == MAX_FOLDERS_AHEAD) room_.notify_all();
    }

    // A helper thread: lists waiting folders while there is room ahead of the walk's order.
    void help() {
        try {
            const ListingBuffer buffer = listing_buffer();
            std::vector<WalkFolder*> found;
            std::unique_lock lock(mutex_);
            for (;;) {
                room_.wait(lock, [&] { return ended_ || failure_ || (!waiting_.empty() && ahead_ < MAX_FOLDERS_AHEAD); });
                if (ended_ || failure_) return;
                WalkFolder* folder = waiting_.pop();
                folder->state = WalkFolder::State::listing;
                folder->listed_ahead = true;
                ++ahead_;
                lock.unlock();
                found.clear();
                std::exception_ptr error;
                try {
                    visit(*folder, buffer.get(), found);
                } catch (...) {
                    error = std::current_exception();
                }
                lock.lock();
                folder->state = WalkFolder::State::listed;
                if (error && !failure_) failure_ = error;
                push_found(found);
                if (folder == awaited_ || failure_) listed_.notify_one();
            }
        } catch (...) {  // out of memory outside a listing: the walk ends, the caller rethrows
            const std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
            listed_.notify_one();
        }
    }

    // Adds the sub-folders a listing found to the waiting ones, the first on top. Under the lock.
    void push_found(const std::vector<WalkFolder*>& found) {
        for (auto it = found.rbegin(); it != found.rend(); ++it) waiting_.push(*it);
        if (!found.empty()) room_.notify_all();
    }

    // Lists one folder; its sub-folders to walk are added to it and to `found`.
    void visit(WalkFolder& folder, char* buffer, std::vector<WalkFolder*>& found) const {
        Folder listing(folder.path, buffer);
        const auto add_subfolder = [&](WalkFolder::Kind kind, NativeString path) -> WalkFolder& {
            auto sub = std::make_unique<WalkFolder>(kind, std::move(path), &folder);
            found.push_back(sub.get());
            folder.subfolders.emplace_back(folder.artifacts.size(), std::move(sub));
            return *folder.subfolders.back().second;
        };
        switch (folder.kind) {
            case WalkFolder::Kind::raw:
                listing.for_each([&](NativeName native, const EntryType& type) {
                    std::string storage;
                    const auto name = utf8_name(native, storage);
                    if (!name || !is_take_id(*name) || !type.is_dir) return;
                    WalkFolder& take = add_subfolder(WalkFolder::Kind::raw_take, join(folder.path, native));
                    std::copy(name->begin(), name->end(), take.take_id.begin());
                });
                break;
            case WalkFolder::Kind::raw_take: {
                const auto present = raw_files_present(listing, folder.path);
                folder.artifacts.reserve(static_cast<std::size_t>(std::count(present.begin(), present.end(), true)));
                for (std::size_t row = 0; row < RAW_ARTIFACT_FILES.size(); ++row) {
                    if (!present[row]) continue;
                    std::size_t name_at = 0;
                    NativeString path = join(folder.path, native_file_names()[row], &name_at);
                    add_artifact(folder, listing, folder.take_id, row, std::move(path), name_at, true);
                }
                break;
            }
            case WalkFolder::Kind::organized:
                listing.for_each([&](NativeName native, const EntryType& type) {
                    if (type.is_dir) {
                        NativeString sub = join(folder.path, native);
                        if (may_close_cycle(type.is_link)) {
                            OnPath on_path;
                            for (const WalkFolder* f = &folder; f; f = f->parent) on_path.push_back(&f->path);
                            if (closes_cycle(sub, type.is_link, on_path)) return;
                        }
                        add_subfolder(WalkFolder::Kind::organized, std::move(sub));
                        return;
                    }
                    std::string storage;
                    const auto name = utf8_name(native, storage);
                    if (!name) return;
                    const auto stem = stem_before_last_dot(*name);
                    if (!stem) return;
                    const auto row = kind_suffix(*stem);
                    if (!row) return;
                    const auto token = take_id_token(*stem);
                    if (!token) return;
                    std::array<char, 24> take_id;
                    std::copy(token->begin(), token->end(), take_id.begin());
                    std::size_t name_at = 0;
                    NativeString path = join(folder.path, native, &name_at);
                    add_artifact(folder, listing, take_id, *row, std::move(path), name_at, false);
                });
                break;
        }
    }

    void add_artifact(WalkFolder& folder, const Folder& listing, const std::array<char, 24>& take_id, std::size_t row,
                      NativeString&& path, std::size_t name_at, bool in_raw) const {
        FileTime created = read_times_ ? listing.creation_time(path, name_at) : FileTime{};
        folder.artifacts.push_back(FoundArtifact{take_id, row, std::move(path), name_at, in_raw, created});
    }

    bool read_times_;
    std::size_t threads_;

    std::mutex mutex_;
    std::condition_variable room_;    // helpers: a folder to list and room ahead, or the end
    std::condition_variable listed_;  // the caller's thread: the folder it waits for is listed
    WaitingFolders waiting_;
    std::size_t ahead_ = 0;           // folders listed (or being listed) ahead of the walk's order
    const WalkFolder* awaited_ = nullptr;
    bool ended_ = false;
    std::exception_ptr failure_;
};

// The library's artifacts in the order of collect_local_artifacts: the Raw take folders, then the
// organized tree below Takes.
template <class Sink>
void walk_artifacts(const fs::path& library, Sink& sink, bool read_times = false, std::size_t threads = 1) {
    ArtifactWalk(read_times, threads).run((library / "Raw").native(), (library / "Takes").native(), sink);
}

struct AppendArtifact {
    std::vector<LocalArtifact>& out;
    void operator()(FoundArtifact&& a) {
        out.push_back(LocalArtifact{std::string(a.id()), std::string(RAW_ARTIFACT_FILES[a.row].kind),
                                    fs::path(std::move(a.path))});
    }
};

// Gathers the artifacts, in walk order, into their takes: a kind met again replaces the earlier
// file, so an organized file beats the Raw one and of two organized files the later one wins.
class TakeCollector {
public:
    void operator()(FoundArtifact&& a) {
        // Artifacts come take by take (a Raw folder, organized files side by side), so the take of
        // the previous artifact is usually the one.
        if (current_ == nullptr || current_->take_id != a.id()) {
            auto it = index_.find(a.id());
            if (it == index_.end()) {
                it = index_.emplace(std::string(a.id()), takes_.size()).first;
                takes_.emplace_back().take_id = it->first;
            }
            current_ = &takes_[it->second];
        }
        current_->files[a.row] = ScannedFile{std::move(a.path), a.name_at, a.in_raw, a.created};
    }

    // The takes by take id, ascending and bytewise.
    std::vector<ScannedTake> take() && {
        std::vector<ScannedTake> out;
        out.reserve(takes_.size());
        for (const auto& [id, i] : index_) out.push_back(std::move(takes_[i]));
        return out;
    }

private:
    std::deque<ScannedTake> takes_;  // in order of first appearance; stable addresses
    std::map<std::string, std::size_t, std::less<>> index_;
    ScannedTake* current_ = nullptr;
};

std::vector<ScannedTake> scan_takes(const fs::path& library, bool read_times, std::size_t threads) {
    TakeCollector collector;
    walk_artifacts(library, collector, read_times, threads);
    return std::move(collector).take();
}

// The organized name prefix of a file of kind `kind` whose name is `last`: the stem without
// "_<kind>", when it ends with that and is longer.
std::optional<std::string> organized_prefix(NativeName last, std::string_view kind) {
    std::string storage;
    const auto name = utf8_name(last, storage);
    if (!name) return std::nullopt;
    const std::string_view stem = stem_before_last_dot(*name).value_or(*name);
    if (stem.size() > kind.size() + 1 && stem.ends_with(kind) && stem[stem.size() - kind.size() - 1] == '_')
        return std::string(stem.substr(0, stem.size() - kind.size() - 1));
    return std::nullopt;
}

}  // namespace

std::vector<LocalArtifact> collect_local_artifacts(const fs::path& library) {
    std::vector<LocalArtifact> out;
    AppendArtifact sink{out};
    walk_artifacts(library, sink);
    return out;
}

void scan_organized_tree(const fs::path& folder, std::vector<LocalArtifact>& out) {
    AppendArtifact sink{out};
    ArtifactWalk(false, 1).run(std::nullopt, folder.native(), sink);
}

std::vector<LocalTake> scan_local_takes(const fs::path& library) {
    auto scanned = scan_takes(library, false, 1);
    std::vector<LocalTake> takes;
    takes.reserve(scanned.size());
    for (auto& s : scanned) {
        LocalTake& take = takes.emplace_back();
        take.take_id = std::move(s.take_id);
        for (const std::size_t row : KIND_ROWS_BY_TEXT)
            if (!s.files[row].path.empty())
                take.files.emplace_hint(take.files.end(), RAW_ARTIFACT_FILES[row].kind, std::move(s.files[row].path));
    }
    return takes;
}

std::vector<ScannedTake> scan_local_takes_timed(const fs::path& library, std::size_t threads) {
    return scan_takes(library, true, threads == 0 ? default_scan_threads() : threads);
}

std::size_t default_scan_threads() {
    std::size_t processors = std::thread::hardware_concurrency();
#ifdef __linux__
    // The processors this process may run on (hardware_concurrency counts all of the machine's).
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) processors = static_cast<std::size_t>(CPU_COUNT(&allowed));
#endif
    return std::clamp<std::size_t>(processors, 1, MAX_SCAN_THREADS);
}

std::vector<LocalTake> non_empty_takes(const std::map<std::string, KindFiles>& takes) {
    std::vector<LocalTake> out;
    out.reserve(takes.size());
    for (const auto& [id, files] : takes)
        if (!files.empty()) out.push_back(LocalTake{id, files});
    return out;
}

std::vector<LocalTake> non_empty_takes(std::map<std::string, KindFiles>&& takes) {
    std::vector<LocalTake> out;
    out.reserve(takes.size());
    for (auto& [id, files] : takes)
        if (!files.empty()) out.push_back(LocalTake{id, std::move(files)});
    return out;
}

std::string take_name_prefix(const LocalTake& take) {
    for (const auto& [kind, path] : take.files) {
        fs::path last_storage;
        const auto last = last_component(path, last_storage);
        if (!last) continue;
        if (auto prefix = organized_prefix(*last, kind)) return std::move(*prefix);
    }
    return take.take_id;
}

std::string take_name_prefix(const ScannedTake& take) {
    for (const std::size_t row : KIND_ROWS_BY_TEXT) {
        const ScannedFile& file = take.files[row];
        if (file.path.empty()) continue;
        if (auto prefix = organized_prefix(NativeName(file.path).substr(file.name_at), RAW_ARTIFACT_FILES[row].kind))
            return std::move(*prefix);
    }
    return take.take_id;
}

std::vector<DirEntry> list_tree(const fs::path& folder) {
    std::vector<DirEntry> out;
    list_tree_into(folder, 0, out);
    return out;
}

void list_tree_into(const fs::path& folder, std::uint64_t depth, std::vector<DirEntry>& out) {
    OnPath on_path{&folder.native()};
    const ListingBuffer buffer = listing_buffer();
    list_tree_walk(folder, depth, out, on_path, buffer.get());
}

bool compare_tree_entries(const TreeEntry& a, const TreeEntry& b) {
    if (a.is_regular_file != b.is_regular_file) return !a.is_regular_file;
    return raw_name_less(a.path.filename(), b.path.filename());
}

std::string path_text(const fs::path& path) { return *native_text(path.native(), true); }

std::string native_path_text(const fs::path::string_type& native) { return *native_text(native, true); }

std::optional<std::string> path_utf8(const fs::path& path) { return native_text(path.native(), false); }

bool is_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto [length, valid] = utf8_sequence_at(bytes, i);
        if (!valid) return false;
        i += length;
    }
    return true;
}

std::optional<std::string> utf8_from_bytes(std::string_view bytes, bool lossy) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto [length, valid] = utf8_sequence_at(bytes, i);
        if (valid) {
            out.append(bytes.substr(i, length));
        } else {
            // The maximal invalid part becomes one replacement character.
            if (!lossy) return std::nullopt;
            out.append(REPLACEMENT);
        }
        i += length;
    }
    return out;
}

std::optional<std::string> utf8_from_utf16(std::u16string_view units, bool lossy) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u < 0xD800 || u > 0xDFFF) {
            append_code_point(out, u);
        } else if (u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            append_code_point(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
            ++i;
        } else {
            if (!lossy) return std::nullopt;
            out.append(REPLACEMENT);
        }
    }
    return out;
}

}  // namespace tessolvane_core::takes_local
