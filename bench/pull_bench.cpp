// The pull's throughput against the phone simulator, measured beside a bare loop that reads the
// same files through the same device-library calls into memory, in the same run. Prints both
// throughputs, their ratio (goal: at least 0.9) and the peak memory of each.
//
// PULL_BENCH_MIB sets the container's size (default 2048 MiB); the simulator serves sparse files,
// so only the library side writes to disk. PULL_BENCH_DIR sets where both live (default /tmp);
// PULL_BENCH_LARGE_ONLY leaves out the small files; PULL_BENCH_RATE_MBPS holds the simulator's file
// data to that many MB/s, as a USB 2 link would (about 35-40 MB/s for a real phone).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "device.hpp"
#include "phonesim_fixture.hpp"
#include "pull.hpp"

namespace fs = std::filesystem;
namespace pull = tessolvane_core::pull;

namespace {

struct Container {
    fs::path base;
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
};

std::string take_id(int n) { return fmt::format("tkBENCH{:017d}", n); }

void sparse_file(const fs::path& p, std::uint64_t size, Container& c) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, size);
    c.bytes += size;
    c.files += 1;
}

// Large videos (7/8 of the bytes) and many small files (1/8) in take folders.
Container make_container(std::uint64_t mib) {
    Container c;
    const char* where = std::getenv("PULL_BENCH_DIR");
    std::string tmpl = std::string(where ? where : "/tmp") + "/pullbench-XXXXXX";
    c.base = ::mkdtemp(tmpl.data());
    fs::path rec = c.base / "container" / "Documents" / "Recordings";
    const std::uint64_t total = mib << 20;
    const int takes = 8;
    const std::uint64_t large = total * 7 / 8 / takes;
    const std::uint64_t small_each = 64 << 10;
    const std::uint64_t smalls = std::getenv("PULL_BENCH_LARGE_ONLY") ? 0 : total / 8 / small_each / takes;
    for (int t = 0; t < takes; ++t) {
        fs::path dir = rec / take_id(t);
        sparse_file(dir / "cam.mp4", large * 3 / 4, c);
        sparse_file(dir / "depth.mp4", large - large * 3 / 4, c);
        for (std::uint64_t s = 0; s < smalls; ++s) sparse_file(dir / "frames" / fmt::format("f{:05d}.bin", s), small_each, c);
    }
    return c;
}

// Peak resident memory since the last reset, in MiB.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_mib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// Reads every file below `folder` into one 1 MiB buffer; returns the bytes read.
std::uint64_t read_tree(pull::DeviceApi& api, afc_client_t afc, const std::string& folder, std::vector<char>& buf) {
    std::uint64_t total = 0;
    auto names = pull::afc_list_dir(api, afc, folder);
    if (!names) throw std::runtime_error(names.error());
    for (const auto& name : pull::collect_dir_names(names.value())) {
        std::string path = folder + "/" + name;
        auto st = pull::afc_stat(api, afc, path);
        if (!st) throw std::runtime_error(st.error());
        if (st.value().kind == pull::RemoteStat::Kind::Dir) {
            total += read_tree(api, afc, path, buf);
        } else if (st.value().kind == pull::RemoteStat::Kind::File) {
            std::uint64_t h = 0;
            if (api.afc_file_open_read(afc, path.c_str(), &h) != 0) throw std::runtime_error("open " + path);
            for (;;) {
                std::uint32_t got = 0;
                if (api.afc_file_read(afc, h, buf.data(), static_cast<std::uint32_t>(buf.size()), &got) != 0) {
                    throw std::runtime_error("read " + path);
                }
                if (got == 0) break;
                benchmark::DoNotOptimize(buf.data());
                total += got;
            }
            api.afc_file_close(afc, h);
        }
    }
    return total;
}

struct Figures {
    double seconds = 0;
    double peak = 0;
    double planning = 0;  // the pull's connection, scan and plan, before the copy starts
};

Figures bare_read(std::uint64_t expect) {
    reset_peak();
    auto t0 = std::chrono::steady_clock::now();
    auto opened = pull::open_app_container([](std::string) {}, false);
    if (!opened) throw std::runtime_error(opened.error().message);
    pull::DeviceHandles h = opened.value();
    std::vector<char> buf(1048576, 0);
    std::uint64_t got = read_tree(pull::real_device_api(), h.afc, "Documents/Recordings", buf);
    pull::release_device_handles(h);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (got != expect) throw std::runtime_error("bare read got the wrong byte count");
    return {s, peak_mib()};
}

Figures full_pull(const fs::path& library) {
    fs::remove_all(library);
    reset_peak();
    auto t0 = std::chrono::steady_clock::now();
    std::uint64_t reports = 0;
    double planned_at = 0;
    auto pulled = pull::pull_from_phone(library.string(), [&](std::string line) {
        if (line.rfind("To pull:", 0) == 0) planned_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    },
                                        [&](const tessolvane_core::PullProgressReport&) { ++reports; });
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!pulled) throw std::runtime_error(pulled.error().message);
    benchmark::DoNotOptimize(reports);
    return {s, peak_mib(), planned_at};
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const std::uint64_t mib = std::getenv("PULL_BENCH_MIB") ? std::strtoull(std::getenv("PULL_BENCH_MIB"), nullptr, 10) : 2048;
    Container c = make_container(mib);
    fs::path library = c.base / "library";
    double bare_best = 1e30, pull_best = 1e30, bare_peak = 0, pull_peak = 0;
    {
        std::vector<std::string> sim_args;
        if (const char* rate = std::getenv("PULL_BENCH_RATE_MBPS")) sim_args = {"--rate-mbps", rate};
        tarsk_test::PhoneSim sim(c.base / "container", sim_args);
        if (tarsk_test::PhoneSim::attached_udid() != sim.udid()) {
            std::fprintf(stderr, "the device library does not see the simulator\n");
            return 1;
        }
        // Alternate the two so that both meet the same machine state; keep each one's best round.
        for (int round = 0; round < 2; ++round) {
            Figures b = bare_read(c.bytes);
            Figures p = full_pull(library);
            bare_best = std::min(bare_best, b.seconds);
            pull_best = std::min(pull_best, p.seconds);
            bare_peak = std::max(bare_peak, b.peak);
            pull_peak = std::max(pull_peak, p.peak);
            std::printf("round %d: bare %.2f s, pull %.2f s (of which %.2f s before the copy)\n", round, b.seconds, p.seconds, p.planning);
        }
    }
    const double bytes = static_cast<double>(c.bytes);
    const double bare_mbs = bytes / bare_best / 1e6, pull_mbs = bytes / pull_best / 1e6;
    const char* rate = std::getenv("PULL_BENCH_RATE_MBPS");
    std::printf("container: %llu files, %.1f MiB in %s (served by the Python simulator over a UNIX socket%s)\n",
                static_cast<unsigned long long>(c.files), bytes / 1048576.0, c.base.parent_path().c_str(),
                rate ? fmt::format(", file data paced to {} MB/s", rate).c_str() : "");
    std::printf("bare read through the device library: %8.1f MB/s  (%.2f s, peak RSS %.1f MiB)\n", bare_mbs, bare_best,
                bare_peak);
    std::printf("pull_from_phone to disk:              %8.1f MB/s  (%.2f s, peak RSS %.1f MiB)\n", pull_mbs, pull_best,
                pull_peak);
    std::printf("ratio pull / bare read: %.3f (goal >= 0.9)\n", pull_mbs / bare_mbs);
    fs::remove_all(c.base);
    benchmark::Shutdown();
    return 0;
}
