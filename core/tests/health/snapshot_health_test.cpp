// Node rows, problems, levels and the headline.
#include <gtest/gtest.h>

#include <limits>

#include "corvenal/health/summary.hpp"

using namespace corvenal;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const UtcTime kNow{1741338300, 0};

beszel::System up(std::string name, beszel::Info info) {
  return beszel::System{"id-" + name, name, "host", "up", std::move(info)};
}

beszel::Info readings(double cpu, double mp, double dp, std::optional<double> dt = std::nullopt,
                      std::vector<uint32_t> sv = {}) {
  beszel::Info i;
  i.cpu = cpu;
  i.mp = mp;
  i.dp = dp;
  i.dt = dt;
  i.sv = std::move(sv);
  return i;
}

PollInputs inputs_with(std::vector<beszel::System> systems) {
  PollInputs in;
  in.systems = std::move(systems);
  in.runners = RunnersResult::not_configured();
  return in;
}

}  // namespace

struct NodeCase {
  const char* what;
  beszel::System system;
  HealthLevel level;
  std::vector<std::string> reasons;
};
void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.what; }

class SnapNodeRule : public ::testing::TestWithParam<NodeCase> {};

TEST_P(SnapNodeRule, LevelAndReasons) {
  const auto& c = GetParam();
  NodeRow row = node_row(c.system, Thresholds{});
  EXPECT_EQ(row.level, c.level) << c.what;
  EXPECT_EQ(row.reasons, c.reasons) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SnapNodeRule,
    ::testing::Values(
        NodeCase{"paused ignores readings",
                 {"i", "n", "", "paused", readings(99, 99, 99)},
                 HealthLevel::Ok,
                 {}},
        NodeCase{"down", {"i", "n", "", "down", std::nullopt}, HealthLevel::Critical, {"down"}},
        NodeCase{
            "pending", {"i", "n", "", "pending", std::nullopt}, HealthLevel::Unknown, {"pending"}},
        NodeCase{"empty status", {"i", "n", "", "", std::nullopt}, HealthLevel::Unknown, {""}},
        NodeCase{"status case counts",
                 {"i", "n", "", "Up", readings(0, 0, 0)},
                 HealthLevel::Unknown,
                 {"Up"}},
        NodeCase{"all quiet", up("a", readings(10, 10, 10)), HealthLevel::Ok, {}},
        NodeCase{"disk just below warn", up("a", readings(0, 0, 79.99)), HealthLevel::Ok, {}},
        NodeCase{"disk at warn", up("a", readings(0, 0, 80)), HealthLevel::Warn, {"disk 80%"}},
        NodeCase{"disk just below critical",
                 up("a", readings(0, 0, 89.9)),
                 HealthLevel::Warn,
                 {"disk 90%"}},
        NodeCase{
            "disk at critical", up("a", readings(0, 0, 90)), HealthLevel::Critical, {"disk 90%"}},
        NodeCase{"disk and memory",
                 up("a", readings(10, 95, 95)),
                 HealthLevel::Critical,
                 {"disk 95%", "memory 95%"}},
        NodeCase{"half rounds to even (90.5)",
                 up("a", readings(0, 90.5, 0)),
                 HealthLevel::Warn,
                 {"memory 90%"}},
        NodeCase{"half rounds to even (91.5)",
                 up("a", readings(91.5, 0, 0)),
                 HealthLevel::Warn,
                 {"CPU 92%"}},
        NodeCase{"memory below", up("a", readings(0, 89.99, 0)), HealthLevel::Ok, {}},
        NodeCase{"NaN never meets", up("a", readings(kNaN, kNaN, kNaN, kNaN)), HealthLevel::Ok, {}},
        NodeCase{"temp at level", up("a", readings(0, 0, 0, 85.0)), HealthLevel::Warn, {"85°C"}},
        NodeCase{"temp below", up("a", readings(0, 0, 0, 84.9)), HealthLevel::Ok, {}},
        NodeCase{"order of checks",
                 up("a", readings(99, 99, 85, 90.0, {4, 2})),
                 HealthLevel::Warn,
                 {"disk 85%", "memory 99%", "CPU 99%", "90°C", "2 failed services"}},
        NodeCase{"one service total only",
                 up("a", readings(0, 0, 0, std::nullopt, {5})),
                 HealthLevel::Ok,
                 {}},
        NodeCase{"one failed service",
                 up("a", readings(0, 0, 0, std::nullopt, {5, 1})),
                 HealthLevel::Warn,
                 {"1 failed service"}},
        NodeCase{"three failed services",
                 up("a", readings(0, 0, 0, std::nullopt, {5, 3})),
                 HealthLevel::Warn,
                 {"3 failed services"}},
        NodeCase{"critical stays critical",
                 up("a", readings(95, 0, 95, 99.0, {2, 1})),
                 HealthLevel::Critical,
                 {"disk 95%", "CPU 95%", "99°C", "1 failed service"}},
        NodeCase{"up without info", {"i", "n", "", "up", std::nullopt}, HealthLevel::Ok, {}},
        // A reading no machine gives is shown as a dash, not 309 digits.
        NodeCase{"absurd readings",
                 up("a", readings(1.797e308, 1.797e308, std::numeric_limits<double>::infinity(),
                                  1.797e308)),
                 HealthLevel::Critical,
                 {"disk \u2014%", "memory \u2014%", "CPU \u2014%", "\u2014\u00B0C"}},
        NodeCase{"largest sane reading",
                 up("a", readings(1e6, 1000000.5, 1000001)),
                 HealthLevel::Critical,
                 {"disk \u2014%", "memory \u2014%", "CPU 1000000%"}},
        NodeCase{"temperature far below zero",
                 up("a", readings(0, 0, 0, -1e300)),
                 HealthLevel::Ok,
                 {}}));

