// The snapshot's JSON form is the contract with the page: exact bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvenal/health/snapshot.hpp"

using namespace corvenal;

namespace {

// NaN and the infinities have no JSON form; the number table below feeds them in to show that they
// come out as null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Expected text of a default runners block. Its level starts as "unknown", while the snapshot
// around it starts as "ok". The two adjacent raw literals join into one string, and the j
// delimiter lets the text hold plain quotes.
const char* kEmptyRunners =
    R"j({"configured":false,"level":"unknown","summary":"","online":0,"busy":0,"idle":0,)j"
    R"j("offline":0,"unknown":0,"runners":[],"error":null})j";

}  // namespace

// Only the time is set, so this pins the defaults: lists print as [], unset optionals as null, and
// wendra_history still carries its inner nodes object. The whole string is compared, so adding,
// renaming or moving a key in the writer means changing this text too.
TEST(SnapshotJson, EmptySnapshotCarriesEveryKeyInOrder) {
  Snapshot s;
  s.taken = UtcTime{1741338300, 0};
  EXPECT_EQ(
      to_json(s),
      std::string(R"j({"taken":"2025-03-07T09:05:00Z","level":"ok","headline":"","problems":[],)j"
                  R"j("nodes":[],"latest":[],"recent":[],"day":[],"schedules":[],"history":[],)j"
                  R"j("threads":[],"wendra":[],"wendra_history":{"nodes":{}},"beszel_error":null,)j"
                  R"j("semaphore_error":null,"wendra_error":null,"runners":)j") +
          kEmptyRunners + "}");
}

TEST(SnapshotJson, OptionalSnapshotIsNullBeforeTheFirstCycle) {
  // An empty pointer is a legal input and gives the bare word null, not an error or an empty
  // object.
  EXPECT_EQ(to_json(std::shared_ptr<const Snapshot>()), "null");
  auto s = std::make_shared<const Snapshot>();
  // Comparing the two overloads with each other, not with a literal, keeps them byte for byte
  // alike whatever the format becomes.
  EXPECT_EQ(to_json(s), to_json(*s));
}

