// scan_takes over a library of 10,000 takes (half in Raw/<id>/ under the fixed names, half organized
// in Takes/<folder>/<name>_<kind>.<ext>, ten files each), against a bare walk of the same tree that
// only lists its folders and reads each file's metadata. Warm cache: both run once before timing.
// Prints both times and their ratio (goal: scan_takes within 1.3x of the bare walk), with the
// number of threads the scan lists folders on and the machine's load.
// Then the peak memory of one scan on all its threads, of one scan on a single thread and of the
// bare walk, each in a fresh process, for that library and for a tree of 200,000 empty folders
// below Takes (goal: the threaded scan within 2x of the single-threaded one).
// TARSK_BENCH_LIBRARY=<folder> generates the library there once and keeps it for later runs,
// TARSK_BENCH_TREE=<folder> the tree of folders.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>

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

// A tree of about 200,000 empty folders below Takes: 100 folders of 50 folders of 40 folders.
constexpr int TREE_TOP = 100, TREE_MIDDLE = 50, TREE_LEAVES = 40;

void make_tree(const fs::path& root) {
    for (int a = 0; a < TREE_TOP; ++a)
        for (int b = 0; b < TREE_MIDDLE; ++b) {
            const fs::path middle = root / "Takes" / ("Year " + std::to_string(a)) / ("Month " + std::to_string(b));
            fs::create_directories(middle);
            for (int c = 0; c < TREE_LEAVES; ++c) fs::create_directory(middle / ("Shoot " + std::to_string(c)));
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

// A figure of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), or -1.
long status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    return -1;
}

// The walks whose memory is measured, each alone in a fresh process of this program.
constexpr std::string_view PEAK_MEMORY_FLAG = "--peak-memory";

// In that process: runs the walk `what` ("scan": on the scan's default threads, "serial": on one
// thread, "bare": the bare walk) over `folder` once and prints how far the resident size rose
// above what it was just before (KiB). A walk of a missing folder comes first, so that what any
// walk costs once (its code read in, its threads' memory pools) is not counted.
int measure_in_this_process(std::string_view what, const std::string& folder) {
    const auto walk = [&](const std::string& start) {
        if (what == "bare") {
            benchmark::DoNotOptimize(bare_walk(start));
        } else {
            const std::size_t threads = what == "serial" ? 1 : 0;
            benchmark::DoNotOptimize(tessolvane_core::takes_local::scan_local_takes_timed(start, threads).size());
        }
    };
    walk(folder + "/missing");
    const long before = status_kib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    walk(folder);
    const long peak = status_kib("VmHWM:");
    if (before < 0 || peak < 0) return 1;
    std::printf("%ld\n", peak - before);
    return 0;
}

// The peak of walk `what` over `folder` in MiB, measured in a fresh process, or -1.
double peak_mib(const std::string& self, std::string_view what, const fs::path& folder) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string flag(PEAK_MEMORY_FLAG), walk(what), path = folder.string();
    char* argv[] = {const_cast<char*>(self.c_str()), flag.data(), walk.data(), path.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[64];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        text.empty())
        return -1;
    return static_cast<double>(std::stol(text)) / 1024.0;
}

// One line: the peaks of the threaded scan, the single-threaded scan and the bare walk.
void print_peaks(const char* label, const fs::path& folder) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    const std::string exe(self, static_cast<std::size_t>(n));
    const double threaded = peak_mib(exe, "scan", folder);
    const double serial = peak_mib(exe, "serial", folder);
    const double bare = peak_mib(exe, "bare", folder);
    std::printf("peak memory, %s: scan %.2f MiB (%zu threads), scan on one thread %.2f MiB, bare walk %.2f MiB, "
                "ratio %.2fx (goal <= 2x)\n",
                label, threaded, tessolvane_core::takes_local::default_scan_threads(), serial, bare,
                serial > 0 ? threaded / serial : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && argv[1] == PEAK_MEMORY_FLAG) return measure_in_this_process(argv[2], argv[3]);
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

    std::fflush(stdout);
    print_peaks("10,000 takes", g_library);
    // TARSK_BENCH_TREE likewise names a tree of folders generated earlier.
    const char* given_tree = std::getenv("TARSK_BENCH_TREE");
    const bool keep_tree = given_tree && *given_tree && fs::exists(given_tree);
    const fs::path tree = given_tree && *given_tree
                              ? fs::path(given_tree)
                              : fs::temp_directory_path() / ("tarsk-scan-tree-" + std::to_string(::getpid()));
    if (!keep_tree) {
        std::fprintf(stderr, "generating %d folders in %s ...\n",
                     TREE_TOP * TREE_MIDDLE * (TREE_LEAVES + 1) + TREE_TOP, tree.c_str());
        make_tree(tree);
    }
    bare_walk(tree.string());
    print_peaks("200,000 folders", tree);

    std::error_code ec;
    if (!given_tree || !*given_tree) fs::remove_all(tree, ec);
    if (!given || !*given) fs::remove_all(g_library, ec);
    benchmark::Shutdown();
    return 0;
}
