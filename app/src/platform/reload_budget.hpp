// How often a crashed page may be brought back: at most `limit` reloads
// in any stretch of `span`. A page that keeps crashing is left alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace corvenal::platform {

class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;

  ReloadBudget(size_t limit, Clock::duration span) : limit_(limit), span_(span) {}

  // True (and counted) when a reload at `now` stays within the budget.
  bool take(Clock::time_point now) {
    while (!taken_.empty() && now - taken_.front() >= span_) taken_.pop_front();
    if (taken_.size() >= limit_) return false;
    taken_.push_back(now);
    return true;
  }

 private:
  size_t limit_;
  Clock::duration span_;
  std::deque<Clock::time_point> taken_;
};

}  // namespace corvenal::platform
