// Captures every log record, of every target, as "level target: message"
// lines for the life of the object.
#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>

#include "corvenal/ground/log.hpp"

namespace corvenal::test {

class LogCapture {
 public:
  LogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l %n: %v");
    log::configure({sink}, spdlog::level::info);
  }
  ~LogCapture() { log::configure({}, spdlog::level::info); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return out_.str(); }
  // How often a piece of text stands in the log.
  size_t count(const std::string& needle) const {
    const std::string t = text();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream out_;
};

}  // namespace corvenal::test
