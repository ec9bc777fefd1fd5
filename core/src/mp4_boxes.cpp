#include "mp4_boxes.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>

#include <fmt/format.h>

namespace tessolvane_core::mp4 {

namespace {

// Bounds on what a hostile file can make the reader do. Real files stay far below them: a movie
// holds a handful of tracks and a few hundred boxes (fragmented files a few thousand).
constexpr std::size_t kMaxTracks = 1024;
constexpr std::uint64_t kMaxBoxes = 1u << 20;

struct Box {
    std::array<char, 4> type{};
    std::uint64_t start = 0;    // offset of the box header
    std::uint64_t payload = 0;  // offset of the first byte after the header
    std::uint64_t end = 0;      // offset one past the box's last byte

    bool is(const char (&t)[5]) const {
        return type[0] == t[0] && type[1] == t[1] && type[2] == t[2] && type[3] == t[3];
    }
    std::uint64_t payload_size() const { return end - payload; }
};

std::string fourcc_text(const std::array<char, 4>& t) {
    std::string out;
    for (char c : t) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f) {
            out += c;
        } else {
            out += fmt::format("\\x{:02x}", u);
        }
    }
    return out;
}

std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
std::uint64_t be64(const unsigned char* p) {
    return (std::uint64_t{be32(p)} << 32) | std::uint64_t{be32(p + 4)};
}

class Reader {
public:
    Reader(std::istream& in, std::uint64_t size) : in_(in), size_(size) {
        auto pos = in.tellg();
        base_ = pos < 0 ? 0 : static_cast<std::uint64_t>(static_cast<std::streamoff>(pos));
    }

    std::uint64_t size() const { return size_; }

    // Reads exactly n bytes at `off`; fails outside the range or on a short read.
    bool read_at(std::uint64_t off, unsigned char* buf, std::size_t n) {
        if (off > size_ || n > size_ - off) return false;
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(base_ + off));
        if (!in_) return false;
        in_.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(n));
        return static_cast<std::size_t>(in_.gcount()) == n;
    }

    // The header of the box at `off`, which must end at or before `limit` (its container's end).
    Result<Box, std::string> box_at(std::uint64_t off, std::uint64_t limit) {
        if (++boxes_ > kMaxBoxes) return err(std::string("too many boxes"));
        if (limit - off < 8) {
            return err(fmt::format("truncated box header at offset {}", off));
        }
        unsigned char h[16];
        if (!read_at(off, h, 8)) return err(fmt::format("can't read box header at offset {}", off));
        Box b;
        b.start = off;
        for (int i = 0; i < 4; ++i) b.type[static_cast<std::size_t>(i)] = static_cast<char>(h[4 + i]);
        std::uint64_t box_size = be32(h);
        std::uint64_t header_len = 8;
        if (box_size == 1) {
            if (limit - off < 16) {
                return err(fmt::format("truncated large-size header of box {} at offset {}",
                                       fourcc_text(b.type), off));
            }
            if (!read_at(off + 8, h + 8, 8)) {
                return err(fmt::format("can't read box header at offset {}", off));
            }
            box_size = be64(h + 8);
            header_len = 16;
        } else if (box_size == 0) {
            box_size = limit - off;  // the box runs to the end of its container
        }
        if (box_size < header_len) {
            return err(fmt::format("box {} at offset {} has invalid size {}", fourcc_text(b.type), off,
                                   box_size));
        }
        if (box_size > limit - off) {
            return err(fmt::format("box {} at offset {} with size {} is larger than its {}",
                                   fourcc_text(b.type), off, box_size,
                                   limit == size_ ? "file" : "container"));
        }
        b.payload = off + header_len;
        b.end = off + box_size;
        return b;
    }

    // Calls f(box) for each child box in [from, to); f returns false to stop early.
    template <class F>
    Status<std::string> children(std::uint64_t from, std::uint64_t to, F&& f) {
        std::uint64_t off = from;
        while (off < to) {
            auto b = box_at(off, to);
            if (!b) return err(std::move(b.error()));
            if (!f(b.value())) break;
            off = b.value().end;  // strictly forward: every box is at least its header long
        }
        return {};
    }

private:
    std::istream& in_;
    std::uint64_t size_;
    std::uint64_t base_ = 0;
    std::uint64_t boxes_ = 0;
};

// Finds the first child of the given type inside [from, to).
Result<std::optional<Box>, std::string> find_child(Reader& r, std::uint64_t from, std::uint64_t to,
                                                   const char (&type)[5]) {
    std::optional<Box> found;
    auto st = r.children(from, to, [&](const Box& b) {
        if (b.is(type)) {
            found = b;
            return false;
        }
        return true;
    });
    if (!st) return err(st.error());
    return found;
}

std::string too_small(const Box& b) {
    return fmt::format("box {} at offset {} is too small ({} bytes)", fourcc_text(b.type), b.start,
                       b.end - b.start);
}

Status<std::string> read_mvhd(Reader& r, const Box& b, Mp4Header& out) {
    unsigned char p[32];
    if (b.payload_size() < 4 || !r.read_at(b.payload, p, 4)) return err(too_small(b));
    if (p[0] == 1) {
        // version, flags, creation (8), modification (8), timescale (4), duration (8)
        if (b.payload_size() < 32 || !r.read_at(b.payload, p, 32)) return err(too_small(b));
        out.timescale = be32(p + 20);
        out.duration = be64(p + 24);
    } else {
        // version, flags, creation (4), modification (4), timescale (4), duration (4)
        if (b.payload_size() < 20 || !r.read_at(b.payload, p, 20)) return err(too_small(b));
        out.timescale = be32(p + 12);
        out.duration = be32(p + 16);
    }
    return {};
}

