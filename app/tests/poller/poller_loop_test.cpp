// Poll cycles end to end against fake services: the exact snapshot bytes,
// the saved history and the notifications between two cycles; the loop's
// wait, refresh signal, update gate and failure handling.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "corvenal/health/snapshot.hpp"
#include "poller/poller_lab.hpp"

using namespace corvenal;
using namespace corvenal::test;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path kFixtures =
    std::filesystem::path(CORVENAL_TESTS_DIR) / "fixtures" / "poller";

// A missing fixture reads as empty text instead of raising an error, so a wrong name shows up only
// as a failed comparison or an odd reply.
std::string fixture(const std::string& name) { return Lab::file_text(kFixtures / name); }

Reply json_reply(const std::string& name) { return Reply{200, fixture(name)}; }

// A full lab scripted for two cycles: where a route has two replies, the first belongs to cycle
// one and the second to cycle two. Tests that need another outcome call on() again for a route, or
// make_app() again for a config, before they build the poller.
struct GoldenLab {
  Lab lab;
  FakeService alpha_agent{false};
  FakeService beta_agent{false};
  // Initialised from lab.dir, so it has to stay declared after lab.
  std::filesystem::path history_path = lab.dir / "data/wendra-history.json";

  GoldenLab() {
    lab.store_secrets();
    lab.beszel.on("POST", "/api/collections/users/auth-with-password",
                  Reply{200, R"({"token":"hub-token"})"});
    lab.beszel.on("GET", "/api/collections/systems/records",
                  std::vector<Reply>{json_reply("beszel_systems_1.json"),
                                     json_reply("beszel_systems_2.json")});
    lab.beszel.on(
        "GET", "/api/collections/system_stats/records",
        std::vector<Reply>{json_reply("beszel_stats_1.json"), json_reply("beszel_stats_2.json")});
    lab.semaphore.on("GET", "/api/project/1/tasks/last",
                     std::vector<Reply>{json_reply("semaphore_tasks_1.json"),
                                        json_reply("semaphore_tasks_2.json")});
    lab.semaphore.on("GET", "/api/project/1/schedules", json_reply("semaphore_schedules.json"));
    lab.forgejo.on("GET", "/api/v1/orgs/lab/actions/runners",
                   std::vector<Reply>{json_reply("forgejo_runners_1.json"),
                                      json_reply("forgejo_runners_2.json")});
    alpha_agent.on(
        "GET", "/api/orchestration/shell",
        std::vector<Reply>{json_reply("wendra_alpha_1.json"), json_reply("wendra_alpha_2.json")});
    // beta fails in the first cycle and answers in the second, so the golden run covers an agent
    // server that comes back.
    beta_agent.on("GET", "/api/orchestration/shell",
                  std::vector<Reply>{Reply{500, "down"}, json_reply("wendra_beta_2.json")});
    // Well past the fake clock's start at 1741338300, so the stored tokens have not expired during
    // a test.
    const UtcTime expires{1900000000, 0};
    // EXPECT rather than ASSERT: gtest's fatal checks return from the function and do not compile
    // in a constructor.
    EXPECT_TRUE(store_token(*lab.store, "alpha", {alpha_agent.base(), "alpha-token", expires}));
    EXPECT_TRUE(store_token(*lab.store, "beta", {beta_agent.base(), "beta-token", expires}));
    // Seeds the saved history before any poller exists, because prepare() is where a poller takes
    // it over.
    lab.dir.write("data/wendra-history.json", fixture("history_before.json"));
    // Builds the handle with the default lab config. Calling make_app() again replaces the state
    // object, so references into the old state must not be kept across that call.
    lab.make_app();
  }

  // Sets only the history path. The node read and the loop's wait stay the real ones unless a test
  // replaces them.
  PollerOptions options() {
    PollerOptions o;
    o.history_path = history_path;
    return o;
  }
};

}  // namespace

