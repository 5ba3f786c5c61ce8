// Agent-thread rows: skipping, classification, row fields, order, counts.
#include <gtest/gtest.h>

#include "corvenal/ground/http.hpp"
#include "corvenal/health/summary.hpp"

using namespace corvenal;

namespace {

// Fixed reference instant: the thread times are built relative to it and it is passed in as the
// current time, so no result depends on when the tests run.
const UtcTime kNow{1741338300, 0};

// A baseline thread that is not skipped and classifies as Idle, so whatever a test changes on it
// is the sole cause of the result. Its default update time equals kNow, which puts it inside the
// last day.
wendra::Thread thread(std::string id, UtcTime updated = kNow) {
  wendra::Thread t;
  t.id = std::move(id);
  t.title = "title " + t.id;
  t.projectId = "p1";
  t.updatedAt = updated;
  return t;
}

// The middle member, the provider, stays empty here; the Fields test builds its session by hand
// because it needs that value.
wendra::Session session(std::string status, std::optional<std::string> turn = std::nullopt) {
  return wendra::Session{std::move(status), std::nullopt, std::move(turn)};
}

// The instant `secs` plus `less_nanos` before kNow. kNow has zero nanoseconds, so a fraction has
// to borrow one second: before(86399, 900'000'000) gives kNow.secs - 86400 with nanos 100'000'000,
// which is 86399.9 s ago.
UtcTime before(int64_t secs, uint32_t less_nanos = 0) {
  UtcTime t{kNow.secs - secs, 0};
  if (less_nanos) {
    t.secs -= 1;
    t.nanos = 1'000'000'000 - less_nanos;
  }
  return t;
}

// Node and id are joined because an id alone is not unique: the order test has a thread "w-new" on
// two nodes.
std::vector<std::string> row_ids(const std::vector<ThreadRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.node + "/" + r.id);
  return out;
}

}  // namespace

struct ClassifyCase {
  const char* what;
  // Applied to a fresh baseline thread, so a row states just the fields that differ from it.
  std::function<void(wendra::Thread&)> setup;
  ThreadActivity want;
};
// gtest finds this overload by argument-dependent lookup and prints the row's name in place of its
// raw bytes.
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.what; }

class SnapClassify : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(SnapClassify, FirstMatchingRuleWins) {
  auto t = thread("t");
  GetParam().setup(t);
  EXPECT_EQ(classify_thread(t), GetParam().want) << GetParam().what;
}

