// Content types and the media probe, over MP4 files and depth sidecars written by the tests.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact_meta.hpp"
#include "mp4_boxes.hpp"
#include "captured_log.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
using namespace tessolvane_core::artifact_meta;
using LogCapture = testsupport::CapturedLog;

namespace {

// Must equal the target the probe logs to, or the checks for no warnings would pass without
// testing anything.
const std::string kTarget = "tessolvane_core::artifact_meta";
using Bytes = std::string;

// MP4 fields are big-endian, so the highest byte goes first: 0x01020304 is appended as 01 02 03
// 04.
void put32(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
}
void put64(Bytes& b, std::uint64_t v) {
    put32(b, static_cast<std::uint32_t>(v >> 32));
    put32(b, static_cast<std::uint32_t>(v));
}
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v & 0xff));
}
void zeros(Bytes& b, std::size_t n) { b.append(n, '\0'); }

// The size field counts its own 8-byte header as well as the payload, so a payload of "abc" is
// written with size 11. The type must be exactly four characters, or the payload would start at
// the wrong offset.
Bytes box(const std::string& type, const Bytes& payload) {
    Bytes b;
    put32(b, static_cast<std::uint32_t>(8 + payload.size()));
    b += type;
    b += payload;
    return b;
}
Bytes large_box(const std::string& type, const Bytes& payload) {
    Bytes b;
    // A 32-bit size of 1 means that the real size follows the type as 64 bits, which makes the
    // header 16 bytes long.
    put32(b, 1);
    b += type;
    put64(b, 16 + payload.size());
    b += payload;
    return b;
}

// Movie header in either layout. Version 1 stores times and duration in 64 bits; version 0 cuts
// the duration to 32, so a case with a larger duration must pass version 1.
Bytes mvhd(std::uint64_t duration, std::uint32_t timescale, int version = 0) {
    Bytes p;
    // The version is the top byte of this word, and the lower three bytes are the flags.
    put32(p, static_cast<std::uint32_t>(version) << 24);
    if (version == 1) {
        put64(p, 0);
        put64(p, 0);
        put32(p, timescale);
        put64(p, duration);
    } else {
        put32(p, 0);
        put32(p, 0);
        put32(p, timescale);
        put32(p, static_cast<std::uint32_t>(duration));
    }
    zeros(p, 80);  // rate, volume, matrix, next track id
    return box("mvhd", p);
}

// Track header with 16.16 fixed-point width and height.
Bytes tkhd(std::uint32_t w_fixed, std::uint32_t h_fixed, int version = 0) {
    Bytes p;
    put32(p, static_cast<std::uint32_t>(version) << 24);
    // Times, track id, a reserved word and duration: five 4-byte fields in version 0, and 32 bytes
    // in version 1, where the two times and the duration take 8 each.
    zeros(p, version == 1 ? 32 : 20);
    // Reserved fields, layer, group, volume and the 36-byte matrix, so that width and height land
    // at their standard offset.
    zeros(p, 52);
    put32(p, w_fixed);
    put32(p, h_fixed);
    return box("tkhd", p);
}

// Handler box: version, flags and a predefined word come first, so the four-character code starts
// at payload byte 8. The reader must tell "vide" from "soun" by it.
Bytes hdlr(const std::string& code) {
    Bytes p;
    zeros(p, 8);
    p += code;
    zeros(p, 12);
    p += "Handler";
    p.push_back('\0');
    return box("hdlr", p);
}

// Video sample entry with a 78-byte payload. Width and height are plain 16-bit integers at payload
// bytes 24 and 26, unlike the fixed-point ones in the track header.
Bytes avc1(std::uint16_t w, std::uint16_t h) {
    Bytes p;
    zeros(p, 6);
    put16(p, 1);
    zeros(p, 16);
    put16(p, w);
    put16(p, h);
    zeros(p, 50);
    return box("avc1", p);
}

// The count is written as given and is not checked against the entries.
Bytes stsd(const std::vector<Bytes>& entries, std::uint32_t count) {
    Bytes p;
    put32(p, 0);
    put32(p, count);
    for (const auto& e : entries) p += e;
    return box("stsd", p);
}

