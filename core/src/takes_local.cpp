#include "takes_local.hpp"

#include <algorithm>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

#ifndef _WIN32
// A folder's open descriptor with a buffer for its raw listing (getdents64). opendir would allocate
// and free a 32 KiB buffer for every folder, which in a heap full of a walk's small paths costs
// more than the listing itself. Nested listings (a walk descends while its parent is open) each
// take the next buffer of the thread's pool; when the outermost listing ends the pool is freed, so
// nothing outlives a walk.
class ListingBuffer {
public:
    static constexpr std::size_t SIZE = 32 * 1024;

    explicit ListingBuffer(int fd) : fd_(fd) {
        if (pool_.in_use == pool_.buffers.size()) pool_.buffers.push_back(std::make_unique<char[]>(SIZE));
        data_ = pool_.buffers[pool_.in_use++].get();
    }
    ~ListingBuffer() {
        ::close(fd_);
        if (--pool_.in_use == 0) pool_.buffers.clear();
    }
    ListingBuffer(const ListingBuffer&) = delete;
    ListingBuffer& operator=(const ListingBuffer&) = delete;
    char* data() const { return data_; }

private:
    struct Pool {
        std::vector<std::unique_ptr<char[]>> buffers;
        std::size_t in_use = 0;
    };
    static thread_local Pool pool_;
    int fd_;
    char* data_;
};
thread_local ListingBuffer::Pool ListingBuffer::pool_;
#endif

// Calls `f(name, type)` for each entry of `folder` in the order the system lists them ("." and ".."
// left out); `name` is valid during the call only. Returns false when the folder cannot be opened.
// A listing that fails part way ends there.
template <class F>
bool for_each_entry(const fs::path& folder, F&& f) {
#ifdef _WIN32
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code e1, e2, e3;
        const EntryType type{it->is_directory(e1), it->is_regular_file(e2), it->is_symlink(e3)};
        const fs::path name = it->path().filename();
        f(NativeName(name.native()), type);
    }
    return true;
#else
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const ListingBuffer listing(fd);
    char* const buf = listing.data();
    for (;;) {
        const ssize_t n = ::getdents64(fd, buf, ListingBuffer::SIZE);
        if (n <= 0) break;  // end of the listing, or a failure part way
        for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
            off += e->d_reclen;
            const NativeName name(e->d_name);
            if (name == "." || name == "..") continue;
            // The listing's own entry types spare a metadata query for every entry but links (and
            // entries of file systems that report no type).
            EntryType type;
            switch (e->d_type) {
                case DT_DIR: type.is_dir = true; break;
                case DT_REG: type.is_regular = true; break;
                case DT_LNK:
                case DT_UNKNOWN: {
                    struct stat st {};
                    if (e->d_type == DT_LNK) {
                        type.is_link = true;
                    } else if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                        type.is_link = S_ISLNK(st.st_mode);
                    }
                    if (::fstatat(fd, e->d_name, &st, 0) == 0) {
                        type.is_dir = S_ISDIR(st.st_mode);
                        type.is_regular = S_ISREG(st.st_mode);
                    }
                    break;
                }
                default: break;  // fifos, sockets, devices
            }
            f(name, type);
        }
    }
    return true;
#endif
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

