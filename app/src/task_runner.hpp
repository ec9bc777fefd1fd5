// The small task runtime of the long-running commands: each call gets a task on its own worker
// thread, and each task hands its one blocking job to a thread of its own. Jobs are numbered.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common.hpp"

namespace tarsk_app {

// What an escaped exception says, in the frame's failure text.
std::string job_failure_text(std::uint64_t job_id, std::exception_ptr error);

class TaskRunner {
public:
    // The process-wide runtime, created on first use.
    static TaskRunner& instance();

    // Runs `task` on a new worker thread. The runner keeps no handle to it.
    void spawn(std::function<void()> task);

    // Stops starting jobs: a job asked for afterwards is answered as cancelled.
    void shutdown() { shut_down_.store(true); }
    bool is_shut_down() const { return shut_down_.load(); }

    std::uint64_t next_job_id() { return ++last_job_id_; }

private:
    std::atomic<bool> shut_down_{false};
    std::atomic<std::uint64_t> last_job_id_{0};
};

// Handed to a long-running command's task: starts its one blocking job and waits for it.
class JobRunner {
public:
    explicit JobRunner(TaskRunner& runner) : runner_(runner) {}

    // Runs `job` on its own blocking thread and waits without a time limit. Returns its value, or
    // "task {} panicked with message {}" / "task {} panicked" when it threw, or
    // "task {} was cancelled" when the runtime shut down before it ran.
    template <class T>
    tessolvane_core::Result<T, std::string> run(std::function<T()> job) {
        const std::uint64_t id = runner_.next_job_id();
        if (runner_.is_shut_down()) {
            return tessolvane_core::err("task " + std::to_string(id) + " was cancelled");
        }
        std::optional<T> value;
        std::exception_ptr error;
        std::thread worker([&] {
            try {
                value.emplace(job());
            } catch (...) {
                error = std::current_exception();
            }
        });
        worker.join();
        if (error) return tessolvane_core::err(job_failure_text(id, error));
        return std::move(*value);
    }

private:
    TaskRunner& runner_;
};

}  // namespace tarsk_app