TEST(SnapReadings, TextOfAReading) {
  struct C {
    double v;
    const char* text;
  } cases[] = {{0, "0"},           {91.5, "92"},
               {-3.4, "-3"},       {1e6, "1000000"},
               {-1e6, "-1000000"}, {1000000.5, "\u2014"},
               {-1e7, "\u2014"},   {1.797e308, "\u2014"},
               {kNaN, "\u2014"},   {-std::numeric_limits<double>::infinity(), "\u2014"}};
  for (const auto& c : cases) EXPECT_EQ(reading_text(c.v), c.text) << c.v;
}

TEST(SnapHeadline, AbsurdReadingStaysShort) {
  PollInputs in = inputs_with({up("a", readings(1.797e308, 0, 0))});
  auto s = build_snapshot(in, Thresholds{}, kNow);
  ASSERT_EQ(s.problems.size(), 1u);
  EXPECT_EQ(s.problems[0].text, "a: CPU \u2014%");
  EXPECT_EQ(s.headline, "a: CPU \u2014%");
}

TEST(SnapNodeRow, CopiesReadings) {
  beszel::Info info = readings(12.5, 40, 50, 41.5, {5, 0});
  info.la = {0.7, 0.5};
  info.u = 3600;
  info.v = "0.12.0";
  NodeRow row = node_row(beszel::System{"x1", "alpha", "10.0.0.2", "up", info}, Thresholds{});
  EXPECT_EQ(row.id, "x1");
  EXPECT_EQ(row.host, "10.0.0.2");
  EXPECT_EQ(row.cpu, 12.5);
  EXPECT_EQ(row.memory, 40);
  EXPECT_EQ(row.disk, 50);
  EXPECT_EQ(row.temp, 41.5);
  EXPECT_EQ(row.load, 0.7);
  EXPECT_EQ(row.uptime, 3600u);
  EXPECT_EQ(row.services_total, 5u);
  EXPECT_EQ(row.services_failed, 0u);
  EXPECT_EQ(row.version, "0.12.0");

  NodeRow bare = node_row(beszel::System{"x2", "beta", "", "up", std::nullopt}, Thresholds{});
  EXPECT_EQ(bare.cpu, 0);
  EXPECT_FALSE(bare.temp);
  EXPECT_FALSE(bare.load);
  EXPECT_EQ(bare.version, "");
  // Zero thresholds: the zero readings of a bare row meet them.
  Thresholds zero{0, 0, 0, 0, 0};
  EXPECT_EQ(node_row(beszel::System{"x2", "beta", "", "up", std::nullopt}, zero).reasons,
            (std::vector<std::string>{"disk 0%", "memory 0%", "CPU 0%"}));
}

TEST(SnapHeadline, AllClearCountsUpNodes) {
  std::vector<beszel::System> systems = {up("a", readings(1, 1, 1)),
                                         up("b", readings(1, 1, 1)),
                                         {"i", "c", "", "paused", readings(99, 99, 99)}};
  Snapshot s = build_snapshot(inputs_with(systems), Thresholds{}, kNow);
  EXPECT_EQ(s.level, HealthLevel::Ok);
  EXPECT_EQ(s.headline, "All clear · 2/3 nodes up");
  EXPECT_TRUE(s.problems.empty());

  Snapshot empty = build_snapshot(inputs_with({}), Thresholds{}, kNow);
  EXPECT_EQ(empty.headline, "All clear · 0/0 nodes up");
  EXPECT_EQ(empty.taken, kNow);
}

