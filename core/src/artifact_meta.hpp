// Content types of the artifact kinds, and the media probe that reads frame size and duration
// from an artifact's header before the upload registers it at the backend.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessolvane_core::artifact_meta {

// The media facts of one artifact file. A width or height of 0 is never stored.
struct ArtifactMeta {
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::uint32_t> duration_ms;

    bool operator==(const ArtifactMeta&) const = default;
};

// The first 16 bytes of the raw depth sidecar ("depthraw.l16"): the magic "QXDPTH01", then width
// and height as unsigned 32-bit little-endian numbers.
struct DepthSidecarHeader {
    static constexpr std::string_view kMagic = "QXDPTH01";
    static constexpr std::size_t kSize = 16;
    char magic[8];
    std::uint32_t width;
    std::uint32_t height;
};

// The fixed content type of an artifact kind (exact, case-sensitive match).
std::string content_type_for_kind(std::string_view kind);

// Media facts of the artifact file of `kind` at `path`. Never fails: what cannot be read stays
// absent, with a warning at target tessolvane_core::artifact_meta. Kinds other than the MP4 and
// depth sidecar kinds do not touch the file.
ArtifactMeta probe_artifact(std::string_view kind, const std::filesystem::path& path);

// The two halves of probe_artifact.
ArtifactMeta probe_mp4(const std::filesystem::path& path);
ArtifactMeta probe_l16(const std::filesystem::path& path);

}  // namespace tessolvane_core::artifact_meta
