// The core's logging facade: one named spdlog logger per module target
// ("tessolvane_core::cloud", ...). All of them write to one shared sink list, which the
// application fills at start-up (a standard-error sink) and tests fill with capturing sinks.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

namespace tessolvane_core::log {

// The logger of a target, made on first use.
std::shared_ptr<spdlog::logger> target(const std::string& name);

// The sinks every target logger writes to.
std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks();

// Applies a level filter in spdlog's "info,target=level" syntax to every target logger,
// present and future.
void set_levels(const std::string& spec);

}  // namespace tessolvane_core::log
