// The answer to a local-media request of the page, written once for both shells: the loopback
// server of the Linux window (gtk/media_server.cpp) and the WebView2 glue of the Windows window
// (webview2/webview2_host.cpp) only translate it into their toolkit's response.
//
// Answers: 204 to the CORS preflight (OPTIONS), 405 to other methods than GET and HEAD, 403 for a
// path that cannot be accepted or lies outside the scope, 404 for a missing file or a folder,
// 416 for a range that starts past the end, 206 for a byte range, 200 for the whole file. Every
// answer carries the CORS headers the page needs to read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asset_scope.hpp"

namespace tarsk_shell {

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

struct MediaRequest {
    std::string_view method;
    std::optional<std::string> path;           // the file's path, decoded; nothing when it could not be
    std::optional<std::string_view> range;     // the Range header, when there is one
};

struct MediaAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, Content-Type and Content-Length included
    std::string file;           // the file to send bytes of (the real path); empty: no body
    std::uint64_t start = 0;    // the byte span of `file` to send
    std::uint64_t length = 0;
};

// The largest part of a file one answer sends for a range, or no limit.
struct MediaSlice {
    std::uint64_t max_bytes = 0;  // 0: every range is answered whole
};

// The file's size in bytes, or nothing when it cannot be read as a regular file.
using FileSizeFn = std::optional<std::uint64_t> (*)(const std::string& real_path);

// The answer to one request. With a slice limit, a range longer than the limit (an open-ended
// "bytes=0-" of a large take above all) is answered with its first `max_bytes` bytes, as a 206
// whose Content-Range names the bytes sent and the full size; the media element asks for the
// rest itself. A request without a Range header gets the whole file.
MediaAnswer answer_media_request(const MediaRequest& request, const AssetScope& scope, FileSizeFn size_of,
                                 MediaSlice slice = {});

// An answer without a body (for a shell's own refusals, such as a wrong Host on the loopback).
MediaAnswer media_status_answer(int status);

// The reason phrase of the statuses above ("Partial Content").
const char* media_reason_phrase(int status);

// The media type named for a local file, by its extension.
std::string media_content_type(std::string_view path);

}  // namespace tarsk_shell
