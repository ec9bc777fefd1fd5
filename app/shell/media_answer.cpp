/*
 * Turns a request into a status, headers and a span of a file, without opening or sending the file
 * itself. The method is judged first, then the path against the scope, then the file's size, and
 * only then the range, so a refused path never reaches the size lookup. Bodies are described by
 * file, start and length, and an empty file name means there is none. Status-only answers and file
 * answers start from the same CORS headers.
 */
#include "media_answer.hpp"

#include <algorithm>

#include "content_types.hpp"

namespace tarsk_shell {

namespace {

// Digits only; saturates at UINT64_MAX. Nothing for an empty or non-digit text.
std::optional<std::uint64_t> parse_count(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently.
        // With v at 1844674407370955161, a next digit 5 gives exactly UINT64_MAX, while 6
        // saturates. Later digits keep it saturated, but a later non-digit still rejects the text.
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    }
    return v;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

ByteRange parse_byte_range(std::optional<std::string_view> header, std::uint64_t size) {
    ByteRange full{ByteRange::Kind::Full, 0, size};
    ByteRange unsatisfiable{ByteRange::Kind::Unsatisfiable, 0, 0};
    if (!header) return full;
    std::string_view h = trim(*header);
    constexpr std::string_view kUnit = "bytes=";
    // The comparison is case-sensitive, so "Bytes=0-" is ignored and the whole file is sent.
    if (h.size() < kUnit.size() || h.substr(0, kUnit.size()) != kUnit) return full;
    h = trim(h.substr(kUnit.size()));
    if (h.find(',') != std::string_view::npos) return full;
    auto dash = h.find('-');
    if (dash == std::string_view::npos) return full;
    // Splits at the first dash; a further one stays in last and fails as a number, so "1-2-3"
    // counts as malformed.
    std::string_view first = trim(h.substr(0, dash)), last = trim(h.substr(dash + 1));

    if (first.empty()) {  // the last n bytes
        auto n = parse_count(last);
        if (!n) return full;
        if (*n == 0 || size == 0) return unsatisfiable;
        // A suffix longer than the file means all of it: "bytes=-500" of 100 bytes gives start 0
        // and length 100, still as Partial.
        std::uint64_t len = std::min(*n, size);
        return {ByteRange::Kind::Partial, size - len, len};
    }
    auto start = parse_count(first);
    if (!start) return full;
    // Avoids wrapping 0 - 1 for an empty file. The 0 is never used for a length, because any start
    // is then unsatisfiable.
    std::uint64_t end = size == 0 ? 0 : size - 1;
    if (!last.empty()) {
        auto e = parse_count(last);
        // Comes before the size check, so a reversed range is ignored even when its start lies
        // past the end.
        if (!e || *e < *start) return full;
        end = std::min(*e, end);
    }
    // Must precede the subtraction: with start below size, end is at least start and the length at
    // least 1. For 100 bytes, "bytes=90-500" ends at 99 and gives 10.
    if (*start >= size) return unsatisfiable;
    return {ByteRange::Kind::Partial, *start, end - *start + 1};
}

namespace {

MediaAnswer with_cors(int status) {
    MediaAnswer a;
    a.status = status;
    a.headers = {
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length"},
        {"Cache-Control", "no-store"},
    };
    return a;
}

}  // namespace

MediaAnswer media_status_answer(int status) {
    MediaAnswer a = with_cors(status);
    a.headers.emplace_back("Content-Type", "text/plain");
    return a;
}

MediaAnswer answer_media_request(const MediaRequest& request, const AssetScope& scope, FileSizeFn size_of,
                                 MediaSlice slice) {
    // Answered before the path is looked at, so a preflight gets 204 even for a file that will
    // then be refused.
    if (request.method == "OPTIONS") {
        MediaAnswer a = media_status_answer(204);
        a.headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD");
        a.headers.emplace_back("Access-Control-Allow-Headers", "Range");
        return a;
    }
    const bool head = request.method == "HEAD";
    if (!head && request.method != "GET") return media_status_answer(405);
    if (!request.path) return media_status_answer(403);

    const auto check = scope.check(*request.path);
    if (check.verdict == AssetScope::Verdict::Forbidden) return media_status_answer(403);
    if (check.verdict == AssetScope::Verdict::NotFound) return media_status_answer(404);
    const auto size = size_of(check.resolved);
    if (!size) return media_status_answer(404);

    ByteRange range = parse_byte_range(request.range, *size);
    if (range.kind == ByteRange::Kind::Unsatisfiable) {
        MediaAnswer a = media_status_answer(416);
        a.headers.emplace_back("Accept-Ranges", "bytes");
        a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(*size));
        return a;
    }
    MediaAnswer a = with_cors(200);
    a.headers.emplace_back("Accept-Ranges", "bytes");
    if (range.kind == ByteRange::Kind::Partial) {
        // Cuts partial answers only, and before Content-Range is built, so the header names what
        // is really sent. With a limit of 1000, "bytes=0-" of 5000 bytes becomes "bytes
        // 0-999/5000".
        if (slice.max_bytes > 0) range.length = std::min(range.length, slice.max_bytes);
        a.status = 206;
        a.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                                    std::to_string(range.start + range.length - 1) + "/" +
                                                    std::to_string(*size));
    }
    // Uses the resolved path, so a symbolic link gets the type of its target.
    a.headers.emplace_back("Content-Type", content_type_of(Served::Media, check.resolved));
    a.headers.emplace_back("Content-Length", std::to_string(range.length));
    // HEAD keeps the status and headers of the matching GET, range included, but leaves file empty
    // so that no body follows.
    if (!head) {
        a.file = check.resolved;
        a.start = range.start;
        a.length = range.length;
    }
    return a;
}

const char* media_reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    default: return "";
    }
}

std::string media_content_type(std::string_view path) { return content_type_of(Served::Media, path); }

}  // namespace tarsk_shell
