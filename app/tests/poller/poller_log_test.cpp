// Service failures in the log: a warning when a service's failure text
// first appears or changes, an info line when it recovers, nothing for a
// cycle that only repeats the last state.
#include <gtest/gtest.h>

#include "poller/poller_lab.hpp"

using namespace corvenal;
using namespace corvenal::test;
using namespace std::chrono_literals;

namespace {

const char* kAuth = R"({"token":"hub-token","record":{}})";
// The node is down here; the per-node test below scripts its own answer with the status "up",
// because there the node's agent server has to be read.
const char* kSystems = R"({"items":[{"id":"s1","name":"alpha","status":"down"}]})";

}  // namespace

// Runs five cycles by hand against scripted replies that change between failure and success, then
// counts exact log lines. The log capture is declared first, so it outlives the lab and the poller
// and also sees what they log while being torn down.
TEST(PollerLog, ServiceFailuresAreLoggedOnChangeOnly) {
  LogCapture logs;
  Lab lab;
  lab.store_secrets();
  // The store holds "sem-token" and the fake tool holds "op-token". Two different values let the
  // last checks search the log for each one separately.
  lab.op_value("semaphore-token", "op-token");
  Config c = lab.config();
  c.forgejo_token_ref = "";
  lab.make_app(c);
  lab.beszel.on("POST", "/api/collections/users/auth-with-password", Reply{200, kAuth});
  lab.beszel.on("GET", "/api/collections/systems/records",
                std::vector<Reply>{{503, ""}, {503, ""}, {500, ""}, {200, kSystems}});
  lab.beszel.on("GET", "/api/collections/system_stats/records", Reply{200, R"({"items":[]})"});
  lab.semaphore.on("GET", "/api/project/1/tasks/last",
                   std::vector<Reply>{{200, "[]"}, {403, ""}, {403, ""}, {200, "[]"}});
  lab.semaphore.on("GET", "/api/project/1/schedules", Reply{200, "[]"});
  PollerOptions o;
  o.history_path = lab.dir / "history.json";
  Poller poller(lab.app, o);
  ASSERT_TRUE(poller.prepare());
  for (int i = 0; i < 5; ++i) {
    poller.run_cycle();
    // Matches the 20 s poll interval of the lab's config; no loop runs here, so time moves only by
    // hand.
    lab.clock->advance(20s);
  }
  // Two 503 replies in a row give one warning. The 500 that follows is a different text, so it
  // gets its own.
  EXPECT_EQ(logs.count("warning corvenal::poller: Beszel failed: unexpected HTTP 503"), 1u)
      << logs.text();
  EXPECT_EQ(logs.count("warning corvenal::poller: Beszel failed: unexpected HTTP 500"), 1u);
  EXPECT_EQ(logs.count("info corvenal::poller: Beszel recovered"), 1u);
  EXPECT_EQ(logs.count("warning corvenal::poller: Semaphore failed: "
                       "Semaphore rejected the token from 1Password"),
            1u);
  EXPECT_EQ(logs.count("info corvenal::poller: Semaphore recovered"), 1u);
  EXPECT_EQ(logs.count("Forgejo"), 0u) << "not configured is no failure";
  // No secret is ever written.
  EXPECT_EQ(logs.count("sem-token"), 0u);
  EXPECT_EQ(logs.count("op-token"), 0u);
}

TEST(PollerLog, AgentServerFailuresAreLoggedPerNode) {
  LogCapture logs;
  Lab lab;
  lab.store_secrets();
  Config c = lab.config();
  c.forgejo_token_ref = "";
  lab.make_app(c);
  lab.beszel.on("POST", "/api/collections/users/auth-with-password", Reply{200, kAuth});
  lab.beszel.on("GET", "/api/collections/systems/records",
                Reply{200, R"({"items":[{"id":"s1","name":"alpha","status":"up"}]})"});
  lab.beszel.on("GET", "/api/collections/system_stats/records", Reply{200, R"({"items":[]})"});
  lab.semaphore.on("GET", "/api/project/1/tasks/last", Reply{200, "[]"});
  lab.semaphore.on("GET", "/api/project/1/schedules", Reply{200, "[]"});
  std::vector<Result<wendra::Shell>> answers;
  answers.push_back(err(std::string("timed out")));
  answers.push_back(err(std::string("timed out")));
  answers.push_back(wendra::Shell{});
  size_t next = 0;
  PollerOptions o;
  o.history_path = lab.dir / "history.json";
  o.node_shell = [&](const AppHandle&, HttpClient&, const std::string&, bool&) {
    // The index stops at the last answer: four cycles read entries 0, 1, 2 and 2, which is failed,
    // failed, answered, answered. That should log one warning and one recovery.
    return answers[std::min(next++, answers.size() - 1)];
  };
  Poller poller(lab.app, o);
  ASSERT_TRUE(poller.prepare());
  for (int i = 0; i < 4; ++i) poller.run_cycle();
  EXPECT_EQ(logs.count("warning corvenal::poller: Wendra on alpha failed: timed out"), 1u)
      << logs.text();
  EXPECT_EQ(logs.count("info corvenal::poller: Wendra on alpha recovered"), 1u);
}
