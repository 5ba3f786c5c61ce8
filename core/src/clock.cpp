/*
 * Reads wall time and steady time from the standard library, sleeps the calling thread, and hands
 * out one shared clock, built on first use.
 */
#include "corvenal/clock.hpp"

#include <thread>

namespace corvenal {

UtcTime SystemClock::now_utc() { return UtcTime::from_system(std::chrono::system_clock::now()); }
std::chrono::steady_clock::time_point SystemClock::now_mono() {
  return std::chrono::steady_clock::now();
}
void SystemClock::sleep_for(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

std::shared_ptr<Clock> system_clock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace corvenal