// Width and height of the track header (16.16 fixed point), integer parts.
Status<std::string> read_tkhd(Reader& r, const Box& b, Mp4Track& t) {
    unsigned char p[8];
    if (b.payload_size() < 4 || !r.read_at(b.payload, p, 1)) return err(too_small(b));
    const std::uint64_t at = p[0] == 1 ? 88 : 76;  // offset of width inside the payload
    if (b.payload_size() < at + 8 || !r.read_at(b.payload + at, p, 8)) return err(too_small(b));
    t.width = static_cast<std::uint16_t>(be32(p) >> 16);
    t.height = static_cast<std::uint16_t>(be32(p + 4) >> 16);
    return {};
}

Status<std::string> read_hdlr(Reader& r, const Box& b, Mp4Track& t) {
    unsigned char p[12];
    // version, flags, pre_defined (4), handler_type (4)
    if (b.payload_size() < 12 || !r.read_at(b.payload, p, 12)) return err(too_small(b));
    std::array<char, 4> code{};
    for (std::size_t i = 0; i < 4; ++i) code[i] = static_cast<char>(p[8 + i]);
    t.handler_type.assign(code.begin(), code.end());
    return {};
}

// The frame size of the first `avc1` entry of a sample description box, if any.
Result<std::optional<std::pair<std::uint16_t, std::uint16_t>>, std::string> read_stsd(Reader& r,
                                                                                      const Box& b) {
    unsigned char p[8];
    if (b.payload_size() < 8 || !r.read_at(b.payload, p, 8)) return err(too_small(b));
    std::uint32_t remaining = be32(p + 4);  // entry count; only walked while boxes are in range
    std::optional<std::pair<std::uint16_t, std::uint16_t>> size;
    Status<std::string> inner;
    auto st = r.children(b.payload + 8, b.end, [&](const Box& e) {
        if (remaining == 0) return false;
        --remaining;
        if (!e.is("avc1")) return true;
        // SampleEntry: reserved (6), data_reference_index (2); VisualSampleEntry: pre_defined (2),
        // reserved (2), pre_defined (12), width (2), height (2), ...
        unsigned char wh[4];
        if (e.payload_size() < 28 || !r.read_at(e.payload + 24, wh, 4)) {
            inner = err(too_small(e));
            return false;
        }
        size = std::make_pair(be16(wh), be16(wh + 2));
        return false;
    });
    if (!st) return err(st.error());
    if (!inner) return err(inner.error());
    return size;
}

// Follows a path of container boxes down from `start`; none when a step is missing.
Result<std::optional<Box>, std::string> descend(Reader& r, const Box& start,
                                                std::initializer_list<const char*> path) {
    Box cur = start;
    for (const char* step : path) {
        std::optional<Box> found;
        auto st = r.children(cur.payload, cur.end, [&](const Box& b) {
            if (std::equal(b.type.begin(), b.type.end(), step)) {
                found = b;
                return false;
            }
            return true;
        });
        if (!st) return err(st.error());
        if (!found) return std::optional<Box>{};
        cur = *found;
    }
    return std::optional<Box>{cur};
}

Result<Mp4Track, std::string> read_trak(Reader& r, const Box& trak) {
    Mp4Track t;
    auto tkhd = find_child(r, trak.payload, trak.end, "tkhd");
    if (!tkhd) return err(std::move(tkhd.error()));
    if (tkhd.value()) {
        if (auto st = read_tkhd(r, *tkhd.value(), t); !st) return err(st.error());
    }
    auto mdia = find_child(r, trak.payload, trak.end, "mdia");
    if (!mdia) return err(std::move(mdia.error()));
    if (!mdia.value()) return t;
    const Box& m = *mdia.value();
    auto hdlr = find_child(r, m.payload, m.end, "hdlr");
    if (!hdlr) return err(std::move(hdlr.error()));
    if (hdlr.value()) {
        if (auto st = read_hdlr(r, *hdlr.value(), t); !st) return err(st.error());
    }
    auto sd = descend(r, m, {"minf", "stbl", "stsd"});
    if (!sd) return err(std::move(sd.error()));
    if (sd.value()) {
        auto avc = read_stsd(r, *sd.value());
        if (!avc) return err(std::move(avc.error()));
        if (avc.value()) {
            t.width = avc.value()->first;
            t.height = avc.value()->second;
        }
    }
    return t;
}

}  // namespace

Result<Mp4Header, std::string> read_mp4_header(std::istream& in, std::uint64_t size) {
    Reader r(in, size);
    std::optional<Box> moov;
    auto st = r.children(0, r.size(), [&](const Box& b) {
        if (b.is("moov") && !moov) moov = b;
        return true;  // the whole top level is checked, as a box larger than the file is an error
    });
    if (!st) return err(st.error());
    if (!moov) return err(std::string("no moov box found"));

    Mp4Header out;
    bool have_mvhd = false;
    Status<std::string> inner;
    st = r.children(moov->payload, moov->end, [&](const Box& b) {
        if (b.is("mvhd") && !have_mvhd) {
            have_mvhd = true;
            inner = read_mvhd(r, b, out);
        } else if (b.is("trak")) {
            if (out.tracks.size() >= kMaxTracks) {
                inner = err(std::string("too many tracks"));
            } else {
                auto t = read_trak(r, b);
                if (t) {
                    out.tracks.push_back(std::move(t.value()));
                } else {
                    inner = err(std::move(t.error()));
                }
            }
        }
        return inner.ok();
    });
    if (!st) return err(st.error());
    if (!inner) return err(inner.error());
    if (!have_mvhd) return err(std::string("no mvhd box found in moov"));
    return out;
}

}  // namespace tessolvane_core::mp4
