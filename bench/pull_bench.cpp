// The pull's throughput against the phone simulator, measured in the same run beside its limits:
// a bare loop that reads the same files through the same device-library calls into memory, a bare
// loop that writes files of the same names and sizes to the same destination, and a durable write
// of them (each file flushed to the disk once, by as many threads as the pull flushes with, then
// each folder once), which is what a pull that keeps every file it reports must pay. The pull
// overlaps reading and writing, across files too, so it should come close to the slower of the
// bare read and the durable write: the limit. Two libraries: the mixed one (videos and 64 KiB
// files, 2,064 files in 1 GiB) and one of 20,000 small files (4-64 KiB). For each it prints each
// throughput with its peak memory, `ratio: <pull / bare read>`, each round's figures, and as its
// last line each round's pull against that round's limit with their median (goals: the mixed
// library at least 0.8 unpaced and 0.95 with PULL_BENCH_RATE_MBPS=300; the small files at least
// 0.7 paced to 300 MB/s).
//
// PULL_BENCH_MIB sets the mixed container's size (default 1024 MiB; 0 leaves the mixed library
// out); the simulator serves sparse files, so only the library side writes to disk. PULL_BENCH_DIR
// sets where both live (default /tmp: give a folder on the disk to measure the disk);
// PULL_BENCH_LARGE_ONLY leaves out the small files of the mixed library; PULL_BENCH_SMALL_FILES
// sets the small library's file count (default 20000, 0 leaves it out); PULL_BENCH_RATE_MBPS holds
// the simulator's file data to that many MB/s (300 for a USB 3 phone, about 35-40 for USB 2);
// PULL_BENCH_ROUNDS sets how many times each of the four runs (default 5; the best counts for the
// throughput lines, which keeps a busy machine's pauses out of them; each round's own ratios and
// their medians are printed too).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include "chunk_writer.hpp"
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

// A new container folder in PULL_BENCH_DIR (default /tmp); returns its Recordings folder.
fs::path new_container(Container& c, const char* prefix) {
    const char* where = std::getenv("PULL_BENCH_DIR");
    std::string tmpl = std::string(where ? where : "/tmp") + "/" + prefix + "-XXXXXX";
    c.base = ::mkdtemp(tmpl.data());
    return c.base / "container" / "Documents" / "Recordings";
}

// Large videos (7/8 of the bytes) and many small files (1/8) in take folders.
Container make_container(std::uint64_t mib) {
    Container c;
    const fs::path rec = new_container(c, "pullbench");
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

// `count` files of 4 to 64 KiB (a fixed pseudo-random spread), 200 to a take folder.
Container make_small_container(std::uint64_t count) {
    Container c;
    const fs::path rec = new_container(c, "pullbench-small");
    std::uint32_t x = 12345;
    for (std::uint64_t i = 0; i < count; ++i) {
        x = x * 1664525u + 1013904223u;
        const std::uint64_t size = 4096 + (x >> 8) % (60 * 1024 + 1);
        sparse_file(rec / take_id(static_cast<int>(i / 200)) / fmt::format("m{:05d}.bin", i % 200), size, c);
    }
    return c;
}

// Flushes what earlier runs left to write back, so that no run pays for another's writes.
void settle_disk() { ::sync(); }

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
    double planning = 0;  // until the plan line: the connection, the scan and the whole plan (the copy begins meanwhile)
};

Figures bare_read(std::uint64_t expect) {
    settle_disk();
    reset_peak();
    auto t0 = std::chrono::steady_clock::now();
    auto opened = pull::open_app_container([](std::string) {}, false);
    if (!opened) throw std::runtime_error(opened.error().message);
    pull::DeviceHandles h = std::move(opened).value();
    std::vector<char> buf(1048576, 0);
    std::uint64_t got = read_tree(pull::real_device_api(), h.afc, "Documents/Recordings", buf);
    pull::release_device_handles(h);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (got != expect) throw std::runtime_error("bare read got the wrong byte count");
    return {s, peak_mib()};
}

