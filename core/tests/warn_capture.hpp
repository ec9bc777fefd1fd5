// Captures the records written through the core's logging facade while a test runs.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "log.hpp"

namespace tarsk_test {

struct CapturedRecord {
    std::string target;
    spdlog::level::level_enum level;
    std::string text;
};

class RecordSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<CapturedRecord> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // Texts of the records at `target` and `level`, in order.
    std::vector<std::string> texts(const std::string& target,
                                   spdlog::level::level_enum level = spdlog::level::warn) {
        std::vector<std::string> out;
        for (const auto& r : records()) {
            if (r.target == target && r.level == level) out.push_back(r.text);
        }
        return out;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                            std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

private:
    std::vector<CapturedRecord> records_;
};

// Adds a RecordSink to the facade for the lifetime of the object.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<RecordSink>()) { tessolvane_core::log::sinks()->add_sink(sink_); }
    ~LogCapture() { tessolvane_core::log::sinks()->remove_sink(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    RecordSink& sink() { return *sink_; }
    std::vector<std::string> warnings(const std::string& target) { return sink_->texts(target); }

private:
    std::shared_ptr<RecordSink> sink_;
};

}  // namespace tarsk_test
