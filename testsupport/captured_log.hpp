// Captures the records of the core's logging facade for the lifetime of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "log.hpp"

namespace testsupport {

// Attaches a sink to the shared logging facade on construction and detaches it on destruction.
// Each log call in between appends one record, with the logger's name as its target. The query
// methods filter a snapshot of that list in arrival order.
struct LogRecord {
    std::string target;
    spdlog::level::level_enum level;
    std::string message;
};

class CapturedLog {
public:
    CapturedLog() : sink_(std::make_shared<Sink>()) { tessolvane_core::log::sinks()->add_sink(sink_); }
    ~CapturedLog() { tessolvane_core::log::sinks()->remove_sink(sink_); }
    // A copy would share sink_, and whichever object died first would detach it for both.
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<LogRecord> records() const {
        // Pairs with the lock in sink_it_, so the list is copied whole even while other threads
        // log.
        std::lock_guard lock(sink_->records_mutex);
        return sink_->records;
    }
    // The messages written at `target`, in order.
    std::vector<std::string> messages(const std::string& target) const {
        std::vector<std::string> out;
        for (const auto& r : records()) {
            if (r.target == target) out.push_back(r.message);
        }
        return out;
    }

    // The messages written at `target` at the warning level, in order.
    std::vector<std::string> warnings(const std::string& target) const {
        std::vector<std::string> out;
        for (const auto& r : records()) {
            // The level must match exactly, so errors and criticals are left out.
            if (r.target == target && r.level == spdlog::level::warn) out.push_back(r.message);
        }
        return out;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::mutex records_mutex;
        std::vector<LogRecord> records;

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(records_mutex);
            // The message holds views valid only during this call, hence the owned strings;
            // payload is the text without any formatter pattern.
            records.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                               std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace testsupport
