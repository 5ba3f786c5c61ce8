// The tray's texts with GTK started under a user's locale: upper-casing,
// month names and numbers stay the same whatever the locale says. The
// locales are built for the test with localedef into its own folder.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <cwctype>
#include <functional>

#include "corvenal/health/snapshot.hpp"
#include "support/temp_dir.hpp"
#include "tray/tray_model.hpp"

namespace corvenal {
namespace {

class TrayLocale : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    for (const char* name : {"tr_TR", "de_DE"}) {
      const std::string cmd = std::string("localedef -i ") + name + " -f UTF-8 '" +
                              (*dir_ / (std::string(name) + ".UTF-8")).string() + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd << " (needs the locales package)";
    }
    setenv("LOCPATH", dir_->path().c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() {
    setlocale(LC_ALL, "C");
    delete dir_;
  }

  // The user's locale as a desktop session sets it, taken up after GTK.
  static void use_locale(const char* name) {
    setenv("LC_ALL", name, 1);
    ASSERT_NE(setlocale(LC_ALL, ""), nullptr) << name;
  }

  static test::TempDir* dir_;
};
test::TempDir* TrayLocale::dir_ = nullptr;

std::string month_name(int month) {
  std::tm tm{};
  tm.tm_mon = month;
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%b", &tm));
}

// Every text of a model, for readable failures.
std::vector<std::string> texts(const TrayModel& m) {
  std::vector<std::string> out = {m.tooltip, m.headline};
  for (const auto& [id, line] : m.nodes) out.push_back(line);
  for (const auto* part : {&m.pair, &m.notes, &m.runs, &m.runners})
    out.insert(out.end(), part->begin(), part->end());
  return out;
}

Snapshot lab_snapshot() {
  Snapshot s;
  s.level = HealthLevel::Warn;
  s.headline = "initializing: 1 node";
  NodeRow up;
  up.id = "n1";
  up.name = "mirror-i";
  up.status = "up";
  up.cpu = 7.5;
  up.memory = 41.25;
  up.disk = 62.5;
  up.temp = 48.5;
  NodeRow waiting = up;
  waiting.id = "n2";
  waiting.name = "idle-box";
  waiting.status = "initializing";
  s.nodes = {up, waiting};
  TaskRow run;
  run.name = "deploy";
  run.state = TaskState::Failed;
  run.started = *from_civil(CivilTime{2025, 3, 7, 8, 5, 0, 0});
  s.recent = {run};
  s.runners.summary = "no runners";
  return s;
}

TEST_F(TrayLocale, TextsDoNotFollowTheLocale) {
  const UtcTime now = *from_civil(CivilTime{2025, 12, 3, 9, 0, 0, 0});
  const Snapshot s = lab_snapshot();
  setlocale(LC_ALL, "C");
  const TrayModel in_c = build_tray_model(&s, true, now);
  ASSERT_EQ(in_c.runs, std::vector<std::string>{"\u2717 deploy \u2014 Mar 7 08:05"});
  ASSERT_EQ(in_c.nodes[0].second,
            "mirror-i \u2014 CPU 8% \u00B7 mem 41% \u00B7 disk 62% \u00B7 48\u00B0C");
  ASSERT_EQ(in_c.nodes[1].second, "idle-box \u2014 INITIALIZING");
  const std::string json_in_c = to_json(s);

  struct Case {
    const char* locale;
    // What shows that the locale is really in force.
    std::function<bool()> in_force;
  };
  const std::vector<Case> cases = {
      {"tr_TR.UTF-8", [] { return std::towupper(L'i') == L'\u0130'; }},
      {"de_DE.UTF-8", [] { return month_name(2) == "M\u00E4r"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    use_locale(c.locale);
    ASSERT_TRUE(c.in_force()) << "the locale did not take";
    EXPECT_EQ(texts(build_tray_model(&s, true, now)), texts(in_c));
    EXPECT_EQ(to_upper_unicode("pending, idle"), "PENDING, IDLE");
    EXPECT_EQ(to_json(s), json_in_c);  // the page's numbers keep their point
  }
  setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace corvenal
