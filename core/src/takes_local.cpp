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

#include "platform/folder_walk.hpp"

namespace fs = std::filesystem;

namespace tessolvane_core::takes_local {

namespace {

using platform::EntryType;
using platform::FolderListing;
using platform::join_name;
using platform::ListingBuffer;
using platform::NativeName;
using platform::NativeString;
using platform::utf8_name;

// Calls `f(name, type)` for each entry of `folder` (see FolderListing::for_each). Returns false
// when the folder cannot be opened.
template <class F>
bool for_each_entry(const fs::path& folder, const ListingBuffer& buffer, F&& f) {
    FolderListing listing(folder.native(), buffer);
    if (!listing.opened()) return false;
    listing.for_each(f);
    return true;
}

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

bool closes_cycle(const NativeString& folder, bool via_link, const OnPath& on_path) {
    if (!platform::may_close_cycle(via_link)) return false;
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
        present[row] = fs::is_regular_file(fs::path(join_name(folder, native_file_names()[row])), ec);
    }
    return present;
}

// The same answer from one listing of the folder: the entry types the listing reports spare a
// metadata query per file. Where the listing alone cannot give the same answer as asking for each
// name, it asks for each name: the folder cannot be listed, or an entry might be one of the fixed
// names on a file system that ignores case (a name equal to one of them but for ASCII case, or any
// name beyond ASCII, which such a file system might fold onto one).
RawPresence raw_files_present(FolderListing& listing, const NativeString& folder) {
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
                    const ListingBuffer& buffer) {
    std::vector<ListedEntry> entries;
    const bool listed = for_each_entry(folder, buffer, [&](NativeName native, const EntryType& type) {
        entries.push_back(ListedEntry{TreeEntry{folder / native, type.is_regular, type.is_dir}, type.is_link});
    });
    if (!listed) return;
    std::sort(entries.begin(), entries.end(),
              [](const ListedEntry& a, const ListedEntry& b) { return compare_tree_entries(a.entry, b.entry); });
    for (const auto& listed_entry : entries) {
        const TreeEntry& e = listed_entry.entry;
        std::string name = lossy_path_text(e.path.filename());
        if (name == ".DS_Store" || name == "Thumbs.db") continue;
        out.push_back(DirEntry{std::move(name), depth, e.is_dir});
        if (!e.is_dir) continue;
        if (closes_cycle(e.path.native(), listed_entry.is_link, on_path)) continue;
        on_path.push_back(&e.path.native());
        list_tree_walk(e.path, depth + 1, out, on_path, buffer);
        on_path.pop_back();
    }
}

}  // namespace

bool is_take_id(std::string_view text) {
    if (text.size() != 24 || text[0] != 't' || text[1] != 'k') return false;
    return std::all_of(text.begin() + 2, text.end(), is_ascii_alnum);
}