TEST(PollerGolden, TwoCyclesGiveTheExactSnapshotHistoryAndNotifications) {
  GoldenLab g;
  Poller poller(g.lab.app, g.options());
  ASSERT_TRUE(poller.prepare());

  poller.run_cycle();
  // A node that is already down in the very first cycle is announced, while beta's HTTP 500 in the
  // same cycle brings no notification.
  EXPECT_EQ(g.lab.desktop->notes(), (std::vector<Notification>{{"delta needs attention", "down"}}));
  auto first = g.lab.app.state->last_snapshot();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->wendra.at(1).error, "unexpected HTTP 500");

  // Empties the notes and events so the checks below see the second cycle alone. The tray counter
  // is not reset by this.
  g.lab.desktop->clear();
  g.lab.clock->advance(60s);
  poller.run_cycle();

  auto snap = g.lab.app.state->last_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_NE(snap, first);
  // Byte-exact apart from layout: compact() strips white space outside strings from the fixture,
  // so key order and number format still count.
  EXPECT_EQ(to_json(*snap), compact(fixture("expected_snapshot.json")));
  // A minute after the last write the file is left alone; stopping writes it.
  const std::string after_first = Lab::file_text(g.history_path);
  // Read after the second cycle, yet it holds the first cycle's write: no longer the seeded text,
  // and not the final text either, since the second cycle's sample is still only in memory.
  EXPECT_NE(after_first, compact(fixture("history_before.json")));
  EXPECT_NE(after_first, compact(fixture("expected_history.json")));
  poller.stop();
  EXPECT_EQ(Lab::file_text(g.history_path), compact(fixture("expected_history.json")));

  // The vector comparison also fixes the order: nodes, runners, agent servers, then Semaphore
  // tasks with 121 before 119. Several problems on one node are joined into a single notification.
  EXPECT_EQ(g.lab.desktop->notes(),
            (std::vector<Notification>{
                {"alpha needs attention", "disk 96%, memory 90%, 86°C, 1 failed service"},
                {"delta recovered", "delta is pending again"},
                {"Runner r1 offline", "Forgejo Actions cannot send jobs to this runner"},
                {"Wendra on alpha needs you", "Fix the tray"},
                {"\"Deploy\" failed", "Semaphore task #121"},
                {"\"Backup\" failed", "Semaphore task #119"},
            }));
  auto events = g.lab.desktop->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "snapshot");
  EXPECT_EQ(events[0].second, to_json(*snap));
  // Two, one for each cycle, because clear() leaves this counter alone.
  EXPECT_EQ(g.lab.desktop->tray_refreshes(), 2);

  // Each agent server was asked with its own token, one request per cycle.
  auto asked = g.alpha_agent.requests_to("/api/orchestration/shell");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].header("authorization"), "Bearer alpha-token");
  EXPECT_EQ(asked[0].header("x-wendra-orchestration-protocol"), "2");
  // The failed first read was not repeated within its cycle, and it did not keep beta from being
  // asked in the next one.
  EXPECT_EQ(g.beta_agent.count("/api/orchestration/shell"), 2u);
  // Forgejo was due again after 60 s.
  EXPECT_EQ(g.lab.forgejo.count("/api/v1/orgs/lab/actions/runners"), 2u);
}

TEST(PollerCycle, BeszelFailureAsksNoAgentServerAndStillSavesHistory) {
  GoldenLab g;
  // Takes the place of the two systems replies scripted by GoldenLab, so the first cycle already
  // fails.
  g.lab.beszel.on("GET", "/api/collections/systems/records", Reply{503, ""});
  Poller poller(g.lab.app, g.options());
  ASSERT_TRUE(poller.prepare());
  poller.run_cycle();
  auto snap = g.lab.app.state->last_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->beszel_error, "unexpected HTTP 503");
  // The nodes to ask come from Beszel's answer. Without it there is nobody to ask, so the list
  // stays empty instead of holding an error for each node.
  EXPECT_TRUE(snap->wendra.empty());
  EXPECT_EQ(g.alpha_agent.requests().size() + g.beta_agent.requests().size(), 0u);
  // The other services still made it into the snapshot.
  EXPECT_EQ(snap->recent.size(), 2u);
  EXPECT_EQ(snap->runners.runners.size(), 2u);
  // Pruned ("gone" is a day old) and saved, without a new sample.
  const std::string pruned =
      R"({"nodes":{"alpha":[{"t":1741337700000,"working":2,"input":0,"open":3}]}})";
  // The kept sample is from 1741337700 s, ten minutes before the clock's start at 1741338300. No
  // agent server was read, so no sample for the current time joins it.
  EXPECT_EQ(Lab::file_text(g.history_path), pruned);
  EXPECT_EQ(g.lab.desktop->events().size(), 1u);
}