// Nests the boxes as a real track does: tkhd beside mdia, and the sample entries down in
// mdia/minf/stbl/stsd. Without entries the track header is the one place that holds a frame size.
Bytes trak(const std::string& handler, std::uint32_t w_fixed, std::uint32_t h_fixed,
           const std::vector<Bytes>& entries = {}) {
    Bytes stbl = box("stbl", stsd(entries, static_cast<std::uint32_t>(entries.size())));
    Bytes minf = box("minf", stbl);
    Bytes mdia = box("mdia", hdlr(handler) + minf);
    return box("trak", tkhd(w_fixed, h_fixed) + mdia);
}

Bytes ftyp() {
    Bytes p = "isom";
    put32(p, 512);
    p += "isomavc1";
    return box("ftyp", p);
}

// The movie box sits between ftyp and 32 bytes of media data, so the reader has to step over one
// box to reach it and finds another after it.
Bytes mp4(const Bytes& moov_payload) {
    return ftyp() + box("moov", moov_payload) + box("mdat", Bytes(32, '\x55'));
}

// Builds a 16.16 value: fx(1920) is 1920 * 65536, and fx(1920, 0x8000) stands for 1920.5.
constexpr std::uint32_t fx(std::uint32_t whole, std::uint32_t frac = 0) { return (whole << 16) | frac; }

class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_);
    }
    // Replaces a file of the same name, which lets loops reuse one path. The temporary stream
    // closes at the end of its statement, so the bytes are written out before the probe opens the
    // file.
    fs::path write(const std::string& name, const Bytes& bytes) {
        auto p = dir_ / name;
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    // Must be declared before dir_, whose initializer uses it.
    tarsk_test::TempTree tree_;
    fs::path dir_ = tree_ / "files";
};

}  // namespace

// "CAM" and "cam " get the general type, which shows that kinds are matched without case folding
// or trimming.
TEST(ContentType, FixedPerKindExactMatch) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cam", "video/mp4"},          {"comp", "video/mp4"},
        {"depth", "video/mp4"},        {"matte", "video/mp4"},
        {"background", "video/mp4"},   {"meta", "application/json"},
        {"thumb", "image/jpeg"},       {"tracking", "application/x-ndjson"},
        {"depthraw", "application/octet-stream"}, {"scene_usd", "application/octet-stream"},
        {"CAM", "application/octet-stream"},      {"", "application/octet-stream"},
        {"cam ", "application/octet-stream"},
    };
    for (const auto& [kind, type] : cases) EXPECT_EQ(content_type_for_kind(kind), type) << kind;
}

// The path does not exist, so an attempt to open it would leave a warning. Empty facts together
// with no warnings show that these kinds never reach a media probe.
TEST_F(ProbeTest, OtherKindsDoNotTouchTheFile) {
    LogCapture cap;
    for (const char* kind : {"meta", "tracking", "thumb", "scene_usd", "nokind", "Cam"}) {
        EXPECT_EQ(probe_artifact(kind, dir_ / "does-not-exist"), ArtifactMeta{}) << kind;
    }
    EXPECT_TRUE(cap.warnings(kTarget).empty());
}

