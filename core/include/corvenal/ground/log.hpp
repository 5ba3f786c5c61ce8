// Named loggers ("corvenal", "corvenal::poller", ...) that share one set of
// sinks, replaceable at start-up (file or standard error) and in tests.
#pragma once

#include <memory>
#include <spdlog/spdlog.h>
#include <string>
#include <vector>

namespace corvenal::log {

// The logger for a target; created on first use, sharing the common sinks.
std::shared_ptr<spdlog::logger> get(const std::string& target);

// Replaces the sinks of every logger (past and future) and sets the level.
void configure(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level);

// Record layout: time (UTC), level, target, message.
inline constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v";

}  // namespace corvenal::log
