/*
 * Starts each command task on a detached thread that nothing joins, and turns an exception kept
 * from a job into the text its caller is answered with.
 */
#include "task_runner.hpp"

#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

namespace tarsk_app {

std::string job_failure_text(std::uint64_t job_id, std::exception_ptr error) {
    try {
        // `error` must not be null; JobRunner::run calls this only after its catch stored one.
        // Rethrowing lets the handlers below pick the text by type.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return fmt::format("task {} panicked with message {}", job_id, tessolvane_core::debug_quoted(e.what()));
    } catch (const std::string& s) {
        return fmt::format("task {} panicked with message {}", job_id, tessolvane_core::debug_quoted(s));
    } catch (const char* s) {
        return fmt::format("task {} panicked with message {}", job_id, tessolvane_core::debug_quoted(s ? s : ""));
    } catch (...) {
        return fmt::format("task {} panicked", job_id);
    }
}

TaskRunner& TaskRunner::instance() {
    static TaskRunner runner;
    return runner;
}

void TaskRunner::spawn(std::function<void()> task) {
    // The closure owns the task, since the thread can outlive this call. An exception leaving it
    // would call std::terminate.
    std::thread([task = std::move(task)] {
        try {
            task();
        } catch (...) {
            // A task answers its own call; nothing escapes past it.
            std::fputs("a command task ended with an exception\n", stderr);
        }
    }).detach();
}

}  // namespace tarsk_app
