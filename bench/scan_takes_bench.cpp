// scan_takes over a library of 10,000 takes (half in Raw/<id>/ under the fixed names, half organized
// in Takes/<folder>/<name>_<kind>.<ext>, ten files each), against a bare walk of the same tree that
// only lists its folders and reads each file's metadata. Warm cache: both run once before timing.
// Prints both times and their ratio (goal: scan_takes within 1.3x of the bare walk), with the
// number of threads the scan lists folders on and the machine's load.
// TARSK_BENCH_LIBRARY=<folder> generates the library there once and keeps it for later runs.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "commands_library.hpp"
#include "takes_local.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int TAKES = 10000;
fs::path g_library;

std::string take_id(int n) {
    static const char ALPHABET[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::mt19937 rng(static_cast<unsigned>(n) * 2654435761u + 17);
    std::string id = "tk";
    for (int i = 0; i < 22; ++i) id.push_back(ALPHABET[rng() % 62]);
    return id;
}

void touch(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd >= 0) ::close(fd);
}

void make_library(const fs::path& root) {
    using tessolvane_core::takes_local::RAW_ARTIFACT_FILES;
    for (int n = 0; n < TAKES; ++n) {
        const std::string id = take_id(n);
        if (n % 2 == 0) {
            const fs::path dir = root / "Raw" / id;
            fs::create_directories(dir);
            for (const auto& row : RAW_ARTIFACT_FILES) touch(dir / row.file_name);
        } else {
            const std::string name = "Take " + std::to_string(n) + "_" + id;
            const fs::path dir = root / "Takes" / ("Session " + std::to_string(n / 50)) / name;
            fs::create_directories(dir);
            for (const auto& row : RAW_ARTIFACT_FILES) {
                const std::string ext = fs::path(std::string(row.file_name)).extension().string();
                touch(dir / (name + "_" + std::string(row.kind) + ext));
            }
        }
    }
}

// Lists every folder below `dir` and reads the metadata (following links) of every other entry.
std::size_t bare_walk(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    std::size_t files = 0;
    while (const dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        std::string path = dir + "/" + name;
        if (e->d_type == DT_DIR) {
            files += bare_walk(path);
            continue;
        }
        struct statx sx {};
        if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
            if (S_ISDIR(sx.stx_mode)) files += bare_walk(path);
            else ++files;
        }
    }
    ::closedir(d);
    return files;
}

void BM_BareWalk(benchmark::State& state) {
    std::size_t files = 0;
    for (auto _ : state) {
        files = bare_walk(g_library.string());
        benchmark::DoNotOptimize(files);
    }
    state.counters["files"] = static_cast<double>(files);
}

void BM_ScanTakes(benchmark::State& state) {
    const tarsk_app::AppHandle app{};
    const std::vector<std::string> args{g_library.string()};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto answer = tarsk_app::scan_takes_command(app, args);
        bytes = answer.value_json.size();
        benchmark::DoNotOptimize(answer);
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
}

// The machine is shared: each benchmark runs in several repetitions, interleaved at random with
// the other's, and the ratio uses the fastest repetition of each (the one least disturbed).
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(8)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ScanTakes)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(8)->ComputeStatistics("min", fastest);

// Keeps each benchmark's real time per iteration for the ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min")
                ms_[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char aggregates[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, {interleave, aggregates});  // flags given later win
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    // TARSK_BENCH_LIBRARY names a library generated earlier (kept for profiling); else a fresh one
    // is generated into a temporary folder and removed at the end.
    const char* given = std::getenv("TARSK_BENCH_LIBRARY");
    const bool keep = given && *given && fs::exists(given);
    g_library = given && *given ? fs::path(given)
                                : fs::temp_directory_path() / ("tarsk-scan-bench-" + std::to_string(::getpid()));
    if (!keep) {
        fs::create_directories(g_library);
        std::fprintf(stderr, "generating %d takes in %s ...\n", TAKES, g_library.c_str());
        make_library(g_library);
    }

    // TARSK_BENCH_DUMP=<file> only writes the scan's answer there (to compare the answers of two
    // builds on one library, which may hold link cycles the bare walk would not end in).
    if (const char* dump = std::getenv("TARSK_BENCH_DUMP"); dump && *dump) {
        const auto answer = tarsk_app::scan_takes_command(tarsk_app::AppHandle{}, {g_library.string()});
        std::FILE* f = std::fopen(dump, "wb");
        if (!f) return 1;
        std::fwrite(answer.value_json.data(), 1, answer.value_json.size(), f);
        std::fclose(f);
        return 0;
    }

    // Warm the caches, and check that the scan sees every take.
    const std::size_t files = bare_walk(g_library.string());
    const auto infos = tarsk_app::scan_take_infos(g_library.string());
    std::fprintf(stderr, "files: %zu, takes: %zu\n", files, infos.size());

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double bare = reporter.ms_["BM_BareWalk"];
    const double scan = reporter.ms_["BM_ScanTakes"];
    double load[1] = {-1};
    ::getloadavg(load, 1);
    const auto threads = tessolvane_core::takes_local::default_scan_threads();
    if (bare > 0 && scan > 0)
        std::printf("fastest repetitions: scan_takes %.1f ms (%zu threads), bare walk %.1f ms, load %.1f, "
                    "ratio %.2fx (goal <= 1.3x)\n",
                    scan, threads, bare, load[0], scan / bare);

    std::error_code ec;
    if (!given || !*given) fs::remove_all(g_library, ec);
    benchmark::Shutdown();
    return 0;
}
