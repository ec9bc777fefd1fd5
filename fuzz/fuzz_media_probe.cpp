// The media probe: the MP4 box reader over any bytes, and the probe of an artifact file (MP4 and
// depth sidecar) through a real file.
//
// Properties: the reader never reads or allocates beyond its input (the sanitizers watch) and
// never reports more tracks than the bytes could hold; the probe of a file gives exactly the facts
// of the reader's answer (duration in whole milliseconds below 2^32, the first video track with a
// non-zero size) or of the sidecar's 16-byte header, and nothing for kinds it does not read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include <unistd.h>

#include "artifact_meta.hpp"
#include "fuzz_check.hpp"
#include "mp4_boxes.hpp"

namespace am = tessolvane_core::artifact_meta;
namespace mp4 = tessolvane_core::mp4;
namespace fs = std::filesystem;

namespace {

fs::path g_dir;
fs::path g_file;

void remove_dir() {
    std::error_code ec;
    fs::remove_all(g_dir, ec);
}

am::ArtifactMeta expected_mp4(std::string_view bytes) {
    am::ArtifactMeta m;
    std::istringstream in{std::string(bytes)};
    auto h = mp4::read_mp4_header(in, bytes.size());
    if (!h.ok()) {
        FUZZ_CHECK(!h.error().empty());
        return m;
    }
    FUZZ_CHECK(h.value().tracks.size() <= bytes.size() / 8);
    if (h.value().timescale != 0) {
        const unsigned __int128 ms = static_cast<unsigned __int128>(h.value().duration) * 1000 / h.value().timescale;
        if (ms < (static_cast<unsigned __int128>(1) << 32)) m.duration_ms = static_cast<std::uint32_t>(ms);
    }
    for (const auto& t : h.value().tracks) {
        if (t.handler_type == "vide" && t.width != 0 && t.height != 0) {
            m.width = t.width;
            m.height = t.height;
            break;
        }
    }
    return m;
}

am::ArtifactMeta expected_l16(std::string_view bytes) {
    am::ArtifactMeta m;
    if (bytes.size() < 16 || bytes.substr(0, 8) != "QXDPTH01") return m;
    auto le32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
        return v;
    };
    if (le32(8)) m.width = le32(8);
    if (le32(12)) m.height = le32(12);
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarsk_fuzz::quiet_logs();
    std::string templ = (fs::temp_directory_path() / "tarsk-fuzz-probe-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(templ.data()) != nullptr);
    g_dir = templ;
    g_file = g_dir / "artifact";
    std::atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = tarsk_fuzz::as_text(data, size);
    const am::ArtifactMeta mp4_facts = expected_mp4(bytes);
    // A width or height of 0 is never stored.
    FUZZ_CHECK(!mp4_facts.width || *mp4_facts.width != 0);

    std::FILE* f = std::fopen(g_file.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    FUZZ_CHECK(std::fclose(f) == 0);

    FUZZ_CHECK(am::probe_artifact("cam", g_file) == mp4_facts);
    FUZZ_CHECK(am::probe_artifact("depthraw", g_file) == expected_l16(bytes));
    // Kinds the probe does not read leave the file alone, existing or not.
    FUZZ_CHECK(am::probe_artifact("meta", g_file) == am::ArtifactMeta{});
    FUZZ_CHECK(am::probe_artifact(bytes, g_dir / "missing") == am::ArtifactMeta{});

    const std::string type = am::content_type_for_kind(bytes);
    FUZZ_CHECK(type == "video/mp4" || type == "application/json" || type == "image/jpeg" ||
               type == "application/x-ndjson" || type == "application/octet-stream");
    return 0;
}
