// The page's files carried inside the executable and the page's own origin: the lookup by key,
// the request-path rules (percent-decoding, the fallbacks to the document) and the content types.
// No toolkit here: each window backend translates a request into `serve_page_path`.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk_shell {

// One file of the page: its URL path ("/index.html") and its bytes as one Brotli stream.
struct AssetEntry {
    std::string_view key;
    std::span<const unsigned char> data;  // Brotli stream
    std::size_t original_size = 0;        // bytes of the file before compression
};

// The page's files, generated at build time by tools/embed_assets from the page's output folder.
// `index_of` is a perfect hash over the keys made by gperf: it answers the entry's position or
// -1, allocates nothing and compares the key exactly.
struct EmbeddedAssetTable {
    std::span<const AssetEntry> entries;
    int (*index_of)(const char* key, std::size_t length) = nullptr;

    std::size_t stored_bytes() const;
    std::size_t original_bytes() const;
};

// The table of the page built into this executable (defined by the generated asset library).
const EmbeddedAssetTable& embedded_page_assets();

// The file under exactly `key`, decompressed into a new buffer; nothing when the key is absent
// (or, which only a broken build could cause, its stream does not decode to its recorded size).
std::optional<std::vector<unsigned char>> find_asset(const EmbeddedAssetTable& table, std::string_view key);

// One answer of the page's own origin.
struct PageFile {
    std::string key;  // the entry that answered
    std::vector<unsigned char> bytes;
    std::string content_type;
};

// Serves a request path of the page's origin (as it arrives: percent-encoded, no query): decoded
// once, without a trailing "/", the root meaning "/index.html"; a miss is tried with ".html" and
// "/index.html" appended and else answered with the document "/index.html". Nothing only when the
// table has no "/index.html" either.
std::optional<PageFile> serve_page_path(const EmbeddedAssetTable& table, std::string_view raw_path);

// The content type of a key by its extension ("application/octet-stream" for unknown ones).
std::string content_type_for(std::string_view key);

}  // namespace tarsk_shell