using A = ThreadActivity;
// Rows that set two competing signals pin the precedence: user input comes before "failed",
// "failed" before background work, and background work before both "error" and an active turn.
// Rows with a single signal pin what that signal means by itself. A new rule needs a row for each
// neighbour it could be confused with.
INSTANTIATE_TEST_SUITE_P(
    Table, SnapClassify,
    ::testing::Values(
        ClassifyCase{"nothing at all", [](wendra::Thread&) {}, A::Idle},
        ClassifyCase{"runtime request",
                     [](auto& t) { t.pendingRuntimeRequest = wendra::RuntimeRequest{"tool"}; },
                     A::Input},
        ClassifyCase{"auth_refresh alone falls to status",
                     [](auto& t) {
                       // An auth_refresh request does not count as waiting for the user, unlike
                       // the "tool" request above. The decision passes on to the status, hence
                       // Working and not Input.
                       t.pendingRuntimeRequest = wendra::RuntimeRequest{"auth_refresh"};
                       t.status = "running";
                     },
                     A::Working},
        ClassifyCase{"auth_refresh with pending input",
                     [](auto& t) {
                       // The ignored request must not end the check for input: the pending user
                       // input next to it still yields Input.
                       t.pendingRuntimeRequest = wendra::RuntimeRequest{"auth_refresh"};
                       t.hasPendingUserInput = true;
                     },
                     A::Input},
        ClassifyCase{"approvals beat failure",
                     [](auto& t) {
                       t.hasPendingApprovals = true;
                       t.status = "failed";
                     },
                     A::Input},
        ClassifyCase{"run status before status",
                     [](auto& t) {
                       // The run status hides the plain status completely. Were `status` read
                       // first, "failed" would turn this row into Error.
                       t.activityRunStatus = "running";
                       t.status = "failed";
                     },
                     A::Working},
        ClassifyCase{"failed beats background tasks",
                     [](auto& t) {
                       // "failed" and "error" both end as Error, but they rank differently:
                       // "failed" wins over background work, while the next row shows "error"
                       // losing to it.
                       t.status = "failed";
                       t.pendingBackgroundTasks = {json::Value(1)};
                     },
                     A::Error},
        ClassifyCase{"background liveness beats error",
                     [](auto& t) {
                       t.status = "error";
                       t.backgroundLiveness = "alive";
                     },
                     A::Background},
        ClassifyCase{"error", [](auto& t) { t.status = "error"; }, A::Error},
        ClassifyCase{"status case counts", [](auto& t) { t.status = "Failed"; }, A::Idle},
        ClassifyCase{"active turn with idle session",
                     [](auto& t) { t.session = session("idle", std::string("turn-1")); },
                     A::Working},
        ClassifyCase{"session status is the last fallback",
                     [](auto& t) { t.session = session("queued"); }, A::Working},
        ClassifyCase{"background tasks beat an active turn",
                     [](auto& t) {
                       // The same session yields Working in the row about the active turn, so the
                       // task list alone moves this one to Background.
                       t.session = session("idle", std::string("turn-1"));
                       t.pendingBackgroundTasks = {json::Value::object()};
                     },
                     A::Background},
        ClassifyCase{"each working status", [](auto& t) { t.activityRunStatus = "preparing"; },
                     A::Working},
        ClassifyCase{"waiting counts as working", [](auto& t) { t.status = "waiting"; },
                     A::Working},
        ClassifyCase{"starting counts as working", [](auto& t) { t.status = "starting"; },
                     A::Working},
        ClassifyCase{"liveness alone", [](auto& t) { t.backgroundLiveness = ""; }, A::Background}));

// Six threads go in. Four are dropped for four separate reasons, and two near misses stay to mark
// where the skipping ends.
TEST(SnapThreadRows, SkippedThreadsGiveNoRowAndNoCount) {
  std::vector<wendra::Thread> threads;
  auto a = thread("archived");
  a.archivedAt = before(10);
  auto d = thread("deleted");
  d.deletedAt = before(10);
  auto s = thread("settled");
  s.settledOverride = "settled";
  auto z = thread("snoozed");
  // One second ahead of kNow is still snoozed.
  z.snoozedUntil = UtcTime{kNow.secs + 1, 0};
  auto keep1 = thread("Settled");
  // The override is compared exactly, so the capitalised word does not hide the thread.
  keep1.settledOverride = "Settled";
  auto keep2 = thread("snooze-ended");
  // A snooze that ends exactly now is over: a thread is hidden while the end lies strictly after
  // the current time.
  keep2.snoozedUntil = kNow;
  threads = {a, d, s, z, keep1, keep2};
  wendra::Shell shell{{}, threads};
  std::vector<NodeShell> shells;
  shells.push_back({"n", shell});
  auto step = thread_step(shells, kNow);
  EXPECT_EQ(row_ids(step.threads), (std::vector<std::string>{"n/Settled", "n/snooze-ended"}));
  ASSERT_EQ(step.wendra.size(), 1u);
  // The node total is taken after skipping, 2 of 6, so it agrees with the rows shown.
  EXPECT_EQ(step.wendra[0].total, 2u);
}

