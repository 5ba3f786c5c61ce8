// Runners block, task rows and their lists, schedules, statistics history.
#include <gtest/gtest.h>

#include <limits>

#include "corvenal/health/summary.hpp"

using namespace corvenal;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A fixed "now" (2025-03-07 09:05:00 UTC) keeps the time windows independent of the real clock.
const UtcTime kNow{1741338300, 0};

// The status is passed as raw text, since turning it into a state is part of what the tests check.
// The label and the system are the same for each runner.
forgejo::Runner runner(uint64_t id, std::string name, std::string status, bool busy = false) {
  return forgejo::Runner{id, std::move(name), "linux", std::move(status), {"x"}, busy};
}

// Starts one minute before kNow, well inside the last day. The created time stays unset, so a test
// that resets the start leaves the task without any time.
semaphore::Task task(uint64_t id, uint64_t tpl, std::string status, std::string alias = "T") {
  semaphore::Task t;
  t.id = id;
  t.template_id = tpl;
  t.status = std::move(status);
  t.tpl_alias = std::move(alias);
  t.start = UtcTime{kNow.secs - 60, 0};
  return t;
}

// Reduces rows to their ids in order, so one comparison checks both which rows were kept and how
// they are sorted.
std::vector<uint64_t> ids(const std::vector<TaskRow>& rows) {
  std::vector<uint64_t> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

}  // namespace

struct RunnersCase {
  const char* what;
  RunnersResult in;
  bool configured;
  HealthLevel level;
  std::string summary;
  std::array<uint64_t, 5> counts;  // online, busy, idle, offline, unknown
};
void PrintTo(const RunnersCase& c, std::ostream* os) { *os << c.what; }

class SnapRunnersRule : public ::testing::TestWithParam<RunnersCase> {};

TEST_P(SnapRunnersRule, LevelSummaryAndCounts) {
  const auto& c = GetParam();
  RunnersSummary s = runners_summary(c.in);
  EXPECT_EQ(s.configured, c.configured) << c.what;
  EXPECT_EQ(s.level, c.level) << c.what;
  EXPECT_EQ(s.summary, c.summary) << c.what;
  // Compared as one array, so a failure shows all five counts together.
  std::array<uint64_t, 5> got{s.online, s.busy, s.idle, s.offline, s.unknown};
  EXPECT_EQ(got, c.counts) << c.what;
}

// The first matching rule wins: not configured, failed, no runners, all offline, some offline,
// some unknown, all online. A failed query still counts as configured. Status text must match
// exactly, so "Online", "idle" and "" are all unknown. The online count is busy plus idle, as in 3
// = 1 + 2 in the last row.
INSTANTIATE_TEST_SUITE_P(
    Table, SnapRunnersRule,
    ::testing::Values(
        RunnersCase{"not configured",
                    RunnersResult::not_configured(),
                    false,
                    HealthLevel::Unknown,
                    "Set up Forgejo runner monitoring",
                    {0, 0, 0, 0, 0}},
        RunnersCase{"failed",
                    RunnersResult::failed("timed out"),
                    true,
                    HealthLevel::Unknown,
                    "Forgejo runners unavailable",
                    {0, 0, 0, 0, 0}},
        RunnersCase{"none",
                    RunnersResult::listed({}),
                    true,
                    HealthLevel::Warn,
                    "No Forgejo runners registered",
                    {0, 0, 0, 0, 0}},
        RunnersCase{"all offline",
                    RunnersResult::listed({runner(1, "a", "offline"), runner(2, "b", "offline"),
                                           runner(3, "c", "offline")}),
                    true,
                    HealthLevel::Critical,
                    "All Forgejo runners offline",
                    {0, 0, 0, 3, 0}},
        RunnersCase{"one of three offline",
                    RunnersResult::listed({runner(1, "a", "offline"), runner(2, "b", "online"),
                                           runner(3, "c", "online")}),
                    true,
                    HealthLevel::Warn,
                    "1 Forgejo runner offline",
                    {2, 0, 2, 1, 0}},
        RunnersCase{"two of three offline",
                    RunnersResult::listed({runner(1, "a", "offline"), runner(2, "b", "offline"),
                                           runner(3, "c", "online", true)}),
                    true,
                    HealthLevel::Warn,
                    "2 Forgejo runners offline",
                    {1, 1, 0, 2, 0}},
        RunnersCase{"offline decides before unknown",
                    RunnersResult::listed({runner(1, "a", "offline"), runner(2, "b", ""),
                                           runner(3, "c", "online")}),
                    true,
                    HealthLevel::Warn,
                    "1 Forgejo runner offline",
                    {1, 0, 1, 1, 1}},
        RunnersCase{"one unknown",
                    RunnersResult::listed({runner(1, "a", "Online"), runner(2, "b", "online")}),
                    true,
                    HealthLevel::Unknown,
                    "1 Forgejo runner with unknown status",
                    {1, 0, 1, 0, 1}},
        RunnersCase{"two unknown",
                    RunnersResult::listed({runner(1, "a", "idle"), runner(2, "b", "")}),
                    true,
                    HealthLevel::Unknown,
                    "2 Forgejo runners with unknown status",
                    {0, 0, 0, 0, 2}},
        RunnersCase{"all online, one busy",
                    RunnersResult::listed({runner(1, "a", "online", true), runner(2, "b", "online"),
                                           runner(3, "c", "online")}),
                    true,
                    HealthLevel::Ok,
                    "3/3 runners online · 1 busy · 2 idle",
                    {3, 1, 2, 0, 0}}));

