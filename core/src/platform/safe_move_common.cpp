#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>

#include "platform/safe_move.hpp"

#include "common.hpp"
#include "platform/local_file.hpp"

namespace tessolvane_core::platform {

namespace fs = std::filesystem;

namespace {

// Whether something is at `p` (a link counts as itself). An answer other than "no such entry"
// counts as present: nothing is claimed gone that might still be there.
bool present(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (!ec) return fs::exists(st);
    return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
}

// Whether two regular files hold the same bytes; false when either cannot be read to the end.
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::error_code ea;
    std::error_code eb;
    const auto size = fs::file_size(a, ea);
    if (ea || size != fs::file_size(b, eb) || eb) return false;
    std::ifstream in_a(a, std::ios::binary);
    std::ifstream in_b(b, std::ios::binary);
    if (!in_a || !in_b) return false;
    std::array<char, 1 << 16> buf_a{};
    std::array<char, 1 << 16> buf_b{};
    std::uintmax_t left = size;
    while (left > 0) {
        const auto n = static_cast<std::streamsize>(std::min<std::uintmax_t>(left, buf_a.size()));
        if (!in_a.read(buf_a.data(), n) || !in_b.read(buf_b.data(), n)) return false;
        if (!std::equal(buf_a.begin(), buf_a.begin() + n, buf_b.begin())) return false;
        left -= static_cast<std::uintmax_t>(n);
    }
    return true;
}

// `to` exists beside `from`: finish the move when `to` is a copy of `from`. `why` is what the
// answer says when it is not (the target was there already, or the move's own error).
MoveResult settle_copy(const fs::path& from, const fs::path& to, std::error_code why) {
    std::error_code ec;
    const bool one_file = fs::equivalent(from, to, ec);
    if (one_file || ec || !same_bytes(from, to)) return {MoveOutcome::not_moved, os_error_text(why)};
    if (auto removed = remove_file(from); !removed) return {MoveOutcome::both_kept, removed.error()};
    return {MoveOutcome::moved, {}};
}

}  // namespace

MoveResult move_file(const fs::path& from, const fs::path& to, RefusedFolders* refused) {
    // The system's move refuses an existing target with its own error, touching nothing.
    const std::error_code ec = move_file_no_replace(from, to, refused);
    if (!present(from)) {
        if (!ec) return {MoveOutcome::moved, {}};
        return {MoveOutcome::not_moved, os_error_text(ec)};
    }
    const std::error_code why = ec ? ec : std::make_error_code(std::errc::io_error);
    if (!present(to)) return {MoveOutcome::not_moved, os_error_text(why)};
    // Both are there: the target was there before (a copy an earlier move left, or another file),
    // or this move copied without removing its source. A copy that differs from the source
    // (changed meanwhile) is left where it is, as is the source.
    return settle_copy(from, to, why);
}

}  // namespace tessolvane_core::platform
