/*
 * Walks a folder with the standard directory iterator and turns UTF-16 names into UTF-8 text. The
 * constructor starts the iterator and keeps its error for opened() and for_each(); for_each()
 * moves that same iterator forward, so a finished listing cannot be repeated.
 */
#include "platform/folder_walk.hpp"

#include <algorithm>
#include <thread>

#include "platform/creation_time.hpp"
#include "utf8.hpp"

namespace fs = std::filesystem;

namespace tessolvane_core::platform {

namespace {

// A view of the same units without a copy, as wchar_t is 16 bits wide on Windows; the name must
// outlive it.
std::u16string_view units(NativeName native) {
    return {reinterpret_cast<const char16_t*>(native.data()), native.size()};
}

}  // namespace

// The standard listing needs no buffer of the caller's.
ListingBuffer::ListingBuffer() = default;

// ec_ is declared before it_, so it is already constructed when the iterator writes its error
// there.
FolderListing::FolderListing(const NativeString& path, const ListingBuffer&) : it_(fs::path(path), ec_) {}

FolderListing::~FolderListing() = default;

bool FolderListing::opened() const { return !ec_; }

void FolderListing::for_each(EntryCallback f) {
    if (ec_) return;
    std::error_code ec;
    for (const fs::directory_iterator end; it_ != end; it_.increment(ec)) {
        if (ec) break;
        std::error_code e1, e2, e3;
        // A failed query leaves its own flag false and does not end the listing.
        const EntryType type{it_->is_directory(e1), it_->is_regular_file(e2), it_->is_symlink(e3)};
        // filename() returns a new path, kept in a local so that the view given to f stays valid
        // during the call.
        const fs::path name = it_->path().filename();
        f(NativeName(name.native()), type);
    }
}

FileTime FolderListing::creation_time(const NativeString& path, std::size_t) const {
    return file_creation_time(fs::path(path));
}

NativeString join_name(const NativeString& folder, NativeName name, std::size_t* name_at) {
    NativeString out = (fs::path(folder) / fs::path(NativeString(name))).native();
    if (name_at) *name_at = out.size() - name.size();
    return out;
}

std::optional<NativeName> last_component(const fs::path& path, fs::path& storage) {
    // The returned view points into `storage`. A path ending in a separator has an empty filename
    // and gives nothing.
    storage = path.filename();
    const NativeName name = storage.native();
    if (name.empty() || name == L"." || name == L"..") return std::nullopt;
    return name;
}

std::optional<std::string_view> utf8_name(NativeName name, std::string& storage) {
    auto text = utf8::from_utf16(units(name));
    if (!text) return std::nullopt;
    storage = std::move(*text);
    return std::string_view(storage);
}

std::string lossy_native_text(const NativeString& native) { return utf8::lossy_from_utf16(units(native)); }

std::optional<std::string> strict_native_text(const NativeString& native) { return utf8::from_utf16(units(native)); }

bool raw_name_less(const fs::path& a, const fs::path& b) {
    // Plain unit order would differ: U+1F600 starts with unit 0xD83D, below 0xFF5E, yet its code
    // point is above U+FF5E.
    return utf8::utf16_code_point_less(units(a.native()), units(b.native()));
}

bool may_close_cycle(bool) { return true; }

std::size_t usable_processors() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace tessolvane_core::platform
