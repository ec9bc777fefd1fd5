// Requests on one kept-alive connection to the backend emulator against the same requests made
// each on a connection of its own (the baseline, measured in the same run): the time per request
// of each and their ratio (goal: at most 1, a follow-on request costing no more than a fresh
// connection; with Nagle's algorithm meeting the client's delayed ACK it was about 40 ms).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "devbackend_fixture.hpp"

namespace {

int g_port = 0;
double g_kept_alive_ms = 0, g_fresh_ms = 0;  // per request, best run

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One GET /health and its whole answer ("ok", two bytes of body).
bool ask(int fd) {
    static const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    std::string answer;
    char chunk[4096];
    for (;;) {
        const size_t head_end = answer.find("\r\n\r\n");
        if (head_end != std::string::npos && answer.size() >= head_end + 4 + 2) return answer.rfind("HTTP/1.1 200", 0) == 0;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        answer.append(chunk, static_cast<size_t>(n));
    }
}

template <class Body>
void timed(benchmark::State& state, double& best_ms, Body body) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        constexpr int kRequests = 50;
        for (int i = 0; i < kRequests; ++i) {
            if (!body()) {
                state.SkipWithError("a request failed");
                return;
            }
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kRequests;
        best_ms = best_ms == 0 ? ms : std::min(best_ms, ms);
    }
}

void BM_KeptAlive(benchmark::State& state) {
    const int fd = connect_to(g_port);
    if (fd < 0 || !ask(fd)) {  // the first request on the connection is not counted
        state.SkipWithError("cannot reach the emulator");
        return;
    }
    timed(state, g_kept_alive_ms, [&] { return ask(fd); });
    ::close(fd);
}

void BM_ConnectionEach(benchmark::State& state) {
    timed(state, g_fresh_ms, [] {
        const int fd = connect_to(g_port);
        const bool ok = fd >= 0 && ask(fd);
        if (fd >= 0) ::close(fd);
        return ok;
    });
}

}  // namespace

int main(int argc, char** argv) {
    tarsk_test::DevBackend backend{tarsk_test::DevBackendOptions::with_args({"--quiet"})};
    g_port = backend.port();

    // Each side runs three times (50 requests each) and its best run counts.
    benchmark::RegisterBenchmark("kept-alive connection", BM_KeptAlive)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("a connection each", BM_ConnectionEach)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nGET /health from the backend emulator\n");
    std::printf("  on one kept-alive connection : %8.3f ms per request (best of 3 x 50)\n", g_kept_alive_ms);
    std::printf("  on a connection each         : %8.3f ms per request (best of 3 x 50)\n", g_fresh_ms);
    std::printf("  ratio                        : %8.3f (goal <= 1)\n", g_fresh_ms > 0 ? g_kept_alive_ms / g_fresh_ms : 0.0);
    return 0;
}
