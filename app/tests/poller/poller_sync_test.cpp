// The update gate and the refresh signal as the poll loop relies on them,
// and the loop's wait between cycles.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ground/sync.hpp"
#include "poller/poller.hpp"

using namespace corvenal;
using namespace std::chrono_literals;

namespace {

// Polls a flag for a bounded time; tests never wait long in real time.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

}  // namespace

TEST(PollerGate, QueuedWriterHoldsBackALaterReader) {
  FairRwLock gate;
  ReadGuard first(gate);  // a poll cycle in progress

  std::atomic<bool> writer_in{false}, reader_in{false};
  std::thread writer([&] {
    WriteGuard w(gate);
    writer_in = true;
    EXPECT_FALSE(reader_in.load());  // the later reader waits for the writer
  });
  // The writer is queued once it waits (it cannot get in while `first` is held).
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  ASSERT_FALSE(writer_in.load());
  std::thread reader([&] {
    ReadGuard r(gate);
    reader_in = true;
  });
  // Both wait: the reader did not slip in beside the first reader.
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 2; }))
      << "a reader got in ahead of a waiting writer";
  EXPECT_FALSE(reader_in.load());
  EXPECT_FALSE(writer_in.load());

  first.release();
  writer.join();
  reader.join();
  EXPECT_TRUE(writer_in.load());
  EXPECT_TRUE(reader_in.load());
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(PollerGate, ReadersShareWhileNoWriterWaits) {
  FairRwLock gate;
  ReadGuard a(gate);
  std::atomic<bool> in{false};
  std::thread t([&] {
    ReadGuard b(gate);
    in = true;
  });
  EXPECT_TRUE(eventually([&] { return in.load(); }));
  t.join();
  EXPECT_FALSE(gate.try_lock());
  a.release();
  EXPECT_TRUE(gate.try_lock());
  gate.unlock();
}

TEST(PollerGate, ReleasedOnAnotherThread) {
  FairRwLock gate;
  gate.lock_shared();
  std::thread([&] { gate.unlock_shared(); }).join();
  EXPECT_TRUE(gate.try_lock());
  gate.unlock();
}

TEST(PollerSignal, TwoNotifiesBeforeTheWaitGiveOneWake) {
  RefreshSignal s;
  s.notify();
  s.notify();
  // The stored permit ends the wait long before its deadline, whatever the load.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.wait_until(t0 + 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  // The second notify was absorbed: the next wait runs to its deadline.
  EXPECT_FALSE(s.wait_until(std::chrono::steady_clock::now() + 30ms));
}

TEST(PollerSignal, NotifyDuringAWaitEndsIt) {
  RefreshSignal s;
  auto woke = std::async(std::launch::async,
                         [&] { return s.wait_until(std::chrono::steady_clock::now() + 60s); });
  std::this_thread::sleep_for(20ms);
  s.notify();
  ASSERT_EQ(woke.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(woke.get());
  // Nothing stored afterwards.
  EXPECT_FALSE(s.wait_until(std::chrono::steady_clock::now() + 10ms));
}

TEST(PollerSignal, DeadlineAtTheEndOfTimeDoesNotOverflow) {
  // A huge poll_seconds saturates instead of wrapping into the past.
  auto now = std::chrono::steady_clock::now();
  auto deadline = saturating_add(now, poll_interval_secs(UINT64_MAX));
  EXPECT_EQ(deadline, std::chrono::steady_clock::time_point::max());
  RefreshSignal s;
  auto woke = std::async(std::launch::async, [&] { return s.wait_until(deadline); });
  EXPECT_EQ(woke.wait_for(50ms), std::future_status::timeout) << "the wait ended at once";
  s.notify();
  ASSERT_EQ(woke.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(woke.get());
}

TEST(PollerSignal, IntervalIsAtLeastFiveSeconds) {
  for (auto [in, want] : std::vector<std::pair<uint64_t, uint64_t>>{
           {0, 5}, {1, 5}, {5, 5}, {6, 6}, {20, 20}, {UINT64_MAX, UINT64_MAX}}) {
    EXPECT_EQ(poll_interval_secs(in), want) << in;
  }
}
