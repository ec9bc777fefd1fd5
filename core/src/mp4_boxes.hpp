// A small reader of ISO base media files (MP4): just the facts the media probe needs, the movie
// header's duration and timescale and, per track, its handler type and frame size.
//
// The reader walks box headers and seeks over everything it does not need; it never allocates by a
// size or count read from the file, never reads outside the byte range it was given, and every box
// it steps into must lie inside its parent, so a hostile or truncated file ends in an error text.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "common.hpp"

namespace tessolvane_core::mp4 {

struct Mp4Track {
    std::string handler_type;  // four-character code of the track's `hdlr` box ("vide", "soun", ...)
    // Frame size: the `avc1` sample entry's width and height when the track has one, else the
    // integer part of the track header's 16.16 fixed-point width and height.
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

struct Mp4Header {
    std::uint64_t duration = 0;   // movie header duration, in timescale units
    std::uint32_t timescale = 0;  // units per second
    std::vector<Mp4Track> tracks;
};

// Reads the header of the ISO base media file in `in`, which holds `size` bytes from its current
// position. Fails with a displayable text when the bytes are not a readable ISO base media file
// (a box larger than the file or its parent, a missing movie box or movie header, a short read).
Result<Mp4Header, std::string> read_mp4_header(std::istream& in, std::uint64_t size);

}  // namespace tessolvane_core::mp4