// Three passes over one thread. Each pass removes the source that won before, which exposes the
// next fallback for provider and start time without building a new thread.
TEST(SnapThreadRows, Fields) {
  auto t = thread("t1");
  t.projectId = "p2";
  t.providerInstanceId = "inst";
  // Provider "codex" is present from the start but loses to providerInstanceId; it shows up in the
  // second pass once that is reset.
  t.session = wendra::Session{"idle", std::string("codex"), std::nullopt};
  t.modelSelection = json::Value::parse(R"({"model":"x","effort":"high"})");
  t.branch = "main";
  // This turn start of 5 never reaches a row: latestRunStartedAt (6) wins in the first pass and
  // activityRunStartedAt (7) in the second.
  t.latestTurn = wendra::Turn{UtcTime{5, 0}, std::nullopt};
  t.latestRunStartedAt = UtcTime{6, 0};
  t.planProgress = wendra::PlanProgress{"S", 2, 5};
  // Two projects share the id p2. The first in the list supplies the name, so the row says "two"
  // and not "shadow".
  std::vector<wendra::Project> projects = {{"p1", "one"}, {"p2", "two"}, {"p2", "shadow"}};
  auto rows = thread_rows({t}, kNow, "alpha", projects);
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  EXPECT_EQ(r.id, "t1");
  EXPECT_EQ(r.node, "alpha");
  EXPECT_EQ(r.title, "title t1");
  EXPECT_EQ(r.project, "two");
  EXPECT_EQ(r.provider, "inst");
  EXPECT_EQ(r.model, "x");
  EXPECT_EQ(r.branch, "main");
  EXPECT_EQ(r.turn_started, (UtcTime{6, 0}));
  EXPECT_EQ(r.updated, kNow);
  EXPECT_EQ(r.plan, (wendra::PlanProgress{"S", 2, 5}));

  t.providerInstanceId.reset();
  t.latestRunStartedAt.reset();
  t.activityRunStartedAt = UtcTime{7, 0};
  // An id without a matching project gives an empty project name; the id itself is not shown in
  // its place.
  t.projectId = "nope";
  auto r2 = thread_rows({t}, kNow, "alpha", projects)[0];
  EXPECT_EQ(r2.provider, "codex");
  EXPECT_EQ(r2.turn_started, (UtcTime{7, 0}));
  EXPECT_EQ(r2.project, "");

  t.activityRunStartedAt.reset();
  // Here the turn has its second time but not its first. That time must not be taken for a start,
  // so the row has none.
  t.latestTurn = wendra::Turn{std::nullopt, UtcTime{9, 0}};
  t.session.reset();
  auto r3 = thread_rows({t}, kNow, "alpha", projects)[0];
  EXPECT_FALSE(r3.turn_started);
  EXPECT_FALSE(r3.provider);
  // With no turn at all the lookup must still cope and leave the start empty.
  t.latestTurn.reset();
  EXPECT_FALSE(thread_rows({t}, kNow, "alpha", projects)[0].turn_started);
}

// The model comes from the selection's "model" member, and solely when that is a string. The list
// covers a number, an object and null as that member, then selections that are an array, a bare
// string or null, and an object lacking the member. Each leaves the model empty and the row itself
// intact.
TEST(SnapThreadRows, ModelOnlyFromAStringMember) {
  for (const char* sel : {R"({"model":3})", R"({"model":{"id":"x"}})", R"({"model":null})",
                          R"(["x"])", R"("x")", "null", R"({"name":"x"})"}) {
    auto t = thread("t");
    t.modelSelection = json::Value::parse(sel);
    EXPECT_FALSE(thread_rows({t}, kNow, "n", {})[0].model) << sel;
  }
}

