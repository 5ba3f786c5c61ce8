/*
 * Builds a writer-preferring lock and a one-permit wake-up signal, each from a mutex, a condition
 * variable and state checked under that mutex.
 */
#include "ground/sync.hpp"

namespace corvenal {

void FairRwLock::lock_shared() {
  std::unique_lock lock(mu_);
  ++readers_waiting_;
  // A thread that already reads must not come here again: with a writer waiting, each would wait
  // for the other.
  cv_.wait(lock, [&] { return !writer_ && writers_waiting_ == 0; });
  --readers_waiting_;
  ++readers_;
}

uint64_t FairRwLock::waiting() {
  std::lock_guard lock(mu_);
  return readers_waiting_ + writers_waiting_;
}

void FairRwLock::unlock_shared() {
  std::lock_guard lock(mu_);
  if (--readers_ == 0) cv_.notify_all();
}

void FairRwLock::lock() {
  std::unique_lock lock(mu_);
  ++writers_waiting_;
  cv_.wait(lock, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

bool FairRwLock::try_lock() {
  std::lock_guard lock(mu_);
  if (writer_ || readers_ != 0) return false;
  writer_ = true;
  return true;
}

void FairRwLock::unlock() {
  std::lock_guard lock(mu_);
  writer_ = false;
  // Readers and writers wait on the same condition variable, so all are woken to check again.
  cv_.notify_all();
}

void RefreshSignal::notify() {
  std::lock_guard lock(mu_);
  permit_ = true;
  cv_.notify_all();
}

bool RefreshSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  bool woke = cv_.wait_until(lock, deadline, [&] { return permit_ || closed_; });
  // Three notifies before a wait leave one permit, which this wait uses up.
  if (permit_) {
    permit_ = false;
    return true;
  }
  // Without a permit, true means the signal was closed and false that the deadline passed.
  return woke;
}

void RefreshSignal::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool RefreshSignal::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace corvenal
