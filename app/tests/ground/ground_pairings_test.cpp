// One pairing task at a time, the user's first; and the names a pairing
// task may be started for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ground/pairings.hpp"
#include "support/child_process.hpp"

using namespace corvenal;
using namespace std::chrono_literals;

TEST(Pairings, OneTurnAtATimeAndAWaitingUserGoesFirst) {
  Pairings p;
  std::mutex mu;
  std::vector<std::string> order;
  Pairings::Turn held = p.take_turn(Pairings::Who::Enrolment);
  std::vector<std::thread> threads;
  // Enrolments arrive first, then two users; each waits for the one before
  // it to be queued, so that arrival order is known.
  const std::vector<std::pair<std::string, Pairings::Who>> arrivals = {
      {"enrol-1", Pairings::Who::Enrolment},
      {"enrol-2", Pairings::Who::Enrolment},
      {"user-1", Pairings::Who::User},
      {"user-2", Pairings::Who::User}};
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  for (size_t i = 0; i < arrivals.size(); ++i) {
    threads.emplace_back([&, name = arrivals[i].first, who = arrivals[i].second] {
      Pairings::Turn turn = p.take_turn(who);
      int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard lock(mu);
        order.push_back(name);
      }
      std::this_thread::sleep_for(5ms);
      --inside;
    });
    ASSERT_TRUE(test::wait_until([&] { return p.waiting() == i + 1; }, 10s));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());
  }
  held.release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"user-1", "user-2", "enrol-1", "enrol-2"}));
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(p.waiting(), 0u);
  // A turn that is moved or released twice leaves once.
  Pairings::Turn a = p.take_turn(Pairings::Who::User);
  Pairings::Turn b = std::move(a);
  a.release();
  b.release();
  b.release();
  Pairings::Turn c = p.take_turn(Pairings::Who::Enrolment);
  c.release();
}

TEST(Pairings, OnlyANodeOfBeszelsLastListMayBePaired) {
  Pairings p;
  EXPECT_EQ(p.refusal("alpha"),
            "Beszel's node list has not been read yet: try again after the next poll");
  EXPECT_EQ(p.refusal("a,b"), "Not a node name: a,b");
  p.set_nodes({"alpha", "beta", "down-node"});
  for (const char* node : {"alpha", "beta", "down-node"}) EXPECT_EQ(p.refusal(node), std::nullopt);
  // Host patterns that are no node: the Semaphore machine itself, an
  // inventory group, another case, every host.
  for (const char* other : {"localhost", "webservers", "Alpha", "gamma"})
    EXPECT_EQ(p.refusal(other), "Not a Beszel node: " + std::string(other)) << other;
  for (const char* bad : {"all", "ungrouped", "", "alpha,beta", "web*", "a:b"})
    EXPECT_EQ(p.refusal(bad), "Not a node name: " + std::string(bad)) << bad;
  // The newest list counts.
  p.set_nodes({"gamma"});
  EXPECT_EQ(p.refusal("gamma"), std::nullopt);
  EXPECT_EQ(p.refusal("alpha"), "Not a Beszel node: alpha");
}