TEST_F(ProbeTest, Mp4DurationAndFrameSize) {
    struct Case {
        const char* name;
        Bytes moov;
        ArtifactMeta want;
    };
    // Milliseconds are duration * 1000 / timescale, rounded down: 90000 at 30000 gives 3000, and 1
    // at 30000 gives 0. A result of 4294967296 no longer fits 32 bits and is left absent, as is a
    // product beyond 64 bits. The frame size comes from the first video track that has a usable
    // one; the 5x5 audio track is ignored. An avc1 entry outranks the track header even when its
    // own width is 0, and then no size is reported.
    const std::vector<Case> cases = {
        {"3 s at 30000", mvhd(90000, 30000) + trak("vide", fx(1920), fx(1080)), {1920, 1080, 3000}},
        {"fraction dropped to 0", mvhd(1, 30000) + trak("vide", fx(64), fx(48)), {64, 48, 0}},
        {"ms reaching 2^32 left absent", mvhd(4294967296ull, 1000, 1) + trak("vide", fx(8), fx(8)),
         {8, 8, std::nullopt}},
        {"just below 2^32 kept", mvhd(4294967295ull, 1000, 1), {std::nullopt, std::nullopt, 4294967295u}},
        {"product past 64 bits left absent", mvhd(UINT64_MAX / 10, 1, 1), {}},
        {"timescale 0 keeps frame size", mvhd(90000, 0) + trak("vide", fx(640), fx(480)),
         {640, 480, std::nullopt}},
        {"audio only", mvhd(48000, 48000) + trak("soun", 0, 0), {std::nullopt, std::nullopt, 1000}},
        {"avc1 beats tkhd",
         mvhd(600, 600) + trak("vide", fx(100), fx(100), {avc1(1920, 1080)}), {1920, 1080, 1000}},
        {"tkhd fixed point integer part", mvhd(600, 600) + trak("vide", fx(1920, 0x8000), fx(1080)),
         {1920, 1080, 1000}},
        {"zero-width video passed over",
         mvhd(600, 600) + trak("vide", 0, fx(720)) + trak("soun", fx(5), fx(5)) +
             trak("vide", fx(1280), fx(720)),
         {1280, 720, 1000}},
        {"avc1 of zero width, tkhd not used",
         mvhd(600, 600) + trak("vide", fx(320), fx(240), {avc1(0, 240)}), {std::nullopt, std::nullopt, 1000}},
        {"version 1 headers", mvhd(5000, 1000, 1) + box("trak", tkhd(fx(33), fx(44), 1) +
                                                                  box("mdia", hdlr("vide"))),
         {33, 44, 5000}},
        {"avc1 after another entry",
         mvhd(600, 600) + trak("vide", 0, 0, {box("mp4v", Bytes(80, '\0')), avc1(16, 9)}), {16, 9, 1000}},
    };
    LogCapture cap;
    for (const auto& c : cases) {
        auto p = write("cam.mp4", mp4(c.moov));
        EXPECT_EQ(probe_artifact("cam", p), c.want) << c.name;
    }
    // An absent fact is a normal result here: none of these files may cause a warning, not even
    // the one with timescale 0.
    EXPECT_TRUE(cap.warnings(kTarget).empty());
}

TEST_F(ProbeTest, Mp4KindsAndLayoutVariants) {
    // Large-size boxes, a moov after mdat, and a final box whose size 0 runs to the end of the file.
    Bytes moov = mvhd(2000, 1000) + trak("vide", fx(10), fx(20));
    // Here the movie box comes last but one, so it is found only if the 64-bit size of mdat is
    // used to step over it.
    Bytes file = ftyp() + large_box("mdat", Bytes(100, 'x')) + large_box("moov", moov);
    Bytes to_end;
    put32(to_end, 0);
    to_end += "free";
    to_end += Bytes(50, '\0');
    file += to_end;
    auto p = write("v.mp4", file);
    // Each of the five video kinds must go through the same MP4 probe; 2000 units at timescale
    // 1000 are 2000 ms.
    for (const char* kind : {"cam", "comp", "depth", "matte", "background"}) {
        EXPECT_EQ(probe_artifact(kind, p), (ArtifactMeta{10, 20, 2000})) << kind;
    }
}

TEST_F(ProbeTest, Mp4FailuresWarnWithThePath) {
    LogCapture cap;
    auto missing = dir_ / "missing.mp4";
    EXPECT_EQ(probe_mp4(missing), ArtifactMeta{});
    auto no_moov = write("nomoov.mp4", ftyp() + box("mdat", "abc"));
    EXPECT_EQ(probe_mp4(no_moov), ArtifactMeta{});
    auto empty = write("empty.mp4", "");
    EXPECT_EQ(probe_mp4(empty), ArtifactMeta{});

    auto w = cap.warnings(kTarget);
    // Fatal on a mismatch, because the lines below index three elements. The warnings are expected
    // in the order of the calls.
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], "probe_mp4: can't open " + missing.string());
    // rfind with position 0 tests for a prefix, which leaves the parser's own wording after the
    // path open.
    EXPECT_EQ(w[1].rfind("probe_mp4: can't parse " + no_moov.string() + ": ", 0), 0u) << w[1];
    EXPECT_EQ(w[2].rfind("probe_mp4: can't parse " + empty.string() + ": ", 0), 0u) << w[2];
}