// Rows from all nodes are merged into one list: input first, then working, background, error and
// idle, with the newest update first inside a group. So gamma/in2 (5 s old) precedes alpha/in (a
// day old) although alpha is listed first. On equal times alpha precedes gamma and idle-a precedes
// idle-b; input order and name order agree in both cases, so this test does not tell them apart.
TEST(SnapThreadStep, OrderCountsAndFailedNodes) {
  auto w_old = thread("w-old", before(100));
  w_old.status = "running";
  auto w_new = thread("w-new", before(50));
  w_new.status = "running";
  auto in = thread("in", before(86400));  // exactly a day old: not today
  in.hasPendingUserInput = true;
  auto idle_a = thread("idle-a", before(86399, 900'000'000));  // 86399.9 s: today
  auto idle_b = thread("idle-b", before(86399, 900'000'000));
  auto bg = thread("bg", UtcTime{kNow.secs + 60, 0});  // future counts
  bg.backgroundLiveness = "alive";
  auto err_t = thread("err", before(10));
  err_t.status = "error";

  auto other_in = thread("in2", before(5));
  other_in.hasPendingApprovals = true;
  auto other_w = thread("w-new", before(50));  // same id and time on another node
  other_w.status = "running";

  std::vector<NodeShell> shells;
  shells.push_back({"alpha", wendra::Shell{{}, {w_old, idle_a, in, w_new, bg, idle_b, err_t}}});
  // A node whose fetch failed adds no rows, but it keeps its summary in the list, carrying the
  // error text.
  shells.push_back({"beta", err("connecting…")});
  shells.push_back({"gamma", wendra::Shell{{}, {other_w, other_in}}});
  // Answered with no threads. The numbers equal beta's, and the empty error is what separates the
  // two.
  shells.push_back({"delta", wendra::Shell{}});
  auto step = thread_step(shells, kNow);

  EXPECT_EQ(row_ids(step.threads),
            (std::vector<std::string>{"gamma/in2", "alpha/in", "alpha/w-new", "gamma/w-new",
                                      "alpha/w-old", "alpha/bg", "alpha/err", "alpha/idle-a",
                                      "alpha/idle-b"}));
  ASSERT_EQ(step.wendra.size(), 4u);
  // Seven threads, two of them working. The last number, six, is the count for the last day: "in"
  // is exactly 86400 s old and falls out, while "bg" with its future time stays in.
  EXPECT_EQ(step.wendra[0], (WendraSummary{"alpha", std::nullopt, 7, 2, 1, 1, 6}));
  EXPECT_EQ(step.wendra[1], (WendraSummary{"beta", std::string("connecting…"), 0, 0, 0, 0, 0}));
  EXPECT_EQ(step.wendra[2], (WendraSummary{"gamma", std::nullopt, 2, 1, 0, 1, 2}));
  EXPECT_EQ(step.wendra[3], (WendraSummary{"delta", std::nullopt, 0, 0, 0, 0, 0}));
}

TEST(SnapThreadStep, WithinLastDay) {
  EXPECT_TRUE(within_last_day(kNow, kNow));
  // An age of 86399.000000001 s, inside the day.
  EXPECT_TRUE(within_last_day(before(86399, 1), kNow));
  // The limit is exclusive: 86400 s is already too old.
  EXPECT_FALSE(within_last_day(before(86400), kNow));
  EXPECT_TRUE(within_last_day(UtcTime{kNow.secs + 1'000'000, 0}, kNow));
  // Subtracting these extremes overflows int64_t, which is undefined behaviour for signed
  // integers. The comparison has to give the right answer in both directions without forming that
  // difference.
  EXPECT_FALSE(within_last_day(UtcTime{INT64_MIN, 0}, UtcTime{INT64_MAX, 999'999'999}));
  EXPECT_TRUE(within_last_day(UtcTime{INT64_MAX, 0}, UtcTime{INT64_MIN, 0}));
}

