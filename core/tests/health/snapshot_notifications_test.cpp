// Notifications between two snapshots: every transition and its texts.
#include <gtest/gtest.h>

#include "corvenal/health/notifications.hpp"

using namespace corvenal;

namespace {

// The id is built from the name, so two calls with "alpha" describe the same node in both
// snapshots. A test that needs a rename or a different id overwrites that field afterwards.
NodeRow node(std::string name, HealthLevel level, std::string status = "up",
             std::vector<std::string> reasons = {}) {
  NodeRow n;
  n.id = "id-" + name;
  n.name = name;
  n.status = std::move(status);
  n.level = level;
  n.reasons = std::move(reasons);
  return n;
}

// The other sections keep their defaults, so any notification must come from the nodes.
Snapshot with_nodes(std::vector<NodeRow> nodes) {
  Snapshot s;
  s.nodes = std::move(nodes);
  return s;
}

// The default id lets a before and an after snapshot refer to the same runner; passing another id
// makes it a different one. The row's level stays Ok whatever the state, so the runner
// notifications expected below follow from the state alone.
Snapshot with_runner(RunnerState state, std::optional<std::string> error = std::nullopt,
                     uint64_t id = 1) {
  Snapshot s;
  s.runners.configured = true;
  s.runners.error = std::move(error);
  s.runners.runners = {RunnerRow{id, "r1", "linux", {}, state, HealthLevel::Ok}};
  return s;
}

// The fixed title is what the tests expect as the notification's body.
ThreadRow thread_row(std::string node, std::string id, ThreadActivity a) {
  ThreadRow r;
  r.node = std::move(node);
  r.id = std::move(id);
  r.title = "Fix the build";
  r.activity = a;
  return r;
}

TaskRow run(uint64_t id, TaskState state) {
  TaskRow r;
  r.id = id;
  r.name = "Deploy";
  r.state = state;
  return r;
}

using N = std::vector<Notification>;

}  // namespace

// A null previous snapshot marks the first cycle. The waiting thread, the failed run, the offline
// runner and the warning node are all present and must stay silent; just the critical node speaks,
// with its reasons joined by a comma and a blank.
TEST(SnapNodeNotifications, FirstCycleReportsOnlyCriticalNodes) {
  Snapshot s = with_nodes({node("alpha", HealthLevel::Critical, "up", {"disk 95%", "memory 91%"}),
                           node("beta", HealthLevel::Warn)});
  s.threads = {thread_row("alpha", "t", ThreadActivity::Input)};
  s.recent = {run(5, TaskState::Failed)};
  s.runners = with_runner(RunnerState::Offline).runners;
  EXPECT_EQ(notifications_between(nullptr, s),
            (N{{"alpha needs attention", "disk 95%, memory 91%"}}));
}

struct NodeCase {
  const char* what;
  std::optional<HealthLevel> before;  // absent: no such row before
  HealthLevel after;
  // Belongs to the row after the change; the row before it always has status "up".
  const char* status;
  // An empty list means the transition must be silent.
  N want;
};
void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.what; }

class SnapNodeTransitions : public ::testing::TestWithParam<NodeCase> {};

TEST_P(SnapNodeTransitions, Table) {
  const auto& c = GetParam();
  // Without a before level the previous snapshot is empty but still not null, so the case tests a
  // new node and not the first cycle.
  Snapshot prev = c.before ? with_nodes({node("alpha", *c.before)}) : Snapshot{};
  // The reason is given in every case, also where nothing is expected, which shows that a reason
  // alone does not trigger a notification.
  Snapshot cur = with_nodes({node("alpha", c.after, c.status, {"down"})});
  EXPECT_EQ(notifications_between(&prev, cur), c.want) << c.what;
}