// The kind whose "_<kind>" ends `stem`. No kind text ends with another, so at most one matches.
std::optional<std::string_view> kind_suffix(std::string_view stem) {
    for (const auto& row : RAW_ARTIFACT_FILES) {
        if (stem.size() > row.kind.size() && stem.ends_with(row.kind) &&
            stem[stem.size() - row.kind.size() - 1] == '_')
            return row.kind;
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
bool closes_cycle(const fs::path& folder, bool via_link, const std::vector<fs::path>& on_path) {
#ifdef _WIN32
    (void)via_link;
#else
    if (!via_link) return false;
#endif
    for (const auto& ancestor : on_path) {
        std::error_code ec;
        if (fs::equivalent(folder, ancestor, ec) && !ec) return true;
    }
    return false;
}

// Sink: called as sink(take id, kind, path) for each artifact, in walk order.
template <class Sink>
void scan_organized(const fs::path& folder, Sink& sink, std::vector<fs::path>& on_path) {
    for_each_entry(folder, [&](NativeName native, const EntryType& type) {
        if (type.is_dir) {
            fs::path sub = folder / native;
            if (closes_cycle(sub, type.is_link, on_path)) return;
            on_path.push_back(sub);
            scan_organized(sub, sink, on_path);
            on_path.pop_back();
            return;
        }
        std::string storage;
        const auto name = utf8_name(native, storage);
        if (!name) return;
        const auto stem = stem_before_last_dot(*name);
        if (!stem) return;
        const auto kind = kind_suffix(*stem);
        if (!kind) return;
        const auto take_id = take_id_token(*stem);
        if (!take_id) return;
        sink(*take_id, *kind, folder / native);
    });
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

using RawPresence = std::array<bool, RAW_ARTIFACT_FILES.size()>;

// Which fixed file names inside a Raw take folder are regular files (following links), one
// metadata query per name.
RawPresence raw_files_present_by_name(const fs::path& folder) {
    RawPresence present{};
    for (std::size_t row = 0; row < RAW_ARTIFACT_FILES.size(); ++row) {
        std::error_code ec;
        present[row] = fs::is_regular_file(folder / RAW_ARTIFACT_FILES[row].file_name, ec);
    }
    return present;
}

// The same answer from one listing of the folder: the entry types the listing reports spare a
// metadata query per file. Where the listing alone cannot give the same answer as asking for each
// name, it asks for each name: the folder cannot be listed, or an entry might be one of the fixed
// names on a file system that ignores case (a name equal to one of them but for ASCII case, or any
// name beyond ASCII, which such a file system might fold onto one).
RawPresence raw_files_present(const fs::path& folder) {
    RawPresence present{};
    bool ask_each_name = false;
    const bool listed = for_each_entry(folder, [&](NativeName native, const EntryType& type) {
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
    if (!listed || ask_each_name) return raw_files_present_by_name(folder);
    return present;
}

struct ListedEntry {
    TreeEntry entry;
    bool is_link = false;
};

void list_tree_walk(const fs::path& folder, std::uint64_t depth, std::vector<DirEntry>& out,
                    std::vector<fs::path>& on_path) {
    std::vector<ListedEntry> entries;
    const bool listed = for_each_entry(folder, [&](NativeName native, const EntryType& type) {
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
        if (closes_cycle(e.path, listed_entry.is_link, on_path)) continue;
        on_path.push_back(e.path);
        list_tree_walk(e.path, depth + 1, out, on_path);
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

std::optional<std::string> native_text(const fs::path& p, bool lossy) {
#ifdef _WIN32
    return utf8_from_utf16(units(p), lossy);
#else
    return utf8_from_bytes(p.native(), lossy);
#endif
}

}  // namespace

bool is_take_id(std::string_view text) {
    if (text.size() != 24 || text[0] != 't' || text[1] != 'k') return false;
    return std::all_of(text.begin() + 2, text.end(), is_ascii_alnum);
}

namespace {

// The library's artifacts in the order of collect_local_artifacts: the Raw take folders, then the
// organized tree below Takes.
template <class Sink>
void walk_artifacts(const fs::path& library, Sink& sink) {
    const fs::path raw = library / "Raw";
    for_each_entry(raw, [&](NativeName native, const EntryType& type) {
        std::string storage;
        const auto name = utf8_name(native, storage);
        if (!name || !is_take_id(*name) || !type.is_dir) return;
        const fs::path take_folder = raw / native;
        const auto present = raw_files_present(take_folder);
        for (std::size_t row = 0; row < RAW_ARTIFACT_FILES.size(); ++row)
            if (present[row]) sink(*name, RAW_ARTIFACT_FILES[row].kind, take_folder / RAW_ARTIFACT_FILES[row].file_name);
    });
    const fs::path takes = library / "Takes";
    std::vector<fs::path> on_path{takes};
    scan_organized(takes, sink, on_path);
}

struct AppendArtifact {
    std::vector<LocalArtifact>& out;
    void operator()(std::string_view take_id, std::string_view kind, fs::path&& path) {
        out.push_back(LocalArtifact{std::string(take_id), std::string(kind), std::move(path)});
    }
};

}  // namespace

std::vector<LocalArtifact> collect_local_artifacts(const fs::path& library) {
    std::vector<LocalArtifact> out;
    AppendArtifact sink{out};
    walk_artifacts(library, sink);
    return out;
}

void scan_organized_tree(const fs::path& folder, std::vector<LocalArtifact>& out) {
    AppendArtifact sink{out};
    std::vector<fs::path> on_path{folder};
    scan_organized(folder, sink, on_path);
}

std::vector<LocalTake> scan_local_takes(const fs::path& library) {
    // The artifacts in the order collect_local_artifacts lists them, each inserted into its take's
    // map as it is found (a kind met again replaces the earlier path), without the list between.
    std::map<std::string, KindFiles> by_take;
    KindFiles* current = nullptr;  // the take of the previous artifact: artifacts come take by take
    std::string_view current_id;
    auto insert = [&](std::string_view take_id, std::string_view kind, fs::path&& path) {
        if (!current || take_id != current_id) {
            auto it = by_take.try_emplace(std::string(take_id)).first;
            current = &it->second;
            current_id = it->first;
        }
        current->insert_or_assign(std::string(kind), std::move(path));
    };
    walk_artifacts(library, insert);
    auto takes = non_empty_takes(std::move(by_take));
    std::stable_sort(takes.begin(), takes.end(),
                     [](const LocalTake& a, const LocalTake& b) { return a.take_id < b.take_id; });
    return takes;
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
        std::string storage;
        const auto name = utf8_name(*last, storage);
        if (!name) continue;
        const std::string_view stem = stem_before_last_dot(*name).value_or(std::string_view(*name));
        if (stem.size() > kind.size() + 1 && stem.ends_with(kind) && stem[stem.size() - kind.size() - 1] == '_')
            return std::string(stem.substr(0, stem.size() - kind.size() - 1));
    }
    return take.take_id;
}

std::vector<DirEntry> list_tree(const fs::path& folder) {
    std::vector<DirEntry> out;
    list_tree_into(folder, 0, out);
    return out;
}

void list_tree_into(const fs::path& folder, std::uint64_t depth, std::vector<DirEntry>& out) {
    std::vector<fs::path> on_path{folder};
    list_tree_walk(folder, depth, out, on_path);
}

bool compare_tree_entries(const TreeEntry& a, const TreeEntry& b) {
    if (a.is_regular_file != b.is_regular_file) return !a.is_regular_file;
    return raw_name_less(a.path.filename(), b.path.filename());
}

std::string path_text(const fs::path& path) { return *native_text(path, true); }

std::optional<std::string> path_utf8(const fs::path& path) { return native_text(path, false); }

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