// The agent servers are found through Beszel's node list: without it none is
// asked, and the snapshot says so instead of counting no threads. When they
// were asked and none answered, no count is known either.
TEST(SnapThreadStep, NotAskedOrNoneAnsweredIsNoCountOfZero) {
  struct Case {
    const char* name;
    // A failed list is reported as "Beszel unreachable: " followed by its own text.
    Result<std::vector<beszel::System>> systems;
    std::vector<NodeShell> shells;
    // Empty means that the snapshot carries no error and its thread count can be taken at face
    // value.
    std::optional<std::string> wendra_error;
  };
  beszel::System down{"c3", "gamma", "", "down", std::nullopt};
  std::vector<Case> cases;
  cases.push_back({"Beszel unreachable",
                   err("connection refused"),
                   {},
                   std::string("Beszel unreachable: connection refused")});
  cases.push_back({"no secret for Beszel",
                   err("no secret stored for beszel-identity"),
                   {},
                   std::string("Beszel unreachable: no secret stored for beszel-identity")});
  // The node list itself arrived, and its one node is down. With nobody to ask, having no threads
  // is a real answer and not an error.
  cases.push_back(
      {"no node up: nobody to ask", std::vector<beszel::System>{down}, {}, std::nullopt});
  cases.push_back({"asked, no thread",
                   std::vector<beszel::System>{{"a1", "alpha", "", "up", std::nullopt}},
                   {{"alpha", wendra::Shell{}}},
                   std::nullopt});
  // A failed server is named together with its reason, so the message tells which node to look at.
  cases.push_back({"asked, the one agent server failed",
                   std::vector<beszel::System>{{"a1", "alpha", "", "up", std::nullopt}},
                   {{"alpha", err("timed out")}},
                   std::string("Wendra unreachable: alpha: timed out")});
  const std::vector<beszel::System> two_up{{"a1", "alpha", "", "up", std::nullopt},
                                           {"b2", "beta", "", "up", std::nullopt}};
  // The failures are joined with "; " in the order of the shells, alpha before beta.
  cases.push_back({"every agent server refused the connection",
                   two_up,
                   {{"alpha", err(kConnectText)}, {"beta", err(kConnectText)}},
                   std::string("Wendra unreachable: alpha: can't connect (is Tailscale up?); "
                               "beta: can't connect (is Tailscale up?)")});
  // One answer is enough to clear the error for the whole snapshot, even though alpha's threads
  // are not known.
  cases.push_back({"one agent server answered: the count stands",
                   two_up,
                   {{"alpha", err(kConnectText)}, {"beta", wendra::Shell{}}},
                   std::nullopt});
  // A node without a usable token is being linked: its server was not asked.
  cases.push_back(
      {"every node still being linked",
       two_up,
       {{"alpha", err("connecting\u2026"), false}, {"beta", err("connecting\u2026"), false}},
       std::nullopt});
  // The one server that was asked failed, yet there is no error: the node still being linked is
  // enough to hold the message back.
  cases.push_back({"one node refused, one still being linked",
                   two_up,
                   {{"alpha", err(kConnectText)}, {"beta", err("connecting\u2026"), false}},
                   std::nullopt});
  cases.push_back({"Beszel failed: its reason, not the agent servers'",
                   err("connection refused"),
                   {{"alpha", err(kConnectText)}},
                   std::string("Beszel unreachable: connection refused")});
  // The loop takes a mutable reference because the inputs are moved out of the row. The name and
  // the expected text are left in place, as the checks below still read them.
  for (auto& c : cases) {
    PollInputs in;
    in.systems = std::move(c.systems);
    in.shells = std::move(c.shells);
    Snapshot s = build_snapshot(std::move(in), Thresholds{}, kNow);
    EXPECT_EQ(s.wendra_error, c.wendra_error) << c.name;
    // The field must be present even without an error, as null. The expected text goes in
    // unescaped, so a new row whose text contains a quote or a backslash would not be found.
    const std::string key = c.wendra_error ? R"("wendra_error":")" + *c.wendra_error + '"'
                                           : std::string(R"("wendra_error":null)");
    EXPECT_NE(to_json(s).find(key), std::string::npos) << c.name;
    EXPECT_TRUE(s.threads.empty()) << c.name;
  }
}
