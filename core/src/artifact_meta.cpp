/*
 * Gives each artifact kind a content type, and reads frame size and duration out of MP4 files and
 * depth sidecars. probe_artifact picks the reader by kind; a kind without a reader gives an empty
 * result and its file is not opened. Each reader starts from an empty ArtifactMeta and returns it
 * as it stands when a step fails, so callers see absent fields instead of an error.
 */
#include "artifact_meta.hpp"

#include <array>
#include <fstream>
#include <system_error>

#include "log.hpp"
#include "mp4_boxes.hpp"

namespace tessolvane_core::artifact_meta {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBuffer = 8192;

std::shared_ptr<spdlog::logger> logger() { return log::target("tessolvane_core::artifact_meta"); }

// The path as the file system names it (UTF-8 on Windows, the native bytes elsewhere).
std::string path_text(const fs::path& p) {
#ifdef _WIN32
    // In C++20 u8string() yields char8_t characters, which don't convert to std::string, so the
    // bytes are copied over one by one.
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
#else
    return p.string();
#endif
}

bool is_mp4_kind(std::string_view kind) {
    return kind == "cam" || kind == "comp" || kind == "depth" || kind == "matte" ||
           kind == "background";
}

// Shifting byte by byte gives the same number on any host byte order and needs no alignment: 80 07
// 00 00 reads as 0x780, which is 1920.
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

}  // namespace

std::string content_type_for_kind(std::string_view kind) {
    if (is_mp4_kind(kind)) return "video/mp4";
    if (kind == "meta") return "application/json";
    if (kind == "thumb") return "image/jpeg";
    if (kind == "tracking") return "application/x-ndjson";
    return "application/octet-stream";
}

ArtifactMeta probe_artifact(std::string_view kind, const fs::path& path) {
    if (is_mp4_kind(kind)) return probe_mp4(path);
    if (kind == "depthraw") return probe_l16(path);
    return {};
}

ArtifactMeta probe_mp4(const fs::path& path) {
    ArtifactMeta meta;
    // The stream uses this array until it is destroyed, so the array must be declared first. It is
    // handed over before open() because a buffer set later may be ignored.
    std::array<char, kReadBuffer> buffer;
    std::ifstream in;
    in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    in.open(path, std::ios::binary);
    if (!in.is_open()) {
        logger()->warn("probe_mp4: can't open {}", path_text(path));
        return meta;
    }
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return meta;  // no metadata, no warning

    auto header = mp4::read_mp4_header(in, size);
    if (!header) {
        logger()->warn("probe_mp4: can't parse {}: {}", path_text(path), header.error());
        return meta;
    }
    const auto& h = header.value();
    if (h.timescale != 0) {
        // duration * 1000 in 64 bits; a product that overflows cannot fit 32 bits either.
        const std::uint64_t max_before_overflow = UINT64_MAX / 1000;
        if (h.duration <= max_before_overflow) {
            // Rounds down: duration 100 at timescale 30 gives 100000 / 30 = 3333 ms. A result of
            // 2^32 or more leaves the field absent instead of wrapping.
            const std::uint64_t ms = h.duration * 1000 / h.timescale;
            if (ms < (std::uint64_t{1} << 32)) meta.duration_ms = static_cast<std::uint32_t>(ms);
        }
    }
    for (const auto& t : h.tracks) {
        if (t.handler_type == "vide" && t.width != 0 && t.height != 0) {
            meta.width = t.width;
            meta.height = t.height;
            break;
        }
    }
    return meta;
}

ArtifactMeta probe_l16(const fs::path& path) {
    ArtifactMeta meta;
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        logger()->warn("probe_l16: can't open {}", path_text(path));
        return meta;
    }
    std::array<unsigned char, DepthSidecarHeader::kSize> raw{};
    in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    if (static_cast<std::size_t>(in.gcount()) != raw.size()) {
        logger()->warn("probe_l16: {} shorter than a 16-byte header", path_text(path));
        return meta;
    }
    if (std::string_view(reinterpret_cast<const char*>(raw.data()), 8) != DepthSidecarHeader::kMagic) {
        logger()->warn("probe_l16: {} isn't an QXDPTH01 sidecar", path_text(path));
        return meta;
    }
    const std::uint32_t width = le32(raw.data() + 8);
    const std::uint32_t height = le32(raw.data() + 12);
    // Each side is checked alone, so a zero width still lets the height through.
    if (width != 0) meta.width = width;
    if (height != 0) meta.height = height;
    return meta;
}

}  // namespace tessolvane_core::artifact_meta