// Every agent server asked and none answered: no thread count is known, as
// when Beszel failed. Nodes still being linked were not asked: no verdict.
TEST(PollerCycle, EveryAgentServerFailingIsNoCountButNodesBeingLinkedAreNot) {
  {
    GoldenLab g;
    g.alpha_agent.on("GET", "/api/orchestration/shell", Reply{503, "down"});
    g.beta_agent.on("GET", "/api/orchestration/shell", Reply{503, "down"});
    Poller poller(g.lab.app, g.options());
    ASSERT_TRUE(poller.prepare());
    poller.run_cycle();
    auto snap = g.lab.app.state->last_snapshot();
    ASSERT_TRUE(snap);
    // One text for the whole service, built from each node's own error and joined with semicolons.
    // It appears only when every node that was asked has failed.
    EXPECT_EQ(snap->wendra_error,
              "Wendra unreachable: alpha: unexpected HTTP 503; beta: unexpected HTTP 503");
  }
  {
    GoldenLab g;
    // Without their stored tokens the two nodes have to be linked first, so the cycle starts that
    // instead of reading their agent servers.
    g.lab.store->remove("wendra-alpha");
    g.lab.store->remove("wendra-beta");
    Poller poller(g.lab.app, g.options());
    ASSERT_TRUE(poller.prepare());
    poller.run_cycle();
    // Linking can go on after run_cycle() returns. Joining it first means that a late request
    // would still be counted by the last check of this block.
    g.lab.app.enrollment->join_all();
    auto snap = g.lab.app.state->last_snapshot();
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->wendra.size(), 2u);
    // A node being linked carries this placeholder in its error field, yet it must not count as a
    // failure, or the service-wide error below would be set.
    EXPECT_EQ(snap->wendra[0].error, "connecting\u2026");
    EXPECT_EQ(snap->wendra_error, std::nullopt);
    EXPECT_EQ(g.alpha_agent.requests().size() + g.beta_agent.requests().size(), 0u);
  }
}

TEST(PollerCycle, BeszelsAnswerIsTheListOfNodesThatMayBePaired) {
  GoldenLab g;
  // A reference into the current state object, valid here because make_app() is not called again.
  Pairings& pairings = g.lab.app.state->pairings;
  Poller poller(g.lab.app, g.options());
  ASSERT_TRUE(poller.prepare());
  // refusal() returns the reason a node may not be paired, or nullopt when it may. Before the
  // first read even a real node is refused, with a text that differs from the one for an unknown
  // node.
  EXPECT_EQ(pairings.refusal("alpha"),
            "Beszel's node list has not been read yet: try again after the next poll");
  poller.run_cycle();
  // Every node of the answer, up or not; nothing else.
  for (const char* node : {"alpha", "beta", "delta", "gamma"})
    EXPECT_EQ(pairings.refusal(node), std::nullopt) << node;
  EXPECT_EQ(pairings.refusal("localhost"), "Not a Beszel node: localhost");
  // A failed read keeps the last list.
  g.lab.beszel.on("GET", "/api/collections/systems/records", Reply{503, ""});
  g.lab.clock->advance(60s);
  poller.run_cycle();
  EXPECT_EQ(pairings.refusal("alpha"), std::nullopt);
}

