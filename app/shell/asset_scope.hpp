// The folders from which the page may load local files, and the rule that decides whether a
// requested path lies inside them. Empty at start; it only grows (allow_media_dir), for as long
// as the process runs. Safe to use from several threads.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"

namespace tarsk_shell {

// The two ways of writing an absolute path the scope knows. Both are compiled on every platform;
// the program uses its own (native_path_style) and the tests check both.
enum class PathStyle {
    Posix,    // "/a/b"
    Windows,  // a drive path "C:\a" or "C:/a", or a share "\\server\share\a"; any letter case
};
PathStyle native_path_style();

// Resolves "." and ".." and collapses repeated separators without touching the file system.
// Nothing for a path that is not absolute, holds a NUL, or climbs above the root (a share's root
// is its "\\server\share"). A Windows path is written with '/' and the drive letter in upper case
// ("C:/a"), a share as "//server/share/a"; drive-relative and device paths ("\\?\", "\\.\") and
// a colon after the drive's (a named data stream) are refused.
std::optional<std::string> normalize_absolute(PathStyle style, std::string_view path);
std::optional<std::string> normalize_absolute(std::string_view path);  // in the native style

// Whether `path` is `root` or lies below it (both normalized; "/data-evil" is not below "/data").
// Windows paths compare without regard to letter case, as Windows names do.
bool path_within(PathStyle style, std::string_view root, std::string_view path);
bool path_within(std::string_view root, std::string_view path);  // in the native style

// The scope's form of a Windows final path (GetFinalPathNameByHandle with VOLUME_NAME_DOS, as
// UTF-8): "\\?\C:\a" is "C:/a", and "\\?\UNC\server\share\a" (a file on a share or a mapped
// drive) is "//server/share/a". Nothing for a volume without a drive letter or anything else.
std::optional<std::string> scope_form_of_final_path(std::string_view final_path);

class AssetScope {
public:
    enum class Verdict { Allowed, Forbidden, NotFound };
    struct Check {
        Verdict verdict = Verdict::Forbidden;
        std::string resolved;  // the real path of an allowed regular file
    };

    // Adds `dir` and everything below it, at any depth. Allowing a folder twice changes nothing.
    // The error text when `dir` cannot be made into a rule.
    tessolvane_core::Status<std::string> allow_directory(std::string_view dir);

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

}  // namespace tarsk_shell