// Hostile and damaged files: every one must end in a parse failure or plain values, never a
// crash, a huge allocation or a read outside the file.
TEST_F(ProbeTest, HostileMp4FilesFailCleanly) {
    Bytes huge_large;
    put32(huge_large, 1);
    huge_large += "moov";
    // The largest 64-bit size: adding it to the box's offset would wrap around, so an end computed
    // that way could look valid.
    put64(huge_large, UINT64_MAX);
    Bytes tiny_size;
    // A size of 4 is smaller than the 8-byte header, and stepping by it would land inside the same
    // box.
    put32(tiny_size, 4);
    tiny_size += "moov";
    // A child declaring more bytes than its parent holds.
    Bytes child_too_big = ftyp();
    {
        Bytes moov_payload = mvhd(1, 1);
        Bytes bad_trak;
        put32(bad_trak, 0x7fffffff);
        bad_trak += "trak";
        moov_payload += bad_trak;
        child_too_big += box("moov", moov_payload);
    }
    // A sample description that claims four billion entries and holds none.
    Bytes huge_count;
    {
        Bytes p;
        put32(p, 0);
        // The count is believable only when checked against the bytes that follow, which are none
        // here.
        put32(p, 0xffffffffu);
        Bytes stsd_box = box("stsd", p);
        Bytes t = box("trak", tkhd(fx(2), fx(2)) +
                                  box("mdia", hdlr("vide") + box("minf", box("stbl", stsd_box))));
        huge_count = mp4(mvhd(1000, 1000) + t);
    }
    // A box header cut short at the end of the file, and short mvhd / hdlr / avc1 boxes.
    Bytes cut_header = mp4(mvhd(1, 1)) + Bytes(2, '\0');
    Bytes short_mvhd = mp4(box("mvhd", Bytes(10, '\0')));
    Bytes short_hdlr = mp4(mvhd(1, 1) + box("trak", box("mdia", box("hdlr", "ab"))));
    // Ten payload bytes end before the width at byte 24. This must fail the whole parse instead of
    // falling back to the track header.
    Bytes short_avc1 = mp4(mvhd(1, 1) + trak("vide", 0, 0, {box("avc1", Bytes(10, '\0'))}));

    LogCapture cap;
    const std::vector<std::pair<const char*, Bytes>> files = {
        {"huge large size", huge_large}, {"size below header", tiny_size},
        {"child larger than parent", child_too_big}, {"cut header", cut_header},
        {"short mvhd", short_mvhd}, {"short hdlr", short_hdlr}, {"short avc1", short_avc1},
    };
    for (const auto& [name, bytes] : files) {
        auto p = write("bad.mp4", bytes);
        EXPECT_EQ(probe_mp4(p), ArtifactMeta{}) << name;
    }
    // One warning for each file proves that the empty facts came from a reported failure, not from
    // a file that parsed and held nothing.
    EXPECT_EQ(cap.warnings(kTarget).size(), files.size());

    // The huge entry count only walks the entries present.
    EXPECT_EQ(probe_mp4(write("count.mp4", huge_count)), (ArtifactMeta{2, 2, 1000}));
}

TEST_F(ProbeTest, EveryTruncationAndRandomDamageIsHandled) {
    Bytes good = mp4(mvhd(90000, 30000, 1) + trak("soun", 0, 0) +
                     trak("vide", fx(100), fx(50), {avc1(1920, 1080)}));
    // Stops short of the full length, so each input lacks at least one byte.
    for (std::size_t n = 0; n < good.size(); ++n) {
        auto p = write("t.mp4", good.substr(0, n));
        auto m = probe_mp4(p);
        // A prefix that still holds the whole moov may parse; nothing else can.
        if (m.duration_ms) {
            // If a duration is reported at all it must be the true one, 90000 * 1000 / 30000; a
            // cut file must not yield a wrong number.
            EXPECT_EQ(*m.duration_ms, 3000u);
        }
    }
    // The fixed seed gives the same damaged files on every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    for (int i = 0; i < 3000; ++i) {
        Bytes b = good;
        int flips = 1 + static_cast<int>(rng() % 4);
        // Overwrites one to four bytes. No facts are compared, since damage may hit media data and
        // leave the headers intact; the test asks only that the probe returns.
        for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<char>(rng() & 0xff);
        (void)probe_mp4(write("r.mp4", b));
    }
    SUCCEED();
}