TEST(SnapRunners, RowsSortByNameBytesThenIdWithTheirStateAndLevel) {
  // 'B' (0x42) sorts before 'a' (0x61) because bytes are compared, not letters. The two runners
  // named "a" are then ordered by id, 2 before 9, against their input order.
  RunnersSummary s = runners_summary(
      RunnersResult::listed({runner(5, "b", "online", true), runner(9, "a", "offline"),
                             runner(2, "a", "weird"), runner(1, "B", "online")}));
  ASSERT_EQ(s.runners.size(), 4u);
  EXPECT_EQ(s.runners[0], (RunnerRow{1, "B", "linux", {"x"}, RunnerState::Idle, HealthLevel::Ok}));
  EXPECT_EQ(s.runners[1],
            (RunnerRow{2, "a", "linux", {"x"}, RunnerState::Unknown, HealthLevel::Unknown}));
  // One offline runner is a warning on its own row; Critical is for the block when all of them are
  // offline.
  EXPECT_EQ(s.runners[2],
            (RunnerRow{9, "a", "linux", {"x"}, RunnerState::Offline, HealthLevel::Warn}));
  EXPECT_EQ(s.runners[3], (RunnerRow{5, "b", "linux", {"x"}, RunnerState::Busy, HealthLevel::Ok}));
  // A prefix sorts first; bytes above 0x7f after ASCII.
  RunnersSummary p = runners_summary(RunnersResult::listed(
      {runner(1, "\xc3\xa9", "online"), runner(2, "ab", "online"), runner(3, "a", "online")}));
  EXPECT_EQ(p.runners[0].name, "a");
  EXPECT_EQ(p.runners[1].name, "ab");
  // The name is "é" in UTF-8. Its first byte, 0xc3, must compare as unsigned: as a signed char it
  // would be negative and sort before "a".
  EXPECT_EQ(p.runners[2].name, "\xc3\xa9");
  EXPECT_FALSE(p.error);
}

