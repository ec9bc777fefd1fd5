// Runs tarsk_exit_probe (see exit_probe.cpp) for a test and collects what it wrote. POSIX only.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
// error go to files in `scratch`.
inline ProbeRun run_probe(const std::vector<std::string>& args, const std::filesystem::path& scratch) {
    const std::string probe = std::string(TARSK_BINARY_DIR) + "/app/tarsk_exit_probe";
    const std::filesystem::path out = scratch / "probe.out", err = scratch / "probe.err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        (void)!std::freopen(out.c_str(), "w", stdout);
        (void)!std::freopen(err.c_str(), "w", stderr);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(probe.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(probe.c_str(), argv.data());
        ::_exit(127);
    }
    ProbeRun run;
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
