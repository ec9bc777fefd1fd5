// put_file against curl's command-line tool: both upload the same generated file (1 GiB unless
// TARSK_BENCH_PUT_MIB says otherwise) to the same local server, which discards the body.
// Prints the throughput of each, their ratio (goal: at least 0.9) and this process's peak
// resident memory after a small and after the large upload (goal: flat).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "cloud.hpp"

// Times two uploads of one generated file into an HTTP server that runs on a thread of the same
// process. main fills the Fixture, starts the server and points `g` at the Fixture, through which
// both benchmark functions find the file, the URL and the server's byte count. Each run zeroes
// that count, uploads, and is accepted only if the count equals the file's size. The best rates
// outlive the benchmark functions in globals, from which main prints the ratio once all runs are
// over.
extern char** environ;

namespace fs = std::filesystem;
using namespace tessolvane_core;

namespace {

struct Fixture {
    fs::path dir;
    fs::path big;
    fs::path small;
    std::uint64_t big_size = 0;
    httplib::Server server;
    int port = 0;
    std::thread thread;
    // Atomic because the server's threads add to it while the benchmark thread resets and compares
    // it.
    std::atomic<std::uint64_t> received{0};

    // Valid only once main has stored the bound port. The server matches its route on the path
    // alone, so the query does not affect which handler runs.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/bucket/object?X-Amz-Signature=x"; }
};

Fixture* g = nullptr;
// Globals because each repetition calls its benchmark function afresh; 0 means no run succeeded.
double g_put_best = 0, g_curl_best = 0;  // bytes per second

// Repeats one 1 MiB pseudo-random block until `size` is reached, cutting the last write short if
// needed. The fixed seed gives the same bytes on every run.
void write_file(const fs::path& p, std::uint64_t size) {
    std::ofstream out(p, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < chunk.size(); i += 8) {
        const auto v = rng();
        std::memcpy(chunk.data() + i, &v, 8);
    }
    for (std::uint64_t done = 0; done < size; done += chunk.size()) {
        out.write(chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), size - done)));
    }
}

// A high-water mark that never falls, so readings only make sense from the smaller upload to the
// larger. It includes the server, which shares the process, but not the curl child.
long peak_rss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Makes a new client for each call, so its set-up is part of the measured time, as process start
// is for curl.
bool put_once(const fs::path& file, std::uint64_t size) {
    auto client = cloud::HttpClient::create();
    auto progress = std::make_shared<const std::function<void(std::uint64_t, std::uint64_t)>>(
        [](std::uint64_t, std::uint64_t) {});
    auto r = cloud::put_file(client.value(), g->url(), file, "video/mp4", 0, size, progress, CancelFlag{});
    return r.ok();
}

void BM_PutFile(benchmark::State& state) {
    for (auto _ : state) {
        g->received = 0;
        const auto start = std::chrono::steady_clock::now();
        if (!put_once(g->big, g->big_size) || g->received != g->big_size) {
            state.SkipWithError("put_file failed");
            return;
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        g_put_best = std::max(g_put_best, static_cast<double>(g->big_size) / secs);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g->big_size));
}

void BM_CurlCli(benchmark::State& state) {
    const std::string file = g->big.string();
    const std::string url = g->url();
    for (auto _ : state) {
        g->received = 0;
        // The array holds pointers into `file` and `url`, so both strings must outlive the spawn;
        // the null entry ends the list.
        std::vector<const char*> argv = {"curl", "-sS", "-o", "/dev/null", "-T", file.c_str(), "-H",
                                         "Content-Type: video/mp4", url.c_str(), nullptr};
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) {
            state.SkipWithError("cannot start curl");
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Without `--fail`, curl exits with 0 even on an HTTP error status, so the byte count is
        // checked as well.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || g->received != g->big_size) {
            state.SkipWithError("curl failed");
            return;
        }
        g_curl_best = std::max(g_curl_best, static_cast<double>(g->big_size) / secs);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g->big_size));
}

}  // namespace

int main(int argc, char** argv) {
    const char* mib_env = std::getenv("TARSK_BENCH_PUT_MIB");
    const std::uint64_t mib = mib_env ? std::strtoull(mib_env, nullptr, 10) : 1024;

    Fixture fx;
    g = &fx;
    fx.dir = fs::temp_directory_path() / ("put_file_bench_" + std::to_string(::getpid()));
    fs::create_directories(fx.dir);
    fx.big = fx.dir / "big.bin";
    fx.small = fx.dir / "small.bin";
    fx.big_size = mib << 20;
    write_file(fx.big, fx.big_size);
    write_file(fx.small, 16 << 20);

    fx.server.Put("/bucket/object", [&](const httplib::Request&, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
        reader([&](const char*, std::size_t n) {
            fx.received += n;
            return true;
        });
        res.status = 200;
    });
    // Binding before the thread starts means the port is known, and url() usable, before any
    // upload.
    fx.port = fx.server.bind_to_any_port("127.0.0.1");
    fx.thread = std::thread([&] { fx.server.listen_after_bind(); });
    while (!fx.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const long rss_start = peak_rss_kib();
    put_once(fx.small, 16 << 20);
    const long rss_small = peak_rss_kib();

    // Each side runs three times and its best run counts.
    benchmark::RegisterBenchmark("put_file", BM_PutFile)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("curl -T", BM_CurlCli)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const long rss_big = peak_rss_kib();

    // The thread stays in listen_after_bind until stop(), so join() would wait forever if it came
    // first.
    fx.server.stop();
    fx.thread.join();
    fs::remove_all(fx.dir);

    // Converts bytes per second: 1 GiB in 0.5 s is stored as 2,147,483,648 and printed as 2048.0.
    const double mibs = 1024.0 * 1024.0;
    std::printf("\nput_file of %llu MiB to a local server\n", static_cast<unsigned long long>(mib));
    std::printf("  put_file       : %8.1f MiB/s (best of 3)\n", g_put_best / mibs);
    std::printf("  curl -T (CLI)  : %8.1f MiB/s (best of 3)\n", g_curl_best / mibs);
    // Prints 0 instead of dividing by zero when no curl run succeeded, for example when a
    // benchmark filter leaves it out.
    std::printf("  ratio          : %8.3f (goal >= 0.9)\n", g_curl_best > 0 ? g_put_best / g_curl_best : 0.0);
    std::printf("  peak RSS       : %ld KiB at start, %ld KiB after a 16 MiB upload, %ld KiB after %llu MiB uploads\n",
                rss_start, rss_small, rss_big, static_cast<unsigned long long>(mib));
    return 0;
}
