// The bytes of a small MP4 file for tests that read a take's video: a header with one video
// track, then plain media bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarsk_test {

// One video track of w x h pixels, dur/scale seconds long, then `pad` bytes of media.
inline std::string mp4_bytes(std::uint16_t w, std::uint16_t h, std::uint32_t dur, std::uint32_t scale,
                             std::size_t pad) {
    auto be32 = [](std::string& b, std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
    };
    auto box = [&](const std::string& type, const std::string& payload) {
        std::string b;
        be32(b, static_cast<std::uint32_t>(8 + payload.size()));
        return b + type + payload;
    };
    std::string mvhd(12, '\0');  // version, flags, creation and modification times
    be32(mvhd, scale);
    be32(mvhd, dur);
    mvhd += std::string(80, '\0');
    std::string tkhd(4 + 20 + 52, '\0');
    be32(tkhd, std::uint32_t{w} << 16);
    be32(tkhd, std::uint32_t{h} << 16);
    std::string hdlr(8, '\0');
    hdlr += "vide" + std::string(13, '\0');
    std::string trak = box("trak", box("tkhd", tkhd) + box("mdia", box("hdlr", hdlr)));
    return box("moov", box("mvhd", mvhd) + trak) + box("mdat", std::string(pad, 'm'));
}

}  // namespace tarsk_test
