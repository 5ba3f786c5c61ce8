/*
 * Holds a UTC time and a monotonic time that sleep_for and advance move by the same amount, while
 * set_utc shifts UTC alone, as when a wall clock is corrected. One mutex guards both times and the
 * list of sleeps.
 */
#include "support/fake_clock.hpp"

namespace corvenal::test {

FakeClock::FakeClock(UtcTime start) : utc_(start), mono_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)) {}

UtcTime FakeClock::now_utc() {
  std::lock_guard lock(mu_);
  return utc_;
}
std::chrono::steady_clock::time_point FakeClock::now_mono() {
  std::lock_guard lock(mu_);
  return mono_;
}
void FakeClock::sleep_for(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  sleeps_.push_back(d);
  mono_ += d;
  // Carries full seconds: 900'000'000 ns plus 200'000'000 ns gives one more second and 100'000'000
  // ns.
  int64_t ns = int64_t(utc_.nanos) + d.count();
  utc_.secs += ns / 1'000'000'000;
  utc_.nanos = uint32_t(ns % 1'000'000'000);
}
bool FakeClock::wait_until(std::chrono::steady_clock::time_point until, std::condition_variable&,
                           std::unique_lock<std::mutex>&, const std::function<bool()>& stopped) {
  if (stopped()) return true;
  // mu_ is not held here: now_mono and sleep_for each lock it, and it is not recursive.
  const auto left = until - now_mono();
  if (left > std::chrono::steady_clock::duration::zero()) sleep_for(left);
  return stopped();
}
void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  mono_ += d;
  int64_t ns = int64_t(utc_.nanos) + d.count();
  utc_.secs += ns / 1'000'000'000;
  utc_.nanos = uint32_t(ns % 1'000'000'000);
}
void FakeClock::set_utc(UtcTime t) {
  std::lock_guard lock(mu_);
  utc_ = t;
}
std::vector<std::chrono::nanoseconds> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace corvenal::test