std::optional<WorkspaceName> workspace_name(std::string_view name) {
    if (name.size() < 2 || name.front() != '.') return std::nullopt;
    for (const bool complete : {false, true}) {
        const std::string_view suffix = complete ? COMPLETE_WORKSPACE_SUFFIX : WORKSPACE_SUFFIX;
        if (name.size() != 1 + 24 + suffix.size() || !name.ends_with(suffix)) continue;
        const std::string_view id = name.substr(1, 24);
        if (is_take_id(id)) return WorkspaceName{id, complete};
    }
    return std::nullopt;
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
        const ListingBuffer buffer;
        for (auto& root : roots) {
            emit(*root, buffer, sink);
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
    void emit(WalkFolder& folder, const ListingBuffer& buffer, Sink& sink) {
        reach(folder, buffer);
        const auto hand_on = [&](FoundArtifact& a) {
            if (!unfinished(a.take_id)) sink(std::move(a));
        };
        std::size_t next = 0;
        for (auto& [before, sub] : folder.subfolders) {
            for (; next < before; ++next) hand_on(folder.artifacts[next]);
            emit(*sub, buffer, sink);
            sub.reset();
        }
        for (; next < folder.artifacts.size(); ++next) hand_on(folder.artifacts[next]);
    }

    // A take whose complete pull workspace is in Raw. Read once Raw is listed, which the walk's order
    // reaches before any artifact.
    bool unfinished(const std::array<char, 24>& take_id) const {
        return !unfinished_.empty() && std::find(unfinished_.begin(), unfinished_.end(), take_id) != unfinished_.end();
    }

    // Returns once `folder` is listed: by a helper (waiting for it when it is still at it), or
    // here when nobody has taken it yet.
    void reach(WalkFolder& folder, const ListingBuffer& buffer) {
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
            const ListingBuffer buffer;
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
                    visit(*folder, buffer, found);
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
    void visit(WalkFolder& folder, const ListingBuffer& buffer, std::vector<WalkFolder*>& found) const {
        FolderListing listing(folder.path, buffer);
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
                    if (!name || !type.is_dir) return;
                    if (const auto workspace = workspace_name(*name)) {
                        // Only a workspace whose files are being moved into the take folder
                        // holds the take back; one still copying hides nothing.
                        if (!workspace->complete) return;
                        std::array<char, 24> id;
                        std::copy(workspace->take_id.begin(), workspace->take_id.end(), id.begin());
                        unfinished_.push_back(id);
                        return;
                    }
                    if (!is_take_id(*name)) return;
                    WalkFolder& take = add_subfolder(WalkFolder::Kind::raw_take, join_name(folder.path, native));
                    std::copy(name->begin(), name->end(), take.take_id.begin());
                });
                break;
            case WalkFolder::Kind::raw_take: {
                const auto present = raw_files_present(listing, folder.path);
                folder.artifacts.reserve(static_cast<std::size_t>(std::count(present.begin(), present.end(), true)));
                for (std::size_t row = 0; row < RAW_ARTIFACT_FILES.size(); ++row) {
                    if (!present[row]) continue;
                    std::size_t name_at = 0;
                    NativeString path = join_name(folder.path, native_file_names()[row], &name_at);
                    add_artifact(folder, listing, folder.take_id, row, std::move(path), name_at, true);
                }
                break;
            }
            case WalkFolder::Kind::organized:
                listing.for_each([&](NativeName native, const EntryType& type) {
                    if (type.is_dir) {
                        NativeString sub = join_name(folder.path, native);
                        if (platform::may_close_cycle(type.is_link)) {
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
                    NativeString path = join_name(folder.path, native, &name_at);
                    add_artifact(folder, listing, take_id, *row, std::move(path), name_at, false);
                });
                break;
        }
    }

    void add_artifact(WalkFolder& folder, const FolderListing& listing, const std::array<char, 24>& take_id, std::size_t row,
                      NativeString&& path, std::size_t name_at, bool in_raw) const {
        FileTime created = read_times_ ? listing.creation_time(path, name_at) : FileTime{};
        folder.artifacts.push_back(FoundArtifact{take_id, row, std::move(path), name_at, in_raw, created});
    }

    bool read_times_;
    std::size_t threads_;
    // The takes with a complete pull workspace in Raw: written by whichever thread lists Raw, read by the
    // caller's thread after reach() has seen that listing done (under the lock).
    mutable std::vector<std::array<char, 24>> unfinished_;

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
    return std::clamp<std::size_t>(platform::usable_processors(), 1, MAX_SCAN_THREADS);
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
        const auto last = platform::last_component(path, last_storage);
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
    const ListingBuffer buffer;
    list_tree_walk(folder, depth, out, on_path, buffer);
}

bool compare_tree_entries(const TreeEntry& a, const TreeEntry& b) {
    if (a.is_regular_file != b.is_regular_file) return !a.is_regular_file;
    return platform::raw_name_less(a.path.filename(), b.path.filename());
}

std::string lossy_path_text(const fs::path& path) { return platform::lossy_native_text(path.native()); }

std::string lossy_native_path_text(const fs::path::string_type& native) { return platform::lossy_native_text(native); }

std::optional<std::string> path_utf8(const fs::path& path) { return platform::strict_native_text(path.native()); }

}  // namespace tessolvane_core::takes_local