// Neighbouring fields mostly get different values, so two swapped keys change the text. The rows
// need not agree with one another: the writer copies what it is given and derives nothing.
TEST(SnapshotJson, EveryRowWritesItsKeysInDeclarationOrder) {
  Snapshot s;
  s.taken = UtcTime{1741338300, 250'000'000};
  s.level = HealthLevel::Critical;
  s.headline = "alpha: disk 95% (+1 more)";
  s.problems = {{HealthLevel::Critical, "alpha: disk 95%"}, {HealthLevel::Unknown, "x"}};
  NodeRow n;
  n.id = "id1";
  n.name = "alpha";
  n.host = "10.0.0.1";
  n.status = "up";
  n.level = HealthLevel::Critical;
  n.reasons = {"disk 95%", "memory 91%"};
  n.cpu = 12.5;
  // A whole number in a floating-point field keeps its decimal part: 91 prints as 91.0. Integer
  // fields such as uptime print without one, here 86400.
  n.memory = 91;
  n.disk = 95.25;
  n.temp = 41.0;
  n.load = std::nullopt;
  n.uptime = 86400;
  n.services_total = 5;
  n.services_failed = 1;
  n.version = "0.9.1";
  s.nodes = {n};
  // Filled by position: id, template id, name, state, start, end, message, user. Reordering the
  // struct's members would silently change what these values mean.
  TaskRow t{12, 3, "Deploy", TaskState::Failed, UtcTime{1741338000, 0}, std::nullopt, "msg", "ann"};
  s.latest = {t};
  s.recent = {t};
  // Stays empty although latest and recent hold a run, which shows that the writer does not fill
  // one list from another.
  s.day = {};
  s.schedules = {{"nightly", "0 3 * * *", "Backup", true}};
  // The first number of a point is milliseconds since the epoch and prints as an integer. The
  // values 2 to 6 are floating-point fields, so they print as 2.0 to 6.0.
  HistorySeries hs{"id1", "alpha", {{1714557600789, 1.5, 2, 3, 4, 5, 6, 55.0, std::nullopt}}};
  s.history = {hs};
  ThreadRow th;
  th.id = "t1";
  th.node = "beta";
  th.title = "Fix \"it\"";
  th.project = "";
  th.activity = ThreadActivity::Input;
  th.provider = "codex";
  th.model = std::nullopt;
  th.branch = "main";
  th.turn_started = UtcTime{1741338000, 123'456'700};
  // 1000 nanoseconds are one microsecond, so six digits are enough and the text ends in .000001Z.
  // The turn start above needs all nine digits.
  th.updated = UtcTime{1741338001, 1000};
  // The plan's keys are written in camel case (completedSteps, totalSteps), unlike the snake case
  // used in the rest of the snapshot.
  th.plan = wendra::PlanProgress{"S", 2, 5};
  // A copy with its remaining optionals cleared, so the same row type is seen once with values and
  // once with nulls.
  ThreadRow th2 = th;
  th2.id = "t2";
  th2.activity = ThreadActivity::Idle;
  th2.provider = std::nullopt;
  th2.branch = std::nullopt;
  th2.turn_started = std::nullopt;
  th2.plan = std::nullopt;
  s.threads = {th, th2};
  // After node and error come total, working, background, input and today. The ellipsis in the
  // second error is valid UTF-8 and passes through unescaped.
  s.wendra = {{"beta", std::nullopt, 2, 0, 0, 1, 2}, {"gamma", "connecting…", 0, 0, 0, 0, 0}};
  s.wendra_history.nodes["beta"] = {{1741338000000, 1, 2, 3}};
  // Inserted after "beta" but written before it, because keys come out in byte order and 'B'
  // (0x42) is less than 'b' (0x62). A node without points keeps its key with an empty list.
  s.wendra_history.nodes["Beta"] = {};
  s.beszel_error = std::nullopt;
  s.semaphore_error = "timed out";
  s.wendra_error = "Beszel unreachable: \"x\"";
  s.runners.configured = true;
  s.runners.level = HealthLevel::Ok;
  s.runners.summary = "1/1 runners online · 1 busy · 0 idle";
  s.runners.online = 1;
  s.runners.busy = 1;
  s.runners.runners = {{7, "r1", "linux", {"docker", "x64"}, RunnerState::Busy, HealthLevel::Ok}};

  const std::string want =
      R"j({"taken":"2025-03-07T09:05:00.250Z","level":"critical","headline":"alpha: disk 95% (+1 more)",)j"
      R"j("problems":[{"level":"critical","text":"alpha: disk 95%"},{"level":"unknown","text":"x"}],)j"
      R"j("nodes":[{"id":"id1","name":"alpha","host":"10.0.0.1","status":"up","level":"critical",)j"
      R"j("reasons":["disk 95%","memory 91%"],"cpu":12.5,"memory":91.0,"disk":95.25,"temp":41.0,)j"
      R"j("load":null,"uptime":86400,"services_total":5,"services_failed":1,"version":"0.9.1"}],)j"
      R"j("latest":[{"id":12,"template_id":3,"name":"Deploy","state":"failed",)j"
      R"j("started":"2025-03-07T09:00:00Z","ended":null,"message":"msg","user":"ann"}],)j"
      R"j("recent":[{"id":12,"template_id":3,"name":"Deploy","state":"failed",)j"
      R"j("started":"2025-03-07T09:00:00Z","ended":null,"message":"msg","user":"ann"}],)j"
      R"j("day":[],"schedules":[{"name":"nightly","cron":"0 3 * * *","template":"Backup","active":true}],)j"
      R"j("history":[{"id":"id1","name":"alpha","points":[{"t":1714557600789,"cpu":1.5,"memory":2.0,)j"
      R"j("net_up":3.0,"net_down":4.0,"disk_read":5.0,"disk_write":6.0,"temp":55.0,"load":null}]}],)j"
      R"j("threads":[{"id":"t1","node":"beta","title":"Fix \"it\"","project":"","activity":"input",)j"
      R"j("provider":"codex","model":null,"branch":"main","turn_started":"2025-03-07T09:00:00.123456700Z",)j"
      R"j("updated":"2025-03-07T09:00:01.000001Z","plan":{"step":"S","completedSteps":2,"totalSteps":5}},)j"
      R"j({"id":"t2","node":"beta","title":"Fix \"it\"","project":"","activity":"idle","provider":null,)j"
      R"j("model":null,"branch":null,"turn_started":null,"updated":"2025-03-07T09:00:01.000001Z","plan":null}],)j"
      R"j("wendra":[{"node":"beta","error":null,"total":2,"working":0,"background":0,"input":1,"today":2},)j"
      R"j({"node":"gamma","error":"connecting…","total":0,"working":0,"background":0,"input":0,"today":0}],)j"
      R"j("wendra_history":{"nodes":{"Beta":[],"beta":[{"t":1741338000000,"working":1,"input":2,"open":3}]}},)j"
      R"j("beszel_error":null,"semaphore_error":"timed out","wendra_error":"Beszel unreachable: \"x\"",)j"
      R"j("runners":{"configured":true,"level":"ok","summary":"1/1 runners online · 1 busy · 0 idle",)j"
      R"j("online":1,"busy":1,"idle":0,"offline":0,"unknown":0,"runners":[{"id":7,"name":"r1","os":"linux",)j"
      R"j("labels":["docker","x64"],"state":"busy","level":"ok"}],"error":null}})j";
  EXPECT_EQ(to_json(s), want);
}

