// The folders from which the page may load local files, and the rule that decides whether a
// requested path lies inside them. Empty at start; it only grows (allow_media_dir), for as long
// as the process runs. Safe to use from several threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk_shell {

// Resolves "." and ".." and collapses repeated separators without touching the file system.
// Nothing for a path that is not absolute, holds a NUL, or climbs above the root. On Windows an
// absolute path is a drive path ("C:\\a" or "C:/a"), written "C:/a".
std::optional<std::string> normalize_absolute(std::string_view path);

// Whether `path` is `root` or lies below it (both normalized; "/data-evil" is not below "/data").
bool path_within(std::string_view root, std::string_view path);

class AssetScope {
public:
    enum class Verdict { Allowed, Forbidden, NotFound };
    struct Check {
        Verdict verdict = Verdict::Forbidden;
        std::string resolved;  // the real path of an allowed regular file
    };

    // Adds `dir` and everything below it, at any depth. Allowing a folder twice changes nothing.
    // Returns the error text when `dir` cannot be made into a rule.
    std::optional<std::string> allow_directory(std::string_view dir);

    // Decides on one requested path (already decoded): Forbidden when it is not an acceptable
    // absolute path or lies outside every allowed folder (also when a symbolic link leads out),
    // NotFound when it lies inside but is no readable regular file.
    Check check(std::string_view path) const;

    std::vector<std::string> roots() const;

private:
    struct Root {
        std::string lexical;  // as allowed, normalized
        std::string real;     // with symbolic links resolved (the lexical form if it does not exist yet)
    };
    mutable std::mutex mutex_;
    std::vector<Root> roots_;
};

// The answer to a Range header for a file of `size` bytes.
struct ByteRange {
    enum class Kind { Full, Partial, Unsatisfiable };
    Kind kind = Kind::Full;
    std::uint64_t start = 0;
    std::uint64_t length = 0;  // bytes to send (the whole size for Full)
};

// One range of the forms "bytes=a-b", "bytes=a-", "bytes=-n". A header that is absent, malformed
// or asks for several ranges is ignored (the whole file). A start at or past the end, or a
// suffix of 0 bytes, is unsatisfiable; an end past the end is cut to the last byte.
ByteRange parse_byte_range(std::optional<std::string_view> header, std::uint64_t size);

// The media type named for a local file, by its extension.
std::string media_content_type(std::string_view path);

}  // namespace tarsk_shell
