// Injected clocks and sleepers, so tests never wait in real time.
#pragma once

#include <chrono>
#include <memory>

#include "corvenal/time.hpp"

namespace corvenal {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime now_utc() = 0;
  virtual std::chrono::steady_clock::time_point now_mono() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

class SystemClock final : public Clock {
 public:
  UtcTime now_utc() override;
  std::chrono::steady_clock::time_point now_mono() override;
  void sleep_for(std::chrono::nanoseconds d) override;
};

// The process-wide real clock.
std::shared_ptr<Clock> system_clock();

}  // namespace corvenal
