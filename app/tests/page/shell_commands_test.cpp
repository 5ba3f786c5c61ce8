/*
 * Runs the page's commands through the real command handler, with the outside parts replaced by
 * recording functions. Quick commands reply during the call, while pairing runs as a spawned task.
 * Before its flow starts, that task needs a valid node name, a place on Beszel's last list, the
 * update gate, the pairing turn, a token and an HTTP client. The tests block or fail these one at
 * a time and check three things: the reply text, whether the flow ran and whether the poller was
 * woken.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "corvenal/agents/pairing.hpp"
#include "page/commands.hpp"
#include "support/child_process.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"

using namespace corvenal;
using namespace std::chrono_literals;

namespace {

// A command environment whose outside parts are recorded.
struct Fixture {
  // Without the list, pairing has to wait for Beszel's first answer, which is what the start-up
  // test needs.
  explicit Fixture(bool node_list = true) {
    if (node_list) state->pairings.set_nodes({"alpha", "beta"});
  }
  // Shared by all calls of one fixture, so a wake-up, a held gate or a node list set by a test is
  // seen by the next call.
  std::shared_ptr<State> state = std::make_shared<State>(Config::defaults());
  std::chrono::milliseconds first_node_list = 2min;
  std::vector<std::string> opened;
  int clears = 0, checks = 0, flows = 0;
  std::string token_error;   // a failing secret lookup when set
  std::string client_error;  // a failing HTTP client build when set
  std::function<Result<std::string>(const std::string&)> flow = [](const std::string& node) {
    return Result<std::string>("{\"node\":\"" + node + "\"}");
  };
  std::vector<std::thread> tasks;

  // Built anew for each call, so a test may change the wait time between calls. The functions
  // capture this fixture, which must therefore outlive the tasks they run in; both helpers below
  // hand over or join the threads for that reason.
  CommandEnv env() {
    CommandEnv e;
    e.app.state = state;
    e.open_service = [this](const std::string& s) -> Status<> {
      if (s != "beszel" && s != "semaphore" && s != "runners") return err("unknown service " + s);
      opened.push_back(s);
      return ok_unit();
    };
    e.update_status_json = [] { return std::string("{\"phase\":\"idle\"}"); };
    e.check_for_updates = [this] { ++checks; };
    // The text depends only on whether a snapshot exists, which is enough to tell the null case
    // apart.
    e.snapshot_json = [](const State& s) {
      return s.last_snapshot() ? std::string("{\"snap\":1}") : std::string("null");
    };
    e.clear_secret_failure = [this] { ++clears; };
    e.semaphore_token = [this](const Config&) -> Result<std::string> {
      if (!token_error.empty()) return err(token_error);
      return std::string("tok");
    };
    e.http_client = [this]() -> Result<HttpClientPtr> {
      if (!client_error.empty()) return err(client_error);
      return http_client();
    };
    e.pair_flow = [this](const Config&, const HttpClientPtr& client, const std::string& token,
                         const std::string& node) {
      ++flows;
      // Proves that the client and token obtained in the earlier steps are the ones handed to the
      // flow.
      EXPECT_TRUE(client);
      EXPECT_EQ(token, "tok");
      return flow(node);
    };
    // The thread is kept rather than detached, so that a test can wait for its end.
    e.spawn = [this](std::function<void()> f) { tasks.emplace_back(std::move(f)); };
    e.first_node_list = first_node_list;
    return e;
  }

  // Runs one call to its reply (waiting for a spawned task).
  std::optional<CommandReply> call(const std::string& name,
                                   json::Value args = json::Value::object()) {
    // A promise can't be copied but a std::function must be copyable, so the callback holds it
    // through a shared pointer.
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto fut = promise->get_future();
    bool handled = command_handler(env(), name, args,
                                   [promise](CommandReply r) { promise->set_value(std::move(r)); });
    // An unhandled name gets no reply, so waiting on the future would never end.
    if (!handled) return std::nullopt;
    // Joining first means the task has also finished what it does after replying, such as waking
    // the poller and releasing the gate, before the test looks at the state.
    for (auto& t : tasks) t.join();
    tasks.clear();
    EXPECT_EQ(fut.wait_for(30s), std::future_status::ready);
    return fut.get();
  }

  // Starts one call whose task runs on `task` (the caller joins it).
  std::future<CommandReply> start(const std::string& name, json::Value args, std::thread& task) {
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto fut = promise->get_future();
    EXPECT_TRUE(command_handler(env(), name, args,
                                [promise](CommandReply r) { promise->set_value(std::move(r)); }));
    // A command that answers without spawning leaves the caller's thread empty, which is why
    // callers check joinable before joining.
    if (!tasks.empty()) task = std::move(tasks.back());
    tasks.clear();
    return fut;
  }

  // The deadline is already reached, so this only polls. A pending wake-up is used up by the
  // check, and a second call then gives false.
  bool woken() { return state->refresh_signal.wait_until(std::chrono::steady_clock::now()); }
};

}  // namespace

TEST(Commands, NamesAreExact) {
  Fixture f;
  // Names are matched whole: another case, a missing letter or a trailing space makes a different,
  // unknown command.
  for (const char* name : {"Snapshot", "check_for_update", "plugin:opener|open_url", "", "pair "})
    EXPECT_FALSE(f.call(name)) << name;
  EXPECT_EQ(unknown_command_text("Snapshot"), "command Snapshot not found");
}

TEST(Commands, SnapshotIsNullUntilTheFirstCycle) {
  Fixture f;
  EXPECT_EQ(*f.call("snapshot"), reply_value("null"));
}

TEST(Commands, KeyringSaysWhetherALookupWaitsForTheUnlock) {
  Fixture f;
  EXPECT_EQ(*f.call("keyring"), reply_value("{\"waiting\":false}"));
  f.state->set_keyring_waiting(true);
  EXPECT_EQ(*f.call("keyring"), reply_value("{\"waiting\":true}"));
}

TEST(Commands, RefreshForgetsTheFailureAndWakesThePoller) {
  Fixture f;
  // Shows that no wake-up was pending before, so the later one must come from the command.
  EXPECT_FALSE(f.woken());
  EXPECT_EQ(*f.call("refresh"), reply_value("null"));
  EXPECT_EQ(f.clears, 1);
  EXPECT_TRUE(f.woken());
}

TEST(Commands, OpenServiceArgumentsAndNames) {
  Fixture f;
  EXPECT_EQ(*f.call("open_service", {{"service", "beszel"}}), reply_value("null"));
  // Service names are case-sensitive, and the opener's own error text is passed on as the reply.
  EXPECT_EQ(*f.call("open_service", {{"service", "Beszel"}}),
            reply_error("unknown service Beszel"));
  EXPECT_EQ(reply_error("unknown service Beszel").json, "\"unknown service Beszel\"");
  auto missing = *f.call("open_service");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing, reply_error(argument_error_text("open_service", "service")));
  // A number is not converted to text. The call fails before the opener runs, so the record below
  // holds just the first service.
  EXPECT_FALSE(f.call("open_service", {{"service", 3}})->ok);
  EXPECT_EQ(f.opened, std::vector<std::string>{"beszel"});
}

TEST(Commands, UpdateCommandsAnswerAtOnce) {
  Fixture f;
  EXPECT_EQ(*f.call("update_status"), reply_value("{\"phase\":\"idle\"}"));
  EXPECT_EQ(*f.call("check_for_updates"), reply_value("null"));
  EXPECT_EQ(*f.call("check_for_updates"), reply_value("null"));
  // Two requests give two calls; the handler doesn't merge them.
  EXPECT_EQ(f.checks, 2);
}

TEST(Commands, NodeNameRule) {
  // ASCII letters, digits and hyphens are allowed, even a lone hyphen. The word for every host is
  // reserved in lower case only, so "All" and "ally" pass.
  for (const char* good : {"alpha", "Node-01", "a", "-", "0", "All", "ally"})
    EXPECT_TRUE(is_node_name(good)) << good;
  // The accented name is given as UTF-8 bytes, which are outside the ASCII set, and a trailing
  // newline is not trimmed away.
  for (const char* bad : {"", "a_b", "a b", "a.b", "\xC3\xA9t\xC3\xA9", "a/b", "a\n", "all"})
    EXPECT_FALSE(is_node_name(bad)) << bad;
  // The inventory's group of every host without a group, in any case.
  for (const char* group : {"ungrouped", "Ungrouped", "UNGROUPED", "unGROUPed"})
    EXPECT_FALSE(is_node_name(group)) << group;
  // Only the whole word is reserved, so a shorter, longer or prefixed form is still a node name.
  for (const char* near : {"ungroupe", "ungrouped-1", "xungrouped"})
    EXPECT_TRUE(is_node_name(near)) << near;
}

TEST(Commands, PairRefusesBadNamesWithoutContactingAnythingOrWaking) {
  Fixture f;
  EXPECT_EQ(*f.call("pair", {{"node", ""}}), reply_error("Not a node name: "));
  EXPECT_EQ(*f.call("pair", {{"node", "a_b"}}), reply_error("Not a node name: a_b"));
  // The page and the tray reach the quick task through this command only.
  EXPECT_EQ(*f.call("pair", {{"node", "all"}}), reply_error("Not a node name: all"));
  EXPECT_EQ(*f.call("pair", {{"node", "Ungrouped"}}), reply_error("Not a node name: Ungrouped"));
  // A missing or non-text argument fails like a bad name does, before the flow.
  EXPECT_FALSE(f.call("pair", json::Value::object())->ok);
  EXPECT_FALSE(f.call("pair", {{"node", 7}})->ok);
  EXPECT_EQ(f.flows, 0);
  EXPECT_FALSE(f.woken());
  EXPECT_TRUE(f.state->update_gate.try_lock());  // every path released the gate
}

TEST(Commands, PairTokenFailureDoesNotWake) {
  Fixture f;
  // The secret lookup comes before the flow. When it fails no task was started, so there is
  // nothing new for the poller to fetch.
  f.token_error = "couldn't read the secret";
  EXPECT_EQ(*f.call("pair", {{"node", "alpha"}}), reply_error("couldn't read the secret"));
  EXPECT_EQ(f.flows, 0);
  EXPECT_FALSE(f.woken());
  EXPECT_TRUE(f.state->update_gate.try_lock());
}

TEST(Commands, PairClientFailureRepliesItsTextAndDoesNotWake) {
  Fixture f;
  // The client is built before the flow too, so its failure also ends the command early and leaves
  // the poller asleep.
  f.client_error = "couldn't read the CA file /nowhere";
  EXPECT_EQ(*f.call("pair", {{"node", "alpha"}}),
            reply_error("couldn't read the CA file /nowhere"));
  EXPECT_EQ(f.flows, 0);
  EXPECT_FALSE(f.woken());
  EXPECT_TRUE(f.state->update_gate.try_lock());
}

TEST(Commands, PairWakesThePollerWhateverTheFlowGives) {
  Fixture f;
  EXPECT_EQ(*f.call("pair", {{"node", "alpha"}}), reply_value("{\"node\":\"alpha\"}"));
  EXPECT_TRUE(f.woken());
  EXPECT_FALSE(f.woken());  // one notify, one permit

  // Once the flow has run, the node's state may have changed even if the result is an error, so
  // the poller is woken all the same.
  f.flow = [](const std::string&) -> Result<std::string> {
    return err(std::string("Task #7 failed: x"));
  };
  EXPECT_EQ(*f.call("pair", {{"node", "alpha"}}), reply_error("Task #7 failed: x"));
  EXPECT_TRUE(f.woken());

  // An exception must not leave the task's thread, where it would end the program. It becomes an
  // error reply with its text, and the gate is still released.
  f.flow = [](const std::string&) -> Result<std::string> { throw std::runtime_error("boom"); };
  EXPECT_EQ(*f.call("pair", {{"node", "alpha"}}), reply_error("boom"));
  EXPECT_TRUE(f.woken());
  EXPECT_TRUE(f.state->update_gate.try_lock());
}

TEST(Commands, PairWaitsWhileTheUpdaterHoldsTheGate) {
  Fixture f;
  std::atomic<bool> flow_ran{false};
  f.flow = [&](const std::string& node) {
    flow_ran = true;
    return Result<std::string>("\"" + node + "\"");
  };
  f.state->update_gate.lock();
  std::thread task;
  auto fut = f.start("pair", {{"node", "alpha"}}, task);
  // Waiting until the task is queued at the gate makes the next two checks meaningful; otherwise
  // they could pass merely because the thread had not started yet.
  EXPECT_TRUE(test::wait_until([&] { return f.state->update_gate.waiting() == 1; }, 10s));
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(flow_ran);
  f.state->update_gate.unlock();
  EXPECT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(fut.get(), reply_value("\"alpha\""));
  if (task.joinable()) task.join();
}

// These names have a valid form, so only the comparison with the list can refuse them. It is
// case-sensitive: "Alpha" does not match "alpha".
TEST(Commands, PairStartsOnlyForANodeOfBeszelsLastList) {
  Fixture f;
  // To Ansible "localhost" is the Semaphore machine and "webservers" a group.
  for (const char* other : {"localhost", "webservers", "gamma", "Alpha"})
    EXPECT_EQ(*f.call("pair", {{"node", other}}),
              reply_error("Not a Beszel node: " + std::string(other)))
        << other;
  EXPECT_EQ(f.flows, 0);
  EXPECT_FALSE(f.woken());
  EXPECT_TRUE(f.state->update_gate.try_lock());
  // The try_lock above took the gate, and the next pairing would wait for it forever without this.
  f.state->update_gate.unlock();
  EXPECT_EQ(*f.call("pair", {{"node", "beta"}}), reply_value("{\"node\":\"beta\"}"));
  EXPECT_EQ(f.flows, 1);
}

TEST(Commands, PairAskedBeforeBeszelsFirstAnswerWaitsForIt) {
  // "--pair NODE" at start-up: the page asks before the first poll is done.
  Fixture late(false);
  std::atomic<bool> asked_first{false};
  // Plays the poller: it supplies the list only once the command is seen waiting, so the reply
  // can't come from a list that was there from the start.
  std::thread poller([&] {
    asked_first = test::wait_until([&] { return late.state->pairings.waiting() == 1; }, 10s);
    late.state->pairings.set_nodes({"alpha"});
  });
  EXPECT_EQ(*late.call("pair", {{"node", "alpha"}}), reply_value("{\"node\":\"alpha\"}"));
  // The join comes before the check, so the poller's result is final when it is read.
  poller.join();
  EXPECT_TRUE(asked_first);

  Fixture never(false);
  // Replaces the two-minute default, so that the wait runs out quickly and the refusal is given
  // without starting a flow.
  never.first_node_list = 50ms;
  EXPECT_EQ(*never.call("pair", {{"node", "alpha"}}),
            reply_error("Beszel's node list has not been read yet: try again after the next poll"));
  EXPECT_EQ(never.flows, 0);
}

TEST(Commands, PairWaitsWhileAnotherPairingTaskHoldsTheTurn) {
  Fixture f;
  // Holding the turn as an enrolment shows that a user's request doesn't interrupt a running task;
  // it queues until the turn is released.
  Pairings::Turn enrolment = f.state->pairings.take_turn(Pairings::Who::Enrolment);
  std::thread task;
  auto fut = f.start("pair", {{"node", "alpha"}}, task);
  EXPECT_TRUE(test::wait_until([&] { return f.state->pairings.waiting() == 1; }, 10s));
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(f.flows, 0);
  enrolment.release();
  EXPECT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get(), reply_value("{\"node\":\"alpha\"}"));
  if (task.joinable()) task.join();
}

// A name that passed the check can leave the list while its task queues, so the answer given
// before the wait can't be relied on after it.
TEST(Commands, PairChecksTheNodeListAgainOnceItHasTheTurn) {
  // A Semaphore 2.12 that would start the quick task and end it at once.
  test::FakeService semaphore;
  // These replies would carry the flow all the way to a started task, so an empty request log
  // proves the refusal and not a failed lookup.
  semaphore.on("GET", "/api/projects", test::Reply{200, R"([{"id":9,"name":"Drumal quick tasks"}])"});
  semaphore.on("GET", "/api/project/9/templates",
               test::Reply{200, R"([{"id":7,"name":"Pair Wendra device"}])"});
  semaphore.on("GET", "/api/info", test::Reply{200, R"({"version":"2.12.4-1c5e2b4-1724159422"})"});
  semaphore.on("POST", "/api/project/9/tasks",
               test::Reply{201, R"({"id":77,"template_id":7,"status":"waiting"})"});
  semaphore.on("GET", "/api/project/9/tasks/77",
               test::Reply{200, R"({"id":77,"template_id":7,"status":"error"})"});
  semaphore.on("GET", "/api/project/9/tasks/77/output", test::Reply{200, "[]"});

  Fixture f;
  Config config = Config::defaults();
  config.semaphore_url = semaphore.base();
  PairFlow pair = semaphore_pair_flow(std::make_shared<test::FakeClock>(), f.state);
  // Puts the real pairing flow in place of the canned one, pointed at the fake server.
  f.flow = [&](const std::string& node) {
    return pair(config, http_client().value(), "tok", node);
  };
  // Alpha is on the list when asked; an enrolment holds the turn.
  Pairings::Turn enrolment = f.state->pairings.take_turn(Pairings::Who::Enrolment);
  std::thread task;
  auto fut = f.start("pair", {{"node", "alpha"}}, task);
  // The list may change only after the command has passed its first check and is queued for the
  // turn; changing it sooner would test the early refusal instead.
  EXPECT_TRUE(test::wait_until([&] { return f.state->pairings.waiting() == 1; }, 10s));
  // Meanwhile the poller's next Beszel answer no longer lists it.
  f.state->pairings.set_nodes({"beta"});
  enrolment.release();
  EXPECT_EQ(fut.wait_for(30s), std::future_status::ready);
  if (task.joinable()) task.join();
  EXPECT_EQ(fut.get(), reply_error("Not a Beszel node: alpha"));
  // The refusal comes before the flow, so not even the project lookup is sent, and with nothing
  // started the poller is not woken.
  EXPECT_EQ(f.flows, 0);
  EXPECT_EQ(semaphore.requests_to("/api/project/9/tasks").size(), 0u);
  EXPECT_TRUE(semaphore.requests().empty());
  EXPECT_FALSE(f.woken());
  EXPECT_TRUE(f.state->update_gate.try_lock());
}
