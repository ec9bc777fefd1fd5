#include "task_runner.hpp"

#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

namespace tarsk_app {

namespace {

// The message in double quotes with a string literal's escapes.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += "\"";
    return out;
}

}  // namespace

std::string job_failure_text(std::uint64_t job_id, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return fmt::format("task {} panicked with message {}", job_id, quoted(e.what()));
    } catch (const std::string& s) {
        return fmt::format("task {} panicked with message {}", job_id, quoted(s));
    } catch (const char* s) {
        return fmt::format("task {} panicked with message {}", job_id, quoted(s ? s : ""));
    } catch (...) {
        return fmt::format("task {} panicked", job_id);
    }
}

TaskRunner& TaskRunner::instance() {
    static TaskRunner runner;
    return runner;
}

void TaskRunner::spawn(std::function<void()> task) {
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