using FileList = std::vector<std::pair<fs::path, std::uint64_t>>;

// The container's files: their paths below Recordings and their sizes.
FileList list_files(const fs::path& container_recordings) {
    FileList files;
    for (auto& e : fs::recursive_directory_iterator(container_recordings)) {
        if (e.is_regular_file()) files.emplace_back(fs::relative(e.path(), container_recordings), e.file_size());
    }
    return files;
}

// Creates `out` and writes `size` bytes to it from `buf`; with `flush`, flushes it to the disk
// before closing it.
void write_one(const fs::path& out, std::uint64_t size, const std::vector<char>& buf, bool flush) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error("create " + out.string());
    for (std::uint64_t left = size; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("write " + out.string());
        left -= n;
    }
    if (flush && ::fsync(fd) != 0) throw std::runtime_error("flush " + out.string());
    if (::close(fd) != 0) throw std::runtime_error("close " + out.string());
}

// Writes files of the container's names and sizes below `library`/Raw with plain system calls
// through one 1 MiB buffer, as the pull lays them out.
Figures bare_write(const FileList& files, const fs::path& library) {
    fs::remove_all(library);
    settle_disk();
    std::vector<char> buf(1048576, 'w');
    reset_peak();
    auto t0 = std::chrono::steady_clock::now();
    const fs::path raw = library / "Raw";
    for (const auto& [rel, size] : files) {
        const fs::path out = raw / rel;
        fs::create_directories(out.parent_path());
        write_one(out, size, buf, false);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {s, peak_mib()};
}

// The same files written durably, as the pull must: each one flushed to the disk before it is
// closed, by as many threads as the pull flushes files with (each takes the next file in turn),
// then each folder flushed once so that the names are on the disk too.
Figures durable_write(const FileList& files, const fs::path& library) {
    fs::remove_all(library);
    settle_disk();
    reset_peak();
    auto t0 = std::chrono::steady_clock::now();
    const fs::path raw = library / "Raw";
    std::vector<fs::path> folders;  // parents before their entries
    for (const auto& [rel, size] : files) {
        const fs::path dir = (raw / rel).parent_path();
        if (fs::create_directories(dir)) {
            for (fs::path d = dir; d != library.parent_path(); d = d.parent_path()) folders.push_back(d);
        }
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < pull::ChunkWriter::kFlushThreads; ++t) {
        threads.emplace_back([&] {
            std::vector<char> buf(1048576, 'w');
            try {
                for (std::size_t i = next++; i < files.size(); i = next++) write_one(raw / files[i].first, files[i].second, buf, true);
            } catch (const std::exception&) {
                failed = true;
            }
        });
    }
    for (auto& t : threads) t.join();
    if (failed) throw std::runtime_error("the durable write failed");
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const auto& d : folders) {
        int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("flush " + d.string());
        ::close(fd);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {s, peak_mib()};
}

Figures full_pull(const fs::path& library) {
    fs::remove_all(library);
    settle_disk();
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

std::string by_round(const std::vector<double>& ratios) {
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    std::string all;
    for (double r : ratios) all += fmt::format(" {:.3f}", r);
    return fmt::format("{}; median {:.3f}", all, sorted.empty() ? 0.0 : sorted[sorted.size() / 2]);
}

// Runs the four `rounds` times against one container and prints the figures.
void measure(const Container& c, const char* what, int rounds) {
    fs::path library = c.base / "library";
    const fs::path recordings = c.base / "container" / "Documents" / "Recordings";
    const FileList files = list_files(recordings);
    double read_best = 1e30, write_best = 1e30, durable_best = 1e30, pull_best = 1e30;
    double read_peak = 0, write_peak = 0, durable_peak = 0, pull_peak = 0;
    std::vector<double> round_ratios;  // each round's pull against its own bare read
    std::vector<double> limit_ratios;  // and against its own limit
    {
        std::vector<std::string> sim_args;
        if (const char* rate = std::getenv("PULL_BENCH_RATE_MBPS")) sim_args = {"--rate-mbps", rate};
        tarsk_test::PhoneSim sim(c.base / "container", sim_args);
        if (tarsk_test::PhoneSim::attached_udid() != sim.udid()) throw std::runtime_error("the device library does not see the simulator");
        // Interleave the four so that each meets the same machine state; keep each one's best round.
        for (int round = 0; round < rounds; ++round) {
            Figures r = bare_read(c.bytes);
            Figures w = bare_write(files, library);
            Figures d = durable_write(files, library);
            Figures p = full_pull(library);
            read_best = std::min(read_best, r.seconds);
            write_best = std::min(write_best, w.seconds);
            durable_best = std::min(durable_best, d.seconds);
            pull_best = std::min(pull_best, p.seconds);
            read_peak = std::max(read_peak, r.peak);
            write_peak = std::max(write_peak, w.peak);
            durable_peak = std::max(durable_peak, d.peak);
            pull_peak = std::max(pull_peak, p.peak);
            round_ratios.push_back(r.seconds / p.seconds);
            limit_ratios.push_back(std::max(r.seconds, d.seconds) / p.seconds);
            std::printf("round %d: read %.2f s, write %.2f s, durable write %.2f s, pull %.2f s (the plan line after "
                        "%.2f s), ratio %.3f, against the limit %.3f\n",
                        round, r.seconds, w.seconds, d.seconds, p.seconds, p.planning, round_ratios.back(),
                        limit_ratios.back());
            std::fflush(stdout);
        }
    }
    const double bytes = static_cast<double>(c.bytes);
    auto mbs = [bytes](double s) { return bytes / s / 1e6; };
    const char* rate = std::getenv("PULL_BENCH_RATE_MBPS");
    std::printf("%s: %llu files, %.1f MiB in %s (served by the Python simulator over a UNIX socket%s)\n", what,
                static_cast<unsigned long long>(c.files), bytes / 1048576.0, c.base.parent_path().c_str(),
                rate ? fmt::format(", file data paced to {} MB/s", rate).c_str() : "");
    std::printf("bare read through the device library: %8.1f MB/s  (%.2f s, peak RSS %.1f MiB)\n", mbs(read_best),
                read_best, read_peak);
    std::printf("bare write to the same destination:    %8.1f MB/s  (%.2f s, peak RSS %.1f MiB)\n", mbs(write_best),
                write_best, write_peak);
    std::printf("durable write (%zu threads):            %8.1f MB/s  (%.2f s, peak RSS %.1f MiB)\n",
                pull::ChunkWriter::kFlushThreads, mbs(durable_best), durable_best, durable_peak);
    std::printf("pull_from_phone to disk:               %8.1f MB/s  (%.2f s, peak RSS %.1f MiB)\n", mbs(pull_best),
                pull_best, pull_peak);
    std::printf("pull against the bare read:\n");
    std::printf("ratio: %.3f\n", read_best / pull_best);
    // One round can meet a pause of the machine the others do not: the middle round shows the usual case.
    std::printf("ratio by round:%s\n", by_round(round_ratios).c_str());
    std::printf("against the limit (slower of bare read and durable write) by round:%s\n", by_round(limit_ratios).c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const std::uint64_t mib = std::getenv("PULL_BENCH_MIB") ? std::strtoull(std::getenv("PULL_BENCH_MIB"), nullptr, 10) : 1024;
    const std::uint64_t smalls =
        std::getenv("PULL_BENCH_SMALL_FILES") ? std::strtoull(std::getenv("PULL_BENCH_SMALL_FILES"), nullptr, 10) : 20000;
    const char* rounds_env = std::getenv("PULL_BENCH_ROUNDS");
    try {
        const int rounds = rounds_env ? std::atoi(rounds_env) : 5;
        if (mib > 0) {
            Container mixed = make_container(mib);
            measure(mixed, "mixed library", rounds);
            fs::remove_all(mixed.base);
        }
        if (smalls > 0) {
            Container small = make_small_container(smalls);
            measure(small, "small-file library", rounds);
            fs::remove_all(small.base);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