TEST_F(ProbeTest, ReaderStaysInsideTheGivenRange) {
    // The reader is handed fewer bytes than the stream holds: the moov beyond them is not seen.
    Bytes file = ftyp() + box("moov", mvhd(1, 1));
    std::istringstream in(file);
    // The limit is the 24 bytes of ftyp, which is exactly where the movie box starts. The stream
    // itself could deliver more, so only respect for the limit makes this fail.
    auto r = tessolvane_core::mp4::read_mp4_header(in, ftyp().size());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("moov"), std::string::npos) << r.error();
    // A fresh stream, because the first read has moved the position of the other one.
    std::istringstream in2(file);
    EXPECT_TRUE(tessolvane_core::mp4::read_mp4_header(in2, file.size()).ok());
}

TEST_F(ProbeTest, RealEncodedMp4) {
    // Needs a POSIX shell and ffmpeg on the path; without them the test is skipped, not failed.
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg not installed";
    auto out = dir_ / "real.mp4";
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=96x64:rate=10 "
                      "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 2 -c:v libx264 -pix_fmt yuv420p "
                      "-c:a aac -shortest '" + out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto m = probe_artifact("cam", out);
    EXPECT_EQ(m.width, 96u);
    EXPECT_EQ(m.height, 64u);
    // Fatal, because the next line dereferences the value. The tolerance there allows for whole
    // audio frames: 1024 AAC samples at 8000 Hz last 128 ms, so the file need not be exactly 2000
    // ms long.
    ASSERT_TRUE(m.duration_ms.has_value());
    EXPECT_NEAR(static_cast<double>(*m.duration_ms), 2000.0, 150.0);
}

TEST_F(ProbeTest, DepthSidecar) {
    auto header = [](const std::string& magic, std::uint32_t w, std::uint32_t h) {
        Bytes b = magic;
        for (std::uint32_t v : {w, h}) {
            // Lowest byte first, the reverse of put32: the sidecar stores its width and height in
            // little-endian order after the 8-byte magic.
            for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        }
        return b + Bytes(64, '\x01');
    };
    LogCapture cap;
    EXPECT_EQ(probe_artifact("depthraw", write("a.l16", header("QXDPTH01", 256, 192))),
              (ArtifactMeta{256, 192, std::nullopt}));
    // A zero side is reported as absent while the other side is kept.
    EXPECT_EQ(probe_artifact("depthraw", write("b.l16", header("QXDPTH01", 256, 0))),
              (ArtifactMeta{256, std::nullopt, std::nullopt}));
    // Cut to exactly 16 bytes, the shortest file that is accepted. The four different bytes in the
    // width would expose a wrong byte order.
    EXPECT_EQ(probe_artifact("depthraw", write("c.l16", header("QXDPTH01", 0x01020304, 7).substr(0, 16))),
              (ArtifactMeta{0x01020304, 7, std::nullopt}));
    EXPECT_TRUE(cap.warnings(kTarget).empty());

    // The literal ends at its NUL when it becomes a Bytes value, so nine bytes are written: the
    // magic and one more.
    auto short_file = write("short.l16", "QXDPTH01\x01\x00");
    auto lower = write("lower.l16", header("qxdpth01", 1, 1));
    auto missing = dir_ / "missing.l16";
    EXPECT_EQ(probe_l16(short_file), ArtifactMeta{});
    EXPECT_EQ(probe_l16(lower), ArtifactMeta{});
    EXPECT_EQ(probe_l16(missing), ArtifactMeta{});
    // Compares the whole list, so the texts, their order and the absence of further warnings are
    // all fixed.
    EXPECT_EQ(cap.warnings(kTarget),
              (std::vector<std::string>{
                  "probe_l16: " + short_file.string() + " shorter than a 16-byte header",
                  "probe_l16: " + lower.string() + " isn't an QXDPTH01 sidecar",
                  "probe_l16: can't open " + missing.string()}));
}

TEST_F(ProbeTest, WarningsFollowTheLoggerLevel) {
    LogCapture cap;
    auto logger = tessolvane_core::log::target(kTarget);
    auto before = logger->level();
    // Above warning level, so the failed open is still handled but its message is dropped. The old
    // level is restored afterwards because it belongs to the logger, not to this test's capture.
    logger->set_level(spdlog::level::err);
    EXPECT_EQ(probe_l16(dir_ / "missing"), ArtifactMeta{});
    logger->set_level(before);
    EXPECT_TRUE(cap.warnings(kTarget).empty());
}
