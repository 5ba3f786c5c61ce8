/*
 * Checks how a health snapshot becomes the short texts of the tray: truncation, upper case, one
 * line per node or run, and the whole TrayModel built from them. The expected strings are exact,
 * so they also fix rounding, dashes and length limits. Lengths count characters, with the ellipsis
 * included in the limit. Run lines depend on the local time zone, which their fixture sets for
 * each test and puts back afterwards.
 */
#include "tray/tray_model.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "corvenal/health/snapshot.hpp"

namespace corvenal {
namespace {

// A text over the limit keeps max - 1 characters and gets the ellipsis as the last one: 71 letters
// with a limit of 70 become 69 letters and an ellipsis. A text of exactly max characters stays
// whole, however many bytes it has.
TEST(TrayText, TruncateCountsCharactersNotBytes) {
  const std::string e70(70, 'e');
  const std::string e71(71, 'e');
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  const std::string acc = "\u00E9";        // 2 bytes
  const std::string cjk = "\u6F22";        // 3 bytes
  const std::string emoji = "\U0001F525";  // 4 bytes
  std::string acc70, acc71;
  for (int i = 0; i < 70; ++i) acc70 += acc;
  acc71 = acc70 + acc;
  std::string acc69;
  for (int i = 0; i < 69; ++i) acc69 += acc;
  // The mixed text has six characters, so a limit of 5 keeps four of them and cuts between
  // characters, not inside one. The stray-byte literal is split in two because "cd" are hex digits
  // and would otherwise be read as part of the \xFE escape.
  const std::vector<Case> cases = {
      {e70, 70, e70},
      {e71, 70, std::string(69, 'e') + "\u2026"},
      {acc70, 70, acc70},  // 140 bytes, 70 characters: whole
      {acc71, 70, acc69 + "\u2026"},
      {"ab" + cjk + emoji + "cd", 5, "ab" + cjk + emoji + "\u2026"},
      {"ab" + cjk + emoji + "c", 5, "ab" + cjk + emoji + "c"},
      {emoji + emoji + emoji, 2, emoji + "\u2026"},
      {"", 3, ""},
      {"ab\xFF\xFE"
       "cd",
       4, "ab\xFF\u2026"},  // stray bytes count one each
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.in, c.max), c.out) << c.in;
}

// The sharp s and the fi ligature each become two letters, so a mapping of one character to one
// character is not enough and the character count can grow.
TEST(TrayText, UpperCaseIsUnicode) {
  EXPECT_EQ(to_upper_unicode("down"), "DOWN");
  EXPECT_EQ(to_upper_unicode("pending"), "PENDING");
  EXPECT_EQ(to_upper_unicode("stra\u00DFe"), "STRASSE");
  EXPECT_EQ(to_upper_unicode("\u00E9t\u00E9 \u0434\u0430"), "\u00C9T\u00C9 \u0414\u0410");
  EXPECT_EQ(to_upper_unicode("\uFB01x"), "FIX");
  EXPECT_EQ(to_upper_unicode("i"), "I");  // never the Turkish dotted capital
}

// The base node the cases copy and then alter. Its readings cover the rounding: 7.6 goes up to 8,
// 41.2 down to 41, and 62.5 to the even 62.
NodeRow up_node() {
  NodeRow n;
  n.id = "id1";
  n.name = "alpha";
  n.status = "up";
  n.cpu = 7.6;
  n.memory = 41.2;
  n.disk = 62.5;  // halves go to even
  return n;
}

TEST(TrayText, NodeLines) {
  struct Case {
    const char* what;
    NodeRow node;
    std::string line;
  };
  std::vector<Case> cases;
  cases.push_back({"plain", up_node(), "alpha \u2014 CPU 8% \u00B7 mem 41% \u00B7 disk 62%"});
  // 71.5 rounds to 72 and 62.5 to 62: cutting off the fraction would break the first, rounding
  // halves up the second.
  NodeRow hot = up_node();
  hot.temp = 71.5;
  cases.push_back(
      {"temp", hot, "alpha \u2014 CPU 8% \u00B7 mem 41% \u00B7 disk 62% \u00B7 72\u00B0C"});
  // A reason adds just the warning sign after two blanks; its text does not appear in the line.
  NodeRow warned = hot;
  warned.reasons = {"disk 81%"};
  cases.push_back({"reason", warned,
                   "alpha \u2014 CPU 8% \u00B7 mem 41% \u00B7 disk 62% \u00B7 72\u00B0C  \u26A0"});
  // Any status other than the exact "up" replaces the readings with the status in capitals, and
  // the reason adds no warning sign then.
  NodeRow down = up_node();
  down.status = "down";
  down.reasons = {"down"};
  cases.push_back({"down", down, "alpha \u2014 DOWN"});
  NodeRow capital = up_node();
  capital.status = "Up";  // compared case-sensitively
  cases.push_back({"Up", capital, "alpha \u2014 UP"});
  // A huge finite number, a NaN and an impossible temperature each become a dash, while the good
  // disk reading beside them is still shown.
  NodeRow absurd = up_node();
  absurd.cpu = 1.797e308;
  absurd.memory = std::numeric_limits<double>::quiet_NaN();
  absurd.temp = -1e7;
  cases.push_back(
      {"absurd readings", absurd,
       "alpha \u2014 CPU \u2014% \u00B7 mem \u2014% \u00B7 disk 62% \u00B7 \u2014\u00B0C"});
  for (const auto& c : cases) EXPECT_EQ(node_line(c.node), c.line) << c.what;
}

class TrayRunLines : public ::testing::Test {
 protected:
  // A zone one hour east of UTC, so local and UTC dates differ near midnight.
  void SetUp() override {
    // The value is copied into saved_ because the setenv() below may invalidate the pointer from
    // getenv(). had_ tells an unset variable from an empty one, so that TearDown can restore
    // either.
    const char* tz = std::getenv("TZ");
    if (tz) saved_ = tz;
    had_ = tz != nullptr;
    // POSIX offsets count westwards, so -1 means one hour ahead of UTC. No summer time rule is
    // given, so the offset is the same in March and December.
    setenv("TZ", "CET-1", 1);
    tzset();
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    // The C library keeps the zone it has read, so the restored variable has to be read again or
    // later tests could run in this fixture's zone.
    tzset();
  }
  static UtcTime at(int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi) {
    // The result is dereferenced unchecked, so pass real calendar dates only.
    return *from_civil(CivilTime{y, mo, d, h, mi, 0, 0});
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(TrayRunLines, MarksAndLocalTimes) {
  const UtcTime now = at(2025, 12, 3, 9, 0);  // 10:00 local
  struct Case {
    TaskState state;
    std::optional<UtcTime> started;
    std::string line;
  };
  // The date is left out when the run started on today's local date. 22:50 and 23:10 UTC on Dec 2
  // become 23:50 on Dec 2 and 00:10 on Dec 3, so just the first shows a date. The run of Dec 3 a
  // year earlier shows one too, so the year takes part in the comparison. Without a start time the
  // line ends after the dash.
  const std::vector<Case> cases = {
      {TaskState::Ok, at(2025, 12, 3, 8, 5), "\u2713 deploy \u2014 09:05"},
      {TaskState::Failed, at(2025, 12, 2, 22, 50), "\u2717 deploy \u2014 Dec 2 23:50"},
      {TaskState::Running, at(2025, 12, 2, 23, 10), "\u2026 deploy \u2014 00:10"},
      {TaskState::Stopped, at(2025, 3, 7, 8, 5), "\u25A0 deploy \u2014 Mar 7 09:05"},
      {TaskState::Ok, at(2024, 12, 3, 8, 5), "\u2713 deploy \u2014 Dec 3 09:05"},  // a year ago
      {TaskState::Running, std::nullopt, "\u2026 deploy \u2014 "},
  };
  for (const auto& c : cases) {
    TaskRow run;
    run.name = "deploy";
    run.state = c.state;
    run.started = c.started;
    EXPECT_EQ(run_line(run, now), c.line);
  }
}

TEST(TrayModelBuild, BeforeAnySnapshot) {
  const TrayModel m = build_tray_model(nullptr, true, UtcTime{});
  EXPECT_EQ(m.tooltip, "Corvenal \u2014 checking Drumal\u2026");
  EXPECT_EQ(m.headline, "Checking Drumal\u2026");
  EXPECT_EQ(m.level, 1);
  EXPECT_TRUE(m.autostart);
  EXPECT_TRUE(m.nodes.empty() && m.pair.empty() && m.notes.empty() && m.runs.empty() &&
              m.runners.empty());
}

TEST(TrayModelBuild, FromSnapshot) {
  Snapshot s;
  s.level = HealthLevel::Warn;
  s.headline = std::string(109, 'h');
  NodeRow a = up_node();
  NodeRow b = up_node();
  b.id = "id2";
  b.name = "beta";
  b.status = "paused";
  s.nodes = {a, b};
  s.beszel_error = "can't connect (is Tailscale up?)";
  s.semaphore_error = std::string(80, 's');
  for (int i = 0; i < 8; ++i) {
    TaskRow r;
    r.name = "t" + std::to_string(i);
    s.recent.push_back(r);
  }
  s.runners.summary = std::string(95, 'u');
  s.runners.error = "unexpected HTTP 500";
  RunnerRow r1;
  r1.name = "r1";
  r1.state = RunnerState::Offline;
  RunnerRow r2;
  r2.name = std::string(100, 'n');
  r2.state = RunnerState::Busy;
  RunnerRow r3;
  r3.name = "r3";
  r3.state = RunnerState::Idle;
  RunnerRow r4;
  r4.name = "r4";
  r4.state = RunnerState::Unknown;
  s.runners.runners = {r1, r2, r3, r4};

  const TrayModel m = build_tray_model(&s, false, UtcTime{});
  EXPECT_EQ(m.tooltip, "Corvenal \u2014 " + std::string(109, 'h'));  // 120: whole
  EXPECT_EQ(m.headline, std::string(69, 'h') + "\u2026");
  ASSERT_EQ(m.nodes.size(), 2u);
  EXPECT_EQ(m.nodes[1], (std::pair<std::string, std::string>{"id2", "beta \u2014 PAUSED"}));
  EXPECT_EQ(m.pair, std::vector<std::string>{"alpha"});
  // The prefix counts towards the 70 characters of a note: 11 for "Semaphore: ", 58 letters and
  // the ellipsis.
  EXPECT_EQ(m.notes, (std::vector<std::string>{"Beszel: can't connect (is Tailscale up?)",
                                               "Semaphore: " + std::string(58, 's') + "\u2026"}));
  // Of the eight recent tasks the first five are kept, in order.
  ASSERT_EQ(m.runs.size(), 5u);
  EXPECT_EQ(m.runs[4], "\u2713 t4 \u2014 ");
  // The summary comes first, then the error, then the runners, each line cut at 90 characters. The
  // 100-letter name uses up its line, so the busy state is lost from it.
  EXPECT_EQ(m.runners,
            (std::vector<std::string>{std::string(89, 'u') + "\u2026", "unexpected HTTP 500",
                                      "r1 \u2014 OFFLINE", std::string(89, 'n') + "\u2026",
                                      "r3 \u2014 idle", "r4 \u2014 unknown"}));
  EXPECT_EQ(m.level, 2);

  s.headline += "h";  // 110 characters: the tooltip is cut at 120
  const TrayModel cut = build_tray_model(&s, false, UtcTime{});
  EXPECT_EQ(cut.tooltip, "Corvenal \u2014 " + std::string(108, 'h') + "\u2026");
}

// The submenu offers only names the pair command takes: "all" or a pattern
// would be refused there (it would widen the quick task to other hosts).
TEST(TrayModel, PairOffersOnlyNodeNames) {
  // The nodes are all up, so the name alone decides: "ungrouped" is left out in either case, and
  // so is a name with a blank. The node list itself still shows all seven.
  Snapshot s;
  for (const char* name : {"alpha", "all", "a b", "web*", "edge-2", "ungrouped", "UNGROUPED"}) {
    NodeRow n = up_node();
    n.name = name;
    s.nodes.push_back(n);
  }
  const TrayModel m = build_tray_model(&s, false, UtcTime{});
  EXPECT_EQ(m.nodes.size(), 7u);
  EXPECT_EQ(m.pair, (std::vector<std::string>{"alpha", "edge-2"}));
}

}  // namespace
}  // namespace corvenal
