#include "corvenal/ground/clock.hpp"

#include <thread>

namespace corvenal {

UtcTime SystemClock::now_utc() { return UtcTime::from_system(std::chrono::system_clock::now()); }
std::chrono::steady_clock::time_point SystemClock::now_mono() {
  return std::chrono::steady_clock::now();
}
void SystemClock::sleep_for(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

bool Clock::wait_until(std::chrono::steady_clock::time_point until, std::condition_variable& cv,
                       std::unique_lock<std::mutex>& lock, const std::function<bool()>& stopped) {
  // The instant is on this clock's own scale: wait for what is left of it.
  const auto left = until - now_mono();
  if (left <= std::chrono::steady_clock::duration::zero()) return stopped();
  return cv.wait_for(lock, left, stopped);
}

std::shared_ptr<Clock> system_clock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace corvenal
