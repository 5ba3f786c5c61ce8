// A clock that moves only when told to; sleep_for advances it at once.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "corvenal/ground/clock.hpp"

namespace corvenal::test {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(UtcTime start = UtcTime{1'750'000'000, 0});
  UtcTime now_utc() override;
  std::chrono::steady_clock::time_point now_mono() override;
  void sleep_for(std::chrono::nanoseconds d) override;  // advances, returns at once
  // Unless stopped, advances to `until` as one sleep and returns at once.
  bool wait_until(std::chrono::steady_clock::time_point until, std::condition_variable& cv,
                  std::unique_lock<std::mutex>& lock,
                  const std::function<bool()>& stopped) override;

  void advance(std::chrono::nanoseconds d);
  void set_utc(UtcTime t);
  std::vector<std::chrono::nanoseconds> sleeps() const;  // every sleep asked for

 private:
  mutable std::mutex mu_;
  UtcTime utc_;
  std::chrono::steady_clock::time_point mono_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace corvenal::test
