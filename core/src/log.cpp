/*
 * Keeps the named loggers in spdlog's global registry, with one mutex covering both their creation
 * and level changes.
 */
#include "log.hpp"

#include <mutex>

#include <spdlog/cfg/helpers.h>
#include <spdlog/spdlog.h>

namespace tessolvane_core::log {

namespace {
std::mutex g_mutex;
}

std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks() {
    static auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sink;
}

std::shared_ptr<spdlog::logger> target(const std::string& name) {
    // Held across lookup and registration: two first calls for one name could otherwise both miss,
    // and registering the duplicate throws.
    std::lock_guard lock(g_mutex);
    if (auto existing = spdlog::get(name)) return existing;
    // Holds the shared sink itself, so sinks added to it later reach this logger too.
    auto logger = std::make_shared<spdlog::logger>(name, sinks());
    // register_logger applies the levels configured so far to the new logger.
    spdlog::initialize_logger(logger);
    return logger;
}

void set_levels(const std::string& spec) {
    std::lock_guard lock(g_mutex);
    spdlog::cfg::helpers::load_levels(spec);
}

}  // namespace tessolvane_core::log
