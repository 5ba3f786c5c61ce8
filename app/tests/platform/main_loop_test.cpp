// The hand-off to the main loop: work from other threads runs on the main
// thread's loop only, and once the loop has ended it runs nowhere.
#include "platform/main_loop.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace corvenal {
namespace {

struct Ran {
  std::atomic<int> times{0};
  std::atomic<int> elsewhere{0};  // times on a thread other than the main one
};

void send_from_another_thread(Ran& ran) {
  const auto main = std::this_thread::get_id();
  std::thread([&ran, main] {
    platform::run_on_main([&ran, main] {
      ++ran.times;
      if (std::this_thread::get_id() != main) ++ran.elsewhere;
    });
  }).join();
}

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// Runs a main loop as the program does; `start` arranges its end (a minute
// at most).
void run_loop_until_quit(const std::function<void(GMainLoop*)>& start) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const guint limit = g_timeout_add_seconds(60, quit_loop, loop);
  platform::run_main_loop([&] {
    start(loop);
    g_main_loop_run(loop);
    return 0;
  });
  g_source_remove(limit);
  g_main_loop_unref(loop);
}

// Iterates the default context until nothing is pending, as a later loop
// or a stray iteration would.
void drain() {
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

TEST(MainLoop, WorkFromAnotherThreadRunsOnTheLoop) {
  const auto main = std::this_thread::get_id();
  std::atomic<bool> ran_on_main{false};
  std::thread sender;
  run_loop_until_quit([&](GMainLoop* loop) {
    sender = std::thread([&, loop] {
      platform::run_on_main([&, loop] {
        ran_on_main = std::this_thread::get_id() == main;
        g_main_loop_quit(loop);
      });
    });
  });
  sender.join();
  EXPECT_TRUE(ran_on_main);
}

TEST(MainLoop, CalledOnTheMainThreadItRunsAtOnce) {
  int ran = 0;
  platform::run_main_loop([&] {
    platform::run_on_main([&] { ++ran; });
    EXPECT_EQ(ran, 1);
    return 0;
  });
  EXPECT_EQ(ran, 1);
}

// Nothing iterates the context between the loop's end and the process's:
// the work must not run on the sending thread instead, nor later.
TEST(MainLoop, AfterTheLoopHasEndedWorkRunsNowhere) {
  run_loop_until_quit([](GMainLoop* loop) { g_idle_add(quit_loop, loop); });
  Ran ran;
  send_from_another_thread(ran);
  EXPECT_EQ(ran.elsewhere, 0) << "ran on the sending thread";
  drain();
  EXPECT_EQ(ran.times, 0);
  // Nor on the main thread itself.
  platform::run_on_main([&] { ++ran.times; });
  EXPECT_EQ(ran.times, 0);
}

// Sent while the loop ran, not reached before it ended: dropped too.
TEST(MainLoop, WorkTheLoopDidNotReachIsDropped) {
  Ran ran;
  platform::run_main_loop([&] {
    send_from_another_thread(ran);
    return 0;
  });
  drain();
  EXPECT_EQ(ran.times, 0);
  EXPECT_EQ(ran.elsewhere, 0);
}

// A later loop runs what is sent to it.
TEST(MainLoop, ALaterLoopTakesWorkAgain) {
  run_loop_until_quit([](GMainLoop* loop) { g_idle_add(quit_loop, loop); });
  Ran ran;
  run_loop_until_quit([&](GMainLoop* loop) {
    send_from_another_thread(ran);
    g_idle_add(quit_loop, loop);
  });
  EXPECT_EQ(ran.times, 1);
  EXPECT_EQ(ran.elsewhere, 0);
}

}  // namespace
}  // namespace corvenal