TEST(SnapTasks, RowFields) {
  // The empty alias makes the row fall back to a name built from the template id, "Template 7".
  semaphore::Task t = task(7, 7, "success", "");
  // Without a start time the row takes the created time, here 100.
  t.start.reset();
  t.created = UtcTime{100, 0};
  t.end = UtcTime{200, 0};
  t.message = "m";
  t.user_name = "ann";
  TaskRow row = task_row(t);
  EXPECT_EQ(row, (TaskRow{7, 7, "Template 7", TaskState::Ok, UtcTime{100, 0}, UtcTime{200, 0}, "m",
                          "ann"}));
  t.created.reset();
  // With both times gone the row's start stays empty; no time is made up.
  EXPECT_FALSE(task_row(t).started);

  // Three exact words mean a finished task. Other text counts as running, including "Success",
  // because case matters.
  for (auto [status, state] :
       std::vector<std::pair<std::string, TaskState>>{{"success", TaskState::Ok},
                                                      {"error", TaskState::Failed},
                                                      {"stopped", TaskState::Stopped},
                                                      {"waiting", TaskState::Running},
                                                      {"running", TaskState::Running},
                                                      {"Success", TaskState::Running}}) {
    EXPECT_EQ(task_row(task(1, 1, status)).state, state) << status;
  }
}

TEST(SnapTasks, ListsCutFromTheRows) {
  // All three start at the same moment, so the ids show the order: newest first, 12, 11, 10.
  // Template 3 has runs 12 and 10 and keeps 12; template 4 keeps 11.
  std::vector<semaphore::Task> tasks = {task(10, 3, "success"), task(12, 3, "error"),
                                        task(11, 4, "success")};
  auto rows = task_rows(tasks);
  EXPECT_EQ(ids(rows), (std::vector<uint64_t>{12, 11, 10}));
  EXPECT_EQ(ids(latest_per_template(rows)), (std::vector<uint64_t>{12, 11}));

  std::vector<semaphore::Task> twenty;
  for (uint64_t i = 1; i <= 20; ++i) twenty.push_back(task(i, i, "success"));
  auto recent = recent_runs(task_rows(twenty));
  // The list is cut to 15 rows from the newest end: of 1 to 20, the ids 20 down to 6 remain.
  ASSERT_EQ(recent.size(), 15u);
  EXPECT_EQ(recent.front().id, 20u);
  EXPECT_EQ(recent.back().id, 6u);
}

TEST(SnapTasks, DayWindow) {
  auto at = [](int64_t secs_before, uint32_t nanos_before = 0) {
    UtcTime t{kNow.secs - secs_before, 0};
    if (nanos_before) {
      // Nanoseconds count forward from the second, so going back by a part of a second borrows a
      // whole one. For 86399.5 s before now, the time is now minus 86400 s plus 500'000'000 ns.
      t.secs -= 1;
      t.nanos = 1'000'000'000 - nanos_before;
    }
    return t;
  };
  std::vector<semaphore::Task> tasks = {task(1, 1, "success"), task(2, 1, "success"),
                                        task(3, 1, "success"), task(4, 1, "success"),
                                        task(5, 1, "success")};
  tasks[0].start = at(86400);                     // exactly a day: too old
  tasks[1].start = at(86399, 500'000'000);        // 86399.5 s
  tasks[2].start = UtcTime{kNow.secs + 3600, 0};  // in the future: counts
  tasks[3].start.reset();                         // no start, no created: never
  tasks[4].start = at(86400, 1);                  // a nanosecond too old
  auto rows = task_rows(tasks);
  // A run counts when it started less than 86400 s ago, so the limit itself is excluded, and there
  // is no upper bound. The result keeps the order of the rows, 3 before 2.
  EXPECT_EQ(ids(runs_last_day(rows, kNow)), (std::vector<uint64_t>{3, 2}));
}

TEST(SnapSchedules, CopiedInOrderAndEmptyWhenFailed) {
  PollInputs in;
  // The source struct has the active flag before the template name and the row has them the other
  // way round, so the values must be matched by field and not by position.
  in.schedules = std::vector<semaphore::Schedule>{{"b", "0 1 * * *", true, "Backup"},
                                                  {"a", "@daily", false, ""}};
  Snapshot s = build_snapshot(std::move(in), Thresholds{}, kNow);
  ASSERT_EQ(s.schedules.size(), 2u);
  // "b" stays ahead of "a": schedules keep their input order and are not sorted.
  EXPECT_EQ(s.schedules[0], (ScheduleRow{"b", "0 1 * * *", "Backup", true}));
  EXPECT_EQ(s.schedules[1], (ScheduleRow{"a", "@daily", "", false}));
  EXPECT_FALSE(s.semaphore_error);
}