// Entering Critical, from another level or from no row at all, asks for attention. Leaving it for
// Ok or Unknown counts as recovery, and the body repeats the current status, as in "alpha is
// pending again". Leaving it for Warn is silent, and so are changes that do not touch Critical.
INSTANTIATE_TEST_SUITE_P(
    Table, SnapNodeTransitions,
    ::testing::Values(
        NodeCase{"critical stays", HealthLevel::Critical, HealthLevel::Critical, "down", {}},
        NodeCase{"critical to warn", HealthLevel::Critical, HealthLevel::Warn, "up", {}},
        NodeCase{"warn to critical",
                 HealthLevel::Warn,
                 HealthLevel::Critical,
                 "down",
                 {{"alpha needs attention", "down"}}},
        NodeCase{"new critical node",
                 std::nullopt,
                 HealthLevel::Critical,
                 "down",
                 {{"alpha needs attention", "down"}}},
        NodeCase{"recovered to ok",
                 HealthLevel::Critical,
                 HealthLevel::Ok,
                 "up",
                 {{"alpha recovered", "alpha is up again"}}},
        NodeCase{"recovered to unknown",
                 HealthLevel::Critical,
                 HealthLevel::Unknown,
                 "pending",
                 {{"alpha recovered", "alpha is pending again"}}},
        NodeCase{"ok to warn", HealthLevel::Ok, HealthLevel::Warn, "up", {}},
        NodeCase{"unknown to ok", HealthLevel::Unknown, HealthLevel::Ok, "up", {}}));

TEST(SnapNodeNotifications, MatchedByIdAndDisappearingNodesSayNothing) {
  // "gone" was critical and has no row afterwards; a vanished node is not taken as recovered.
  Snapshot prev =
      with_nodes({node("alpha", HealthLevel::Critical), node("gone", HealthLevel::Critical)});
  NodeRow renamed = node("alpha", HealthLevel::Ok);
  // The id is still "id-alpha", so the row matches its critical predecessor, and the text uses the
  // new name.
  renamed.name = "Alpha";
  Snapshot cur = with_nodes({renamed});
  EXPECT_EQ(notifications_between(&prev, cur), (N{{"Alpha recovered", "Alpha is up again"}}));
  NodeRow other_id = node("alpha", HealthLevel::Ok);
  // Ids compare with case. "ID-alpha" is therefore a new node that starts at Ok, and nothing is
  // said even though a critical "alpha" came before.
  other_id.id = "ID-alpha";
  EXPECT_EQ(notifications_between(&prev, with_nodes({other_id})), N{});
}

// Holds whole snapshots and not just two states, because some cases vary the runner's id or the
// error of the block.
struct RunnerCase {
  const char* what;
  Snapshot before;
  Snapshot after;
  N want;
};
void PrintTo(const RunnerCase& c, std::ostream* os) { *os << c.what; }

class SnapRunnerTransitions : public ::testing::TestWithParam<RunnerCase> {};

TEST_P(SnapRunnerTransitions, Table) {
  EXPECT_EQ(notifications_between(&GetParam().before, GetParam().after), GetParam().want)
      << GetParam().what;
}

// The runner's name goes into the title; the body is fixed text.
const Notification kOffline{"Runner r1 offline", "Forgejo Actions cannot send jobs to this runner"};
const Notification kBack{"Runner r1 recovered", "The runner is online in Forgejo Actions again"};

// A notification needs a known state on both sides: Idle or Busy to Offline, or back. Unknown on
// either side is silent, as is a runner whose id was not there before. In the last two cases the
// rows alone would report offline, so it is the block's error, before or after, that suppresses
// it.
INSTANTIATE_TEST_SUITE_P(
    Table, SnapRunnerTransitions,
    ::testing::Values(RunnerCase{"idle to offline",
                                 with_runner(RunnerState::Idle),
                                 with_runner(RunnerState::Offline),
                                 {kOffline}},
                      RunnerCase{"busy to offline",
                                 with_runner(RunnerState::Busy),
                                 with_runner(RunnerState::Offline),
                                 {kOffline}},
                      RunnerCase{"offline to busy",
                                 with_runner(RunnerState::Offline),
                                 with_runner(RunnerState::Busy),
                                 {kBack}},
                      RunnerCase{"offline to idle",
                                 with_runner(RunnerState::Offline),
                                 with_runner(RunnerState::Idle),
                                 {kBack}},
                      RunnerCase{"unknown to offline",
                                 with_runner(RunnerState::Unknown),
                                 with_runner(RunnerState::Offline),
                                 {}},
                      RunnerCase{"offline to unknown",
                                 with_runner(RunnerState::Offline),
                                 with_runner(RunnerState::Unknown),
                                 {}},
                      RunnerCase{"idle to busy",
                                 with_runner(RunnerState::Idle),
                                 with_runner(RunnerState::Busy),
                                 {}},
                      RunnerCase{"first seen offline",
                                 with_runner(RunnerState::Idle, std::nullopt, 2),
                                 with_runner(RunnerState::Offline),
                                 {}},
                      RunnerCase{"previous block failed",
                                 with_runner(RunnerState::Idle, std::string("timed out")),
                                 with_runner(RunnerState::Offline),
                                 {}},
                      RunnerCase{"new block failed",
                                 with_runner(RunnerState::Idle),
                                 with_runner(RunnerState::Offline, std::string("timed out")),
                                 {}}));