TEST(PollerCycle, UnwritableHistoryWarnsEveryCycleAndTheSnapshotKeepsIt) {
  LogCapture logs;
  GoldenLab g;
  // A plain file stands where the path needs a folder. Creating the history file below it fails
  // even for root, which a permission bit would not ensure.
  g.lab.dir.write("blocker", "a file where a folder should be");
  PollerOptions o = g.options();
  o.history_path = g.lab.dir / "blocker/wendra-history.json";
  Poller poller(g.lab.app, o);
  ASSERT_TRUE(poller.prepare());
  poller.run_cycle();
  g.lab.clock->advance(60s);
  poller.run_cycle();
  // Two cycles a minute apart give two warnings: a failed write is tried again in the next cycle
  // rather than after five minutes, and the repeated text is not held back as it is for service
  // failures.
  EXPECT_EQ(logs.count("warning corvenal::poller: couldn't save Wendra history: "), 2u)
      << logs.text();
  auto snap = g.lab.app.state->last_snapshot();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->wendra_history.nodes.count("alpha"), 1u);
  // The seeded file lies at another path, so these are only the samples of the two cycles, kept in
  // memory although neither could be saved.
  EXPECT_EQ(snap->wendra_history.nodes.at("alpha").size(), 2u);  // two minutes
  EXPECT_NE(g.lab.desktop->events().back().second.find(R"("wendra_history":{"nodes":{"alpha":[{)"),
            std::string::npos);
}

