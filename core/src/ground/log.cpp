/*
 * Hands out named loggers that all write through one shared distributing sink, kept with the
 * logger table and current level in a single registry. Because loggers hold that sink and not its
 * targets, configure() can redirect the ones already handed out. Until it is called, output goes
 * to stderr at info level.
 */
#include "corvenal/ground/log.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <map>
#include <mutex>

namespace corvenal::log {
namespace {

struct Registry {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks;
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  spdlog::level::level_enum level = spdlog::level::info;

  Registry() {
    sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        kPattern, spdlog::pattern_time_type::utc));
    sinks->add_sink(err);
  }
};

Registry& registry() {
  // Built on first use, and the language makes that initialization thread-safe.
  static Registry r;
  return r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  auto& r = registry();
  // Held across lookup and insertion, so two threads asking for the same target get the same
  // logger.
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(target, r.sinks);
  logger->set_level(r.level);
  // Each message that is logged is flushed at once.
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(target, logger);
  return logger;
}

void configure(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Replaces the whole set, including the default stderr sink.
  r.sinks->set_sinks(std::move(sinks));
  r.level = level;
  for (auto& [_, l] : r.loggers) l->set_level(level);
}

}  // namespace corvenal::log
