// An in-memory desktop shell for tests of the application layer: it records the events the
// application emits and the folders it allows, and answers calls through the real dispatcher.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "app_state.hpp"
#include "dispatcher.hpp"
#include "shell_port.hpp"

namespace tarsk_test {

// Stands in for the desktop shell behind an AppHandle: what the application sends through it lands
// in vectors that tests read back as copies, with one mutex guarding these and the two failure
// switches. TestApp pairs such a shell with an application state and builds handles from both.
// call() passes a command to invoke_handler, turns the answer callback into a future and reports
// the outcome.
class MemoryShell : public tarsk_app::ShellPort {
public:
    struct Event {
        std::string name;
        std::string payload;  // JSON text
    };

    void emit(const std::string& event, const std::string& payload_json) override {
        std::lock_guard lock(mutex_);
        // The throw comes before the push, so a failed emit leaves no trace in events().
        if (fail_emits_) throw std::runtime_error("emit failed");
        events_.push_back({event, payload_json});
        cv_.notify_all();
    }

    tessolvane_core::Status<std::string> allow_directory(const std::string& dir) override {
        std::lock_guard lock(mutex_);
        // A set error is returned before the folder is recorded, so allowed() lists only folders
        // that were granted.
        if (scope_error_) return tessolvane_core::err(*scope_error_);
        allowed_.push_back(dir);
        return {};
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Event> events_named(const std::string& name) const {
        std::vector<Event> out;
        // events() locks and returns a copy; holding the lock here as well would deadlock, since
        // the mutex is not recursive.
        for (auto& e : events()) {
            if (e.name == name) out.push_back(e);
        }
        return out;
    }
    // The "log" lines emitted so far, decoded.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        // The payload must be a JSON string: "hi" with its quotes becomes hi, while invalid JSON
        // or another type throws.
        for (auto& e : events_named("log")) out.push_back(nlohmann::json::parse(e.payload).get<std::string>());
        return out;
    }
    void clear_events() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    std::vector<std::string> allowed() const {
        std::lock_guard lock(mutex_);
        return allowed_;
    }
    void set_scope_error(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        scope_error_ = std::move(text);
    }
    void set_fail_emits(bool fail) {
        std::lock_guard lock(mutex_);
        fail_emits_ = fail;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<std::string> allowed_;
    std::optional<std::string> scope_error_;
    bool fail_emits_ = false;
};

struct TestApp {
    std::shared_ptr<tarsk_app::AppState> state = std::make_shared<tarsk_app::AppState>();
    std::shared_ptr<MemoryShell> shell = std::make_shared<MemoryShell>();
    tarsk_app::AppHandle handle() const { return {state, shell}; }
};

// The outcome of one call as the page would see it.
struct CallOutcome {
    bool handled = false;
    bool answered = false;
    tarsk_app::Answer answer;
    nlohmann::json value() const { return nlohmann::json::parse(answer.value_json); }
};

// Calls a command through the dispatcher and waits (up to `timeout`) for its answer.
inline CallOutcome call(const tarsk_app::AppHandle& app, const std::string& name,
                        const nlohmann::json& args = nlohmann::json::object(),
                        std::chrono::seconds timeout = std::chrono::seconds(60)) {
    // The callback shares ownership of the promise and the counter, so an answer that arrives
    // after the timeout, when this function has returned, still finds both alive.
    auto promise = std::make_shared<std::promise<tarsk_app::Answer>>();
    auto future = promise->get_future();
    auto count = std::make_shared<std::atomic<int>>(0);
    CallOutcome out;
    out.handled = tarsk_app::invoke_handler(app, name, args, [promise, count](tarsk_app::Answer a) {
        // fetch_add returns the earlier count: the first answer sees 0 and fulfils the promise, a
        // second sees 1 and throws into the code that answered.
        if (count->fetch_add(1) == 0) promise->set_value(std::move(a));
        else throw std::logic_error("a call was answered twice");
    });
    // Returning here spares the wait for an answer when the dispatcher did not take the command.
    if (!out.handled) return out;
    if (future.wait_for(timeout) == std::future_status::ready) {
        out.answered = true;
        out.answer = future.get();
    }
    return out;
}

}  // namespace tarsk_test