// Each row tests two separate numbers: cpu is a plain double, temp an optional one. The texts are
// what must follow the key, without quotes.
struct NumberCase {
  double cpu;
  std::optional<double> temp;
  const char* cpu_text;
  const char* temp_text;
};
// GoogleTest finds this overload by argument type and uses it to show the parameter when a case
// fails; without it the struct would be dumped as raw bytes.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.cpu_text << "/" << c.temp_text; }

class SnapshotNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(SnapshotNumbers, FloatsFollowTheTextRule) {
  const auto& c = GetParam();
  NodeRow n;
  n.cpu = c.cpu;
  n.temp = c.temp;
  json::Writer w;
  write_json(w, n);
  const std::string out = w.str();
  // The trailing comma closes the match. Without it, an expected 42.0 would also be found in a
  // longer number such as 42.05.
  EXPECT_NE(out.find(std::string("\"cpu\":") + c.cpu_text + ","), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("\"temp\":") + c.temp_text + ","), std::string::npos) << out;
}

// An absent value, NaN and both infinities all become null. Finite values keep ".0" when whole,
// and exponents carry no plus sign or padding: 1e21, 1.5e-7.
INSTANTIATE_TEST_SUITE_P(Table, SnapshotNumbers,
                         ::testing::Values(NumberCase{kNaN, std::nullopt, "null", "null"},
                                           NumberCase{kInf, kNaN, "null", "null"},
                                           NumberCase{-kInf, -kInf, "null", "null"},
                                           NumberCase{42.0, 85.0, "42.0", "85.0"},
                                           NumberCase{1e21, 0.1, "1e21", "0.1"},
                                           NumberCase{-0.5, 1.5e-7, "-0.5", "1.5e-7"},
                                           NumberCase{0.0, 100.0, "0.0", "100.0"}));

struct TimeCase {
  UtcTime t;
  const char* text;
};
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.text; }

class SnapshotTimes : public ::testing::TestWithParam<TimeCase> {};

TEST_P(SnapshotTimes, DatesAreUtcWithTheShortestExactFraction) {
  TaskRow row;
  row.started = GetParam().t;
  json::Writer w;
  write_json(w, row);
  // The quotes on both sides make the match exact, so a missing or extra fraction digit fails.
  EXPECT_NE(w.str().find(std::string("\"started\":\"") + GetParam().text + "\""), std::string::npos)
      << w.str();
}

// The fraction has 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing. 250'000'000
// ns gives .250, 5'000 ns gives .000005, and 123'456'700 ns needs nine because its last three
// digits are 700. The final row is the last second with a four-digit year.
INSTANTIATE_TEST_SUITE_P(
    Table, SnapshotTimes,
    ::testing::Values(TimeCase{{1741338300, 0}, "2025-03-07T09:05:00Z"},
                      TimeCase{{1741338300, 250'000'000}, "2025-03-07T09:05:00.250Z"},
                      TimeCase{{1741338300, 123'456'700}, "2025-03-07T09:05:00.123456700Z"},
                      TimeCase{{1741338300, 5'000}, "2025-03-07T09:05:00.000005Z"},
                      TimeCase{{253402300799, 0}, "9999-12-31T23:59:59Z"}));

TEST(SnapshotJson, BadTextNeverThrowsAndStaysValidJson) {
  Snapshot s;
  // The bytes 0xff and 0xfe cannot occur in UTF-8, and 0x01 is a control character that JSON must
  // escape. The blank after \xfe matters: it ends the hex escape.
  s.headline = std::string("bad \xff\xfe utf8 \x01");
  std::string out;
  ASSERT_NO_THROW(out = to_json(s));
  EXPECT_NE(out.find(R"j("headline":"bad �� utf8 \u0001")j"), std::string::npos) << out;
  EXPECT_TRUE(json::parse_strict(out).ok());
}

// These words go into the JSON as they stand, so changing one changes the contract.
TEST(SnapshotJson, EnumTexts) {
  EXPECT_STREQ(to_text(HealthLevel::Unknown), "unknown");
  EXPECT_STREQ(to_text(HealthLevel::Warn), "warn");
  EXPECT_STREQ(to_text(RunnerState::Offline), "offline");
  EXPECT_STREQ(to_text(TaskState::Stopped), "stopped");
  EXPECT_STREQ(to_text(TaskState::Running), "running");
  EXPECT_STREQ(to_text(ThreadActivity::Background), "background");
  EXPECT_STREQ(to_text(ThreadActivity::Error), "error");
  // The numeric order is what problem and row sorting relies on.
  EXPECT_LT(HealthLevel::Ok, HealthLevel::Unknown);
  EXPECT_LT(HealthLevel::Unknown, HealthLevel::Warn);
  EXPECT_LT(HealthLevel::Warn, HealthLevel::Critical);
  // Just these two pairs are fixed here; the places of the other activities are not checked by
  // this test.
  EXPECT_LT(ThreadActivity::Input, ThreadActivity::Working);
  EXPECT_LT(ThreadActivity::Error, ThreadActivity::Idle);
}
