// Runs tarsk_exit_probe (see exit_probe.cpp) for a test and collects what it wrote. POSIX only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "temp_tree.hpp"

namespace tarsk_test {

struct ProbeRun {
    int status = -1;
    std::string out, err;
};

// Runs the probe program and waits for it (killing it after two minutes); its standard output and
// error go to files in `scratch`. Started with posix_spawn, so that no code of this process runs in
// the child: the test has other threads (the keyring's D-Bus workers, an endpoint still answering),
// and a child of fork() that allocates (freopen, building argv) waits for ever when one of them held
// an allocator lock at the fork, which the sanitizers' allocator (clang 14) does not guard against.
inline ProbeRun run_probe(const std::vector<std::string>& args, const std::filesystem::path& scratch) {
    const std::string probe = std::string(TARSK_BINARY_DIR) + "/app/tarsk_exit_probe";
    const std::filesystem::path out = scratch / "probe.out", err = scratch / "probe.err";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(probe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ProbeRun run;
    posix_spawn_file_actions_t files;
    if (const int failed = posix_spawn_file_actions_init(&files); failed != 0) {
        run.err = std::string("could not start the probe: ") + std::strerror(failed);
        return run;
    }
    int failed = posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (failed == 0) {
        failed = posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = -1;
    if (failed == 0) failed = posix_spawn(&pid, probe.c_str(), &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (failed != 0) {
        run.err = std::string("could not start the probe: ") + std::strerror(failed);
        return run;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::waitpid(pid, &run.status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &run.status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.out = read_file(out);
    run.err = read_file(err);
    return run;
}

}  // namespace tarsk_test