TEST(SnapProblems, SortedMostSevereFirstAndStable) {
  // Push order: node warn, node unknown, node critical, latest failed run
  // (warn), Semaphore cannot fail at the same time, runners offline (warn).
  std::vector<beszel::System> systems = {up("w", readings(0, 0, 85)),
                                         {"i", "u", "", "pending", std::nullopt},
                                         {"i2", "c", "", "down", std::nullopt}};
  PollInputs in = inputs_with(systems);
  semaphore::Task failed;
  failed.id = 4;
  failed.template_id = 1;
  failed.status = "error";
  failed.tpl_alias = "Backup";
  in.tasks = std::vector<semaphore::Task>{failed};
  forgejo::Runner r{1, "r1", "linux", "offline", {}, false};
  forgejo::Runner r2{2, "r2", "linux", "online", {}, false};
  in.runners = RunnersResult::listed({r, r2});
  Snapshot s = build_snapshot(std::move(in), Thresholds{}, kNow);
  ASSERT_EQ(s.problems.size(), 5u);
  EXPECT_EQ(s.problems[0], (Problem{HealthLevel::Critical, "c: down"}));
  EXPECT_EQ(s.problems[1], (Problem{HealthLevel::Warn, "w: disk 85%"}));
  EXPECT_EQ(s.problems[2], (Problem{HealthLevel::Warn, "Last \"Backup\" run failed"}));
  EXPECT_EQ(s.problems[3], (Problem{HealthLevel::Warn, "1 Forgejo runner offline"}));
  EXPECT_EQ(s.problems[4], (Problem{HealthLevel::Unknown, "u: pending"}));
  EXPECT_EQ(s.level, HealthLevel::Critical);
  EXPECT_EQ(s.headline, "c: down (+4 more)");
}

TEST(SnapProblems, EveryServiceFailing) {
  PollInputs in;
  in.systems = err("timed out");
  in.tasks = err("unexpected HTTP 500");
  in.schedules = err("unexpected HTTP 500");
  in.runners = RunnersResult::failed("can't connect (is Tailscale up?)");
  in.stats = {beszel::StatRecord{"id-a", "2024-05-01 10:00:00Z", {}}};
  Snapshot s = build_snapshot(std::move(in), Thresholds{}, kNow);
  ASSERT_EQ(s.problems.size(), 3u);
  EXPECT_EQ(s.problems[0].text, "Beszel unreachable: timed out");
  EXPECT_EQ(s.problems[1].text, "Semaphore unreachable: unexpected HTTP 500");
  EXPECT_EQ(s.problems[2].text, "Forgejo runners: can't connect (is Tailscale up?)");
  for (const auto& p : s.problems) EXPECT_EQ(p.level, HealthLevel::Unknown);
  EXPECT_EQ(s.level, HealthLevel::Unknown);
  EXPECT_EQ(s.headline, "Beszel unreachable: timed out (+2 more)");
  EXPECT_EQ(s.beszel_error, "timed out");
  EXPECT_EQ(s.semaphore_error, "unexpected HTTP 500");
  EXPECT_TRUE(s.nodes.empty());
  EXPECT_TRUE(s.history.empty());
  EXPECT_TRUE(s.latest.empty() && s.recent.empty() && s.day.empty() && s.schedules.empty());
  EXPECT_EQ(s.runners.error, "can't connect (is Tailscale up?)");
}

TEST(SnapProblems, OneProblemIsTheHeadlineAndEmptyStatusKeepsItsColon) {
  Snapshot s =
      build_snapshot(inputs_with({{"i", "alpha", "", "", std::nullopt}}), Thresholds{}, kNow);
  ASSERT_EQ(s.problems.size(), 1u);
  EXPECT_EQ(s.problems[0].text, "alpha: ");
  EXPECT_EQ(s.headline, "alpha: ");
  EXPECT_EQ(s.level, HealthLevel::Unknown);
}

TEST(SnapProblems, RunnersNotConfiguredOrOkRaiseNothing) {
  PollInputs in = inputs_with({});
  Snapshot s = build_snapshot(std::move(in), Thresholds{}, kNow);
  EXPECT_TRUE(s.problems.empty());
  EXPECT_FALSE(s.runners.configured);

  PollInputs in2 = inputs_with({});
  in2.runners = RunnersResult::listed({});
  Snapshot s2 = build_snapshot(std::move(in2), Thresholds{}, kNow);
  ASSERT_EQ(s2.problems.size(), 1u);
  EXPECT_EQ(s2.problems[0], (Problem{HealthLevel::Warn, "No Forgejo runners registered"}));
}
