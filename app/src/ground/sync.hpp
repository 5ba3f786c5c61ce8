// update_gate and refresh_signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace corvenal {

// A reader-writer lock in which a waiting writer holds back later readers
// (glibc's std::shared_mutex does not promise that). Unlike shared_mutex it
// may be released on another thread than the one that took it.
class FairRwLock {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();
  // Takes the write side only if it is free at once.
  bool try_lock();
  // Threads blocked in lock or lock_shared right now.
  uint64_t waiting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t readers_ = 0;
  uint64_t readers_waiting_ = 0;
  uint64_t writers_waiting_ = 0;
  bool writer_ = false;
};

// RAII guards; never take the gate twice on one call path.
class ReadGuard {
 public:
  explicit ReadGuard(FairRwLock& l) : l_(&l) { l_->lock_shared(); }
  ~ReadGuard() { release(); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  void release() {
    if (l_) l_->unlock_shared();
    l_ = nullptr;
  }

 private:
  FairRwLock* l_;
};

class WriteGuard {
 public:
  explicit WriteGuard(FairRwLock& l) : l_(&l) { l_->lock(); }
  ~WriteGuard() { release(); }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  void release() {
    if (l_) l_->unlock();
    l_ = nullptr;
  }

 private:
  FairRwLock* l_;
};

// One stored permit: any number of notifies while nobody waits end the next
// wait once; a notify during a wait ends that wait.
class RefreshSignal {
 public:
  void notify();
  // Waits until notified or the deadline passes; true when notified.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  // Ends every current and future wait (program shutdown).
  void close();
  bool closed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
  bool closed_ = false;
};

}  // namespace corvenal