TEST(SnapThreadNotifications, OnlyNewlyWaitingThreadsOfLinkedNodes) {
  Snapshot prev;
  // Whether a node counts as linked is read from the previous snapshot: it needs an entry there
  // without an error. The current snapshot gets no such entries in this test, yet beta still
  // reports.
  prev.wendra = {{"beta", std::nullopt}, {"gamma", std::string("timed out")}};
  prev.threads = {thread_row("beta", "t1", ThreadActivity::Working),
                  thread_row("beta", "t2", ThreadActivity::Input)};
  Snapshot cur;
  // t1 has just begun to wait and is reported. t2 was waiting already, gamma had an error before,
  // delta had no entry, and t5 is new but working.
  cur.threads = {thread_row("beta", "t1", ThreadActivity::Input),
                 thread_row("beta", "t2", ThreadActivity::Input),
                 thread_row("gamma", "t3", ThreadActivity::Input),
                 thread_row("delta", "t4", ThreadActivity::Input),
                 thread_row("beta", "t5", ThreadActivity::Working)};
  EXPECT_EQ(notifications_between(&prev, cur), (N{{"Wendra on beta needs you", "Fix the build"}}));
}

// Run 121 is new and failed, and 119 went from running to failed, so both are reported in the
// order of the current list. Run 118 failed too, but it is missing from the previous list and
// older than everything in it, so it stays silent.
TEST(SnapRunNotifications, NewlyFailedRunsInListOrder) {
  Snapshot prev;
  prev.recent = {run(120, TaskState::Ok), run(119, TaskState::Running)};
  Snapshot cur;
  cur.recent = {run(121, TaskState::Failed), run(120, TaskState::Ok), run(119, TaskState::Failed),
                run(118, TaskState::Failed)};
  EXPECT_EQ(notifications_between(&prev, cur), (N{{"\"Deploy\" failed", "Semaphore task #121"},
                                                  {"\"Deploy\" failed", "Semaphore task #119"}}));

  // Failed before too: nothing.
  Snapshot again = cur;
  // Comparing a snapshot with its own copy shows that a failure is reported once and not again in
  // each cycle.
  EXPECT_EQ(notifications_between(&cur, again), N{});
}

TEST(SnapRunNotifications, EmptyPreviousListAndSemaphoreOutage) {
  Snapshot prev;
  Snapshot cur;
  // With an empty previous list run 3 counts as new. Run 0 failed as well but gives no
  // notification.
  cur.recent = {run(3, TaskState::Failed), run(2, TaskState::Ok), run(0, TaskState::Failed)};
  EXPECT_EQ(notifications_between(&prev, cur), (N{{"\"Deploy\" failed", "Semaphore task #3"}}));

  // The same two lists as above, now silent: after an outage the previous list cannot tell which
  // failures are new.
  prev.semaphore_error = "timed out";
  EXPECT_EQ(notifications_between(&prev, cur), N{});
}

// One event per section, filled in a different order from the one expected, so the result order
// cannot come from the order of assignment here.
TEST(SnapNotifications, SectionsComeInFixedOrder) {
  Snapshot prev = with_runner(RunnerState::Idle);
  prev.nodes = {node("alpha", HealthLevel::Ok)};
  prev.wendra = {{"beta", std::nullopt}};
  Snapshot cur = with_runner(RunnerState::Offline);
  cur.recent = {run(1, TaskState::Failed)};
  cur.threads = {thread_row("beta", "t1", ThreadActivity::Input)};
  cur.nodes = {node("alpha", HealthLevel::Critical, "down", {"down"})};
  auto got = notifications_between(&prev, cur);
  // ASSERT and not EXPECT, because the test must stop before indexing a list that is too short.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].title, "alpha needs attention");
  EXPECT_EQ(got[1].title, "Runner r1 offline");
  EXPECT_EQ(got[2].title, "Wendra on beta needs you");
  EXPECT_EQ(got[3].title, "\"Deploy\" failed");
}
