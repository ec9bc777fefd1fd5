/*
 * Answers page requests from Brotli streams held in a table. A request path is decoded and
 * normalised, then tried as a few candidate keys, and the first one that is found and decompresses
 * supplies both the bytes and the content type. Each hit decompresses into a new buffer; nothing
 * is cached.
 */
#include "page_assets.hpp"

#include <algorithm>
#include <cctype>

#include <brotli/decode.h>

#include "content_types.hpp"
#include "url_encoding.hpp"

namespace tarsk_shell {

std::size_t EmbeddedAssetTable::stored_bytes() const {
    std::size_t n = 0;
    for (const auto& e : entries) n += e.data.size();
    return n;
}

std::size_t EmbeddedAssetTable::original_bytes() const {
    std::size_t n = 0;
    for (const auto& e : entries) n += e.original_size;
    return n;
}

std::optional<std::vector<unsigned char>> find_asset(const EmbeddedAssetTable& table, std::string_view key) {
    if (!table.index_of) return std::nullopt;
    int i = table.index_of(key.data(), key.size());
    // Covers the -1 of a miss and keeps a bad position from indexing outside the entries.
    if (i < 0 || static_cast<std::size_t>(i) >= table.entries.size()) return std::nullopt;
    const AssetEntry& entry = table.entries[static_cast<std::size_t>(i)];
    if (entry.key != key) return std::nullopt;
    std::vector<unsigned char> out(entry.original_size);
    // Goes in as the buffer's capacity and comes back as the number of bytes written, which is why
    // it is compared with the recorded size afterwards.
    std::size_t decoded = out.size();
    // A zero-length file is still a (tiny) Brotli stream.
    auto rc = BrotliDecoderDecompress(entry.data.size(), entry.data.data(), &decoded,
                                      out.empty() ? nullptr : out.data());
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.original_size) return std::nullopt;
    return out;
}

std::string content_type_for(std::string_view key) { return content_type_of(Served::Page, key); }

std::optional<PageFile> serve_page_path(const EmbeddedAssetTable& table, std::string_view raw_path) {
    // A path with a broken escape names no file; it still gets the document like any miss.
    std::string path = tessolvane_core::url::percent_decode(raw_path).value_or(std::string());
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty() || path == "/") path = "/index.html";
    if (path.front() != '/') path.insert(path.begin(), '/');

    // Order decides: "/docs" tries "/docs", "/docs.html", "/docs/index.html" and then the
    // document.
    const std::string tries[] = {path, path + ".html", path + "/index.html", "/index.html"};
    for (const auto& key : tries) {
        if (auto bytes = find_asset(table, key)) {
            return PageFile{key, std::move(*bytes), content_type_for(key)};
        }
    }
    return std::nullopt;
}

}  // namespace tarsk_shell
