// Injected clocks and sleepers, so tests never wait in real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "corvenal/ground/time.hpp"

namespace corvenal {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime now_utc() = 0;
  virtual std::chrono::steady_clock::time_point now_mono() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
  // Waits on `cv`, whose mutex `lock` holds, until `stopped()` holds or the
  // monotonic instant `until` comes, without waking in between; true when
  // stopped() holds. It may return early: callers look at the time again.
  virtual bool wait_until(std::chrono::steady_clock::time_point until, std::condition_variable& cv,
                          std::unique_lock<std::mutex>& lock, const std::function<bool()>& stopped);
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