TEST(PollerCycle, AWaitingWriterKeepsTheNextCycleFromStarting) {
  GoldenLab g;
  Poller poller(g.lab.app, g.options());
  ASSERT_TRUE(poller.prepare());
  // Taken before the cycle's thread starts, so run_cycle() finds the gate already closed.
  WriteGuard installing(g.lab.app.state->update_gate);
  auto cycle = std::async(std::launch::async, [&] { poller.run_cycle(); });
  // The timeout alone only shows that the cycle has not finished. The two checks after it show
  // that it has not started its work: no cycle counted and no request sent.
  EXPECT_EQ(cycle.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(poller.cycles(), 0u);
  EXPECT_EQ(g.lab.beszel.requests().size(), 0u);
  // Has to come before the wait below, since the cycle cannot finish while the gate is held; the
  // future from std::async would also block in its destructor.
  installing.release();
  ASSERT_EQ(cycle.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(poller.cycles(), 1u);
}

TEST(PollerCycle, ACycleHoldsTheGateUntilItHasPublished) {
  GoldenLab g;
  // The cycle's schedules request is answered only once a writer waits for
  // the gate, so the writer is queued while the cycle is inside its fetch.
  const Reply schedules = json_reply("semaphore_schedules.json");
  auto& gate = g.lab.app.state->update_gate;
  // Runs while the cycle is blocked on this reply. It gives up after 6000 steps of 5 ms, about 30
  // s, so a writer that fails to show up cannot hang the test.
  g.lab.semaphore.on("GET", "/api/project/1/schedules", [&gate, schedules](const LoggedRequest&) {
    for (int i = 0; i < 6000 && gate.waiting() == 0; ++i) std::this_thread::sleep_for(5ms);
    return schedules;
  });
  Poller poller(g.lab.app, g.options());
  ASSERT_TRUE(poller.prepare());
  auto cycle = std::async(std::launch::async, [&] { poller.run_cycle(); });
  // Waits until the request has arrived, which proves that the cycle is inside its fetch and holds
  // the gate before the writer asks for it.
  for (int i = 0; i < 6000 && g.lab.semaphore.count("/api/project/1/schedules") == 0; ++i)
    std::this_thread::sleep_for(5ms);
  // Blocks this thread until the cycle lets go. Being queued here is what makes gate.waiting()
  // nonzero and so releases the schedules reply.
  WriteGuard w(gate);
  // The writer got in only after the snapshot was published and sent.
  EXPECT_TRUE(g.lab.app.state->last_snapshot());
  EXPECT_EQ(g.lab.desktop->events().size(), 1u);
  w.release();
  // Waits for the thread and rethrows anything that run_cycle() threw.
  cycle.get();
}

TEST(PollerLoop, TwoRefreshSignalsDuringACycleGiveOneImmediateCycle) {
  GoldenLab g;
  Config c = g.lab.config();
  c.poll_seconds = 0;
  g.lab.make_app(c);
  // The first cycle's schedules request waits until the signals were sent.
  std::promise<void> sent;
  // Shared because the handler is copied and runs in every cycle. Once the promise is set, later
  // waits return at once, so only the first cycle is held back.
  std::shared_future<void> signals_sent = sent.get_future().share();
  const Reply schedules = json_reply("semaphore_schedules.json");
  g.lab.semaphore.on("GET", "/api/project/1/schedules", [=](const LoggedRequest&) {
    signals_sent.wait_for(60s);
    return schedules;
  });

  // One call of the loop's wait: the seconds it was asked for, and whether a signal ended it
  // before the timer did.
  struct Wait {
    uint64_t secs;
    bool refreshed;
  };
  std::mutex mu;
  // Filled on the poller's thread and read on the test's, hence the mutex. Both are declared
  // before the poller, so they outlive the thread that uses them.
  std::vector<Wait> waits;
  std::atomic<bool> signalled{false};
  PollerOptions o = g.options();
  // The timer is scaled down to 300 ms; the signal is the real one.
  o.wait = [&](RefreshSignal& s, uint64_t secs) {
    bool r = s.wait_until(std::chrono::steady_clock::now() + 300ms);
    // Locked only after the wait is over, so the test can look at the list while the loop is
    // waiting.
    std::lock_guard lock(mu);
    waits.push_back({secs, r});
    return r;
  };
  Poller poller(g.lab.app, o);
  poller.start();
  // Two signals while the first cycle is busy.
  for (int i = 0; i < 6000 && g.lab.semaphore.count("/api/project/1/schedules") == 0; ++i)
    std::this_thread::sleep_for(5ms);
  // Both signals are sent while nobody is waiting. The first wait must still see them, and must
  // use up both at once.
  g.lab.app.state->refresh_signal.notify();
  g.lab.app.state->refresh_signal.notify();
  signalled = true;
  ASSERT_EQ(poller.cycles(), 0u) << "the first cycle ended before the signals";
  sent.set_value();
  // Polls for up to 30 s until two waits are recorded. The inner block drops the lock before
  // sleeping, so the loop can add its entry.
  for (int i = 0; i < 6000; ++i) {
    {
      std::lock_guard lock(mu);
      if (waits.size() >= 2) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  poller.stop();
  std::lock_guard lock(mu);
  // At least two, not exactly two: the loop goes on until stop(), so another wait may have been
  // recorded by then.
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(waits[0].secs, 5u);  // poll_seconds 0 waits 5 s
  // The pending signals end the first wait, which starts the second cycle at once. The next wait
  // then runs out its 300 ms with no signal left.
  EXPECT_TRUE(waits[0].refreshed);
  EXPECT_FALSE(waits[1].refreshed) << "the second signal was not absorbed";
  EXPECT_GE(poller.cycles(), 2u);
}

TEST(PollerLoop, StopEndsALongWaitPromptly) {
  GoldenLab g;
  // The real wait, an hour long: a stop that waited for it would take far
  // longer than the wide limit below.
  Config c = g.lab.config();
  c.poll_seconds = 3600;
  g.lab.make_app(c);
  Poller poller(g.lab.app, g.options());
  poller.start();
  // Stopping only makes sense once the first cycle is counted and the loop is at or near its long
  // wait.
  for (int i = 0; i < 6000 && poller.cycles() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(poller.cycles(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  poller.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  // Stopping runs no extra cycle on the way out.
  EXPECT_EQ(poller.cycles(), 1u);
}

TEST(PollerHistory, WrittenAtMostEveryFiveMinutesAndWhenStopped) {
  GoldenLab g;
  Poller poller(g.lab.app, g.options());
  ASSERT_TRUE(poller.prepare());
  poller.run_cycle();  // the first cycle writes at once
  const std::string first = Lab::file_text(g.history_path);
  EXPECT_NE(first, compact(fixture("history_before.json")));
  // With the file gone, its mere existence shows whether a later cycle has written.
  std::filesystem::remove(g.history_path);
  // The steps add up to 299 s, with a cycle run after each one, and none of them may write. One
  // more second reaches 300, and that cycle must.
  for (auto step : {60s, 60s, 60s, 60s, 59s}) {  // 4 min 59 s after the write
    g.lab.clock->advance(step);
    poller.run_cycle();
    EXPECT_FALSE(std::filesystem::exists(g.history_path)) << "written within five minutes";
  }
  g.lab.clock->advance(1s);  // five minutes
  poller.run_cycle();
  ASSERT_TRUE(std::filesystem::exists(g.history_path));
  const std::string at_five = Lab::file_text(g.history_path);
  EXPECT_EQ(at_five.find(R"({"nodes":)"), 0u);
  // Every sample is in the file: the snapshot's copy and the file agree.
  EXPECT_EQ(at_five, history_json(g.lab.app.state->last_snapshot()->wendra_history));

  g.lab.clock->advance(60s);
  poller.run_cycle();
  // The five minutes count from the latest write, not from the start.
  EXPECT_EQ(Lab::file_text(g.history_path), at_five) << "rewritten a minute after";
  poller.stop();  // the quit path writes what the last cycle added
  EXPECT_EQ(Lab::file_text(g.history_path),
            history_json(g.lab.app.state->last_snapshot()->wendra_history));
  EXPECT_NE(Lab::file_text(g.history_path), at_five);
}

TEST(PollerHistory, ASecondStartKeepsWhatWasNotWrittenYet) {
  GoldenLab g;
  Poller poller(g.lab.app, g.options());
  ASSERT_TRUE(poller.prepare());
  poller.run_cycle();
  g.lab.clock->advance(60s);
  poller.run_cycle();  // not written: within five minutes
  // A copy, taken while the second sample exists only in memory; the file still ends with the
  // first.
  const auto kept = g.lab.app.state->last_snapshot()->wendra_history;
  ASSERT_TRUE(poller.prepare());  // must not read the older file back
  poller.stop();
  EXPECT_EQ(Lab::file_text(g.history_path), history_json(kept));
}

TEST(PollerHistory, FlushWritesWhileThePollerRuns) {
  GoldenLab g;
  Poller poller(g.lab.app, g.options());
  ASSERT_TRUE(poller.prepare());
  poller.run_cycle();
  std::filesystem::remove(g.history_path);
  // Writes at once, although the first cycle wrote moments ago and no sample has been added since.
  poller.flush_history();  // what the program's quit, signal and session-end paths call
  ASSERT_TRUE(std::filesystem::exists(g.history_path));
  EXPECT_EQ(Lab::file_text(g.history_path),
            history_json(g.lab.app.state->last_snapshot()->wendra_history));
}

TEST(PollerLoop, AThrowingNodeReadDoesNotEndTheCycle) {
  GoldenLab g;
  PollerOptions o = g.options();
  // Replaces the real read so that alpha throws and beta returns an ordinary error in the same
  // cycle.
  o.node_shell = [](const AppHandle&, HttpClient&, const std::string& node,
                    bool&) -> Result<wendra::Shell> {
    if (node == "alpha") throw std::runtime_error("boom");
    return err(std::string("timed out"));
  };
  Poller poller(g.lab.app, o);
  ASSERT_TRUE(poller.prepare());
  poller.run_cycle();
  auto snap = g.lab.app.state->last_snapshot();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->wendra.size(), 2u);
  // The exception's own text becomes alpha's error, and beta's result is kept beside it.
  EXPECT_EQ(snap->wendra[0].error, "boom");
  EXPECT_EQ(snap->wendra[1].error, "timed out");
}

TEST(PollerLoop, ANodeReadThrowingAnythingIsThatNodesText) {
  GoldenLab g;
  PollerOptions o = g.options();
  o.node_shell = [](const AppHandle&, HttpClient&, const std::string& node,
                    bool&) -> Result<wendra::Shell> {
    // An int is not a std::exception and has no what(), so a handler for standard exceptions alone
    // would miss it.
    if (node == "alpha") throw 42;
    return err(std::string("timed out"));
  };
  Poller poller(g.lab.app, o);
  ASSERT_TRUE(poller.prepare());
  poller.run_cycle();
  auto snap = g.lab.app.state->last_snapshot();
  ASSERT_TRUE(snap) << "the cycle ended without a snapshot";
  ASSERT_EQ(snap->wendra.size(), 2u);
  // With no message to take over, the node gets this fixed text; beta is again unaffected.
  EXPECT_EQ(snap->wendra[0].error, "the agent-server read failed unexpectedly");
  EXPECT_EQ(snap->wendra[1].error, "timed out");
}