TEST(SnapHistory, Points) {
  // The timestamp has a blank between date and time. Its fraction survives as milliseconds:
  // 1714557600000 + 789.
  beszel::StatRecord r{"x", "2024-05-01 10:00:00.789Z", {}};
  r.stats.cpu = 3;
  r.stats.mp = 4;
  // The network and disk lists are read by position and may be short. With one entry, 1200 is the
  // upload and the missing download becomes 0; the empty disk list gives 0 for both.
  r.stats.b = {1200};
  r.stats.t = {{"a", 41.5}, {"b", 55.0}};
  auto p = history_point(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->t, 1714557600789);
  EXPECT_EQ(p->net_up, 1200);
  EXPECT_EQ(p->net_down, 0);
  EXPECT_EQ(p->disk_read, 0);
  EXPECT_EQ(p->disk_write, 0);
  // The highest of the sensors, 41.5 and 55.0, is used.
  EXPECT_EQ(p->temp, 55.0);
  // Unlike the network and disk numbers, a missing load stays empty and does not turn into 0.
  EXPECT_FALSE(p->load);

  r.stats.t = {};
  r.stats.la = {0.25};
  // The second entry is the write value; the extra third one is ignored.
  r.stats.dio = {5, 6, 7};
  p = history_point(r);
  EXPECT_FALSE(p->temp);
  EXPECT_EQ(p->load, 0.25);
  EXPECT_EQ(p->disk_write, 6);

  // A NaN reading must not hide a real one, whether it comes before or after it.
  r.stats.t = {{"a", kNaN}, {"b", 30.0}, {"c", kNaN}};
  EXPECT_EQ(history_point(r)->temp, 30.0);
  r.stats.t = {{"a", kNaN}};
  ASSERT_TRUE(history_point(r)->temp);
  // With nothing but NaN the value is present and is NaN, which differs from having no sensors. It
  // needs isnan because NaN is not equal to itself.
  EXPECT_TRUE(std::isnan(*history_point(r)->temp));

  // Only the first blank is repaired; the zone is required.
  for (const char* bad : {"2024-05-01 10:00:00", "2024-05-01  10:00:00Z", "yesterday", ""}) {
    EXPECT_FALSE(history_point(beszel::StatRecord{"x", bad, {}})) << bad;
  }
  // The offset is applied: 10:00 at +02:00 is 08:00 UTC, two hours before the 10:00 UTC used
  // above.
  EXPECT_EQ(history_point(beszel::StatRecord{"x", "2024-05-01T10:00:00+02:00", {}})->t,
            1714550400000);
}

TEST(SnapHistory, SeriesPerNodeRowInRecordOrder) {
  std::vector<NodeRow> nodes(2);
  nodes[0].id = "n1";
  nodes[0].name = "alpha";
  nodes[1].id = "n2";
  nodes[1].name = "beta";
  // Two of the five records reach alpha. "N1" differs in case, "n9" has no node row, and "bad" is
  // no timestamp, so these are dropped without disturbing the others.
  std::vector<beszel::StatRecord> stats = {{"n1", "2024-05-01 10:01:00Z", {}},
                                           {"N1", "2024-05-01 10:01:00Z", {}},
                                           {"n9", "2024-05-01 10:01:00Z", {}},
                                           {"n1", "bad", {}},
                                           {"n1", "2024-05-01 10:00:00Z", {}}};
  auto series = history_series(nodes, stats);
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].id, "n1");
  EXPECT_EQ(series[0].name, "alpha");
  ASSERT_EQ(series[0].points.size(), 2u);
  // The 10:01 point stays ahead of the 10:00 one: points follow the records and are not sorted by
  // time.
  EXPECT_EQ(series[0].points[0].t, 1714557660000);
  EXPECT_EQ(series[0].points[1].t, 1714557600000);
  // A node without any record still gets its series, so the series line up one to one with the
  // node rows.
  EXPECT_TRUE(series[1].points.empty());
}
