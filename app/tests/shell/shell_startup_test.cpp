/*
 * Checks the way from the command line to what a start does. The argument helpers find the flags
 * and build the pairing page's address, the decision functions turn them into a LaunchAction, and
 * run_setup carries out the steps in order. Whether a start is the first run depends on a marker
 * file in the data folder, so two run_setup calls on the same folder act as two starts in a row. A
 * fake autostart and a recorder of callbacks stand in for the desktop.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/startup.hpp"
#include "support/temp_dir.hpp"

using namespace corvenal;
using Args = std::vector<std::string>;

TEST(StartupArgs, AutostartFlagMatchesWholeArgumentsOnly) {
  EXPECT_TRUE(has_autostart_flag({"/usr/bin/corvenal", "--autostart"}));
  EXPECT_TRUE(has_autostart_flag({"--autostart"}));  // the program's path counts too
  EXPECT_FALSE(has_autostart_flag({"/usr/bin/corvenal", "--autostart=1"}));
  EXPECT_FALSE(has_autostart_flag({"/usr/bin/corvenal", "--autostartx", "-autostart"}));
}

TEST(StartupArgs, PairArgumentIsTheOneAfterTheFirstPair) {
  EXPECT_EQ(pair_argument({"corvenal", "--pair", "alpha"}), "alpha");
  EXPECT_EQ(pair_argument({"corvenal", "--pair", "alpha", "--pair", "beta"}), "alpha");
  // The next word is taken as it stands, even when it looks like a flag.
  EXPECT_EQ(pair_argument({"corvenal", "--pair", "--autostart"}), "--autostart");
  // A missing name gives no value rather than an empty string, which lets the decisions below
  // treat the flag as absent.
  EXPECT_EQ(pair_argument({"corvenal", "--pair"}), std::nullopt);
  EXPECT_EQ(pair_argument({"corvenal", "--pair=alpha"}), std::nullopt);
  EXPECT_EQ(pair_argument({"corvenal"}), std::nullopt);
}

TEST(StartupArgs, PairPageKeepsValidNamesAndEncodesTheRest) {
  EXPECT_EQ(pair_page("alpha"), "index.html?pair=alpha");
  EXPECT_EQ(pair_page("Node-01"), "index.html?pair=Node-01");
  // Left as they are, "&" would begin another parameter and "#" a fragment, and the page would
  // read only "a" as the name.
  EXPECT_EQ(pair_page("a&b=c#d"), "index.html?pair=a%26b%3Dc%23d");
  EXPECT_EQ(pair_page("x y"), "index.html?pair=x%20y");
  // Encoding goes byte by byte: this one character is two bytes in UTF-8 and becomes two escapes.
  EXPECT_EQ(pair_page("\xC3\xA9"), "index.html?pair=%C3%A9");
}

// The autostart flag is passed beside the arguments and not derived from them, so each row must
// keep the two in step.
struct LaunchCase {
  Args args;
  bool first_run, autostart;
  LaunchAction expected;
};

TEST(StartupDecision, SetupActionTable) {
  using A = LaunchAction;
  // A pair name wins over everything else, even a quiet autostart. Without one, the dashboard
  // opens unless this is a later run started with --autostart; a "--pair" that lacks its name
  // changes nothing.
  const LaunchCase cases[] = {
      {{"c"}, true, false, {A::ShowDashboard, {}}},
      {{"c", "--autostart"}, true, true, {A::ShowDashboard, {}}},  // first run opens anyway
      {{"c", "--autostart"}, false, true, {A::Nothing, {}}},
      {{"c"}, false, false, {A::ShowDashboard, {}}},
      {{"c", "--pair", "alpha"}, false, false, {A::OpenPair, "alpha"}},
      {{"c", "--autostart", "--pair", "alpha"}, false, true, {A::OpenPair, "alpha"}},
      {{"c", "--pair"}, false, false, {A::ShowDashboard, {}}},
      {{"c", "--autostart", "--pair"}, false, true, {A::Nothing, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setup_action(c.args, c.first_run, c.autostart), c.expected)
        << testing::PrintToString(c.args) << " first=" << c.first_run;
  }
}

TEST(StartupDecision, SecondLaunchTable) {
  using A = LaunchAction;
  EXPECT_EQ(second_launch_action({"c", "--pair", "alpha"}), (A{A::OpenPair, "alpha"}));
  EXPECT_EQ(second_launch_action({"c", "--pair"}), (A{A::ShowDashboard, {}}));
  EXPECT_EQ(second_launch_action({"c"}), (A{A::ShowDashboard, {}}));
  // Here --autostart does not keep the window closed, unlike in a later first launch: a second
  // launch shows the dashboard.
  EXPECT_EQ(second_launch_action({"c", "--autostart"}), (A{A::ShowDashboard, {}}));
}

// The counter goes up before the failure check, so enables counts attempts, while on changes only
// when enabling succeeds.
class FakeAutostart : public Autostart {
 public:
  Result<bool> is_enabled() override { return on; }
  Status<> enable() override {
    ++enables;
    if (fail) return err(std::string("no autostart folder"));
    on = true;
    return ok_unit();
  }
  Status<> disable() override {
    on = false;
    return ok_unit();
  }
  bool on = false, fail = false;
  int enables = 0;
};

// The callbacks hold this recorder and a pointer to the autostart fake, so both must outlive the
// returned steps. They share one list, which makes the order between different steps visible.
struct Recorder {
  std::vector<std::string> calls;
  SetupSteps steps(FakeAutostart& a, bool tray_fails = false) {
    SetupSteps s;
    s.autostart = &a;
    s.install_tray = [this, tray_fails]() -> Status<> {
      calls.push_back("tray");
      if (tray_fails) return err(std::string("no tray"));
      return ok_unit();
    };
    s.start_poller = [this] { calls.push_back("poller"); };
    s.start_update_schedule = [this] { calls.push_back("updates"); };
    s.show_dashboard = [this](const std::string& p) { calls.push_back("show " + p); };
    s.open_pair = [this](const std::string& n) { calls.push_back("pair " + n); };
    return s;
  }
};

TEST(StartupSetup, FirstRunEnablesAutostartWritesMarkerAndOpensDashboard) {
  test::TempDir dir;
  FakeAutostart autostart;
  Recorder r;
  // The first run shows in the marker's absence, which must be read before the marker is written.
  // It opens the dashboard although the autostart flag is true.
  ASSERT_TRUE(run_setup({dir.path(), true, {"c", "--autostart"}}, r.steps(autostart)));
  EXPECT_EQ(autostart.enables, 1);
  EXPECT_TRUE(std::filesystem::exists(dir / ".first-run-done"));
  EXPECT_EQ(std::filesystem::file_size(dir / ".first-run-done"), 0u);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"tray", "poller", "updates", "show index.html"}));

  // The second start is a later run: no autostart change, no window.
  Recorder again;
  // The same folder is used again, so the marker from the first call is found.
  ASSERT_TRUE(run_setup({dir.path(), true, {"c", "--autostart"}}, again.steps(autostart)));
  EXPECT_EQ(autostart.enables, 1);
  EXPECT_EQ(again.calls, (std::vector<std::string>{"tray", "poller", "updates"}));
}

TEST(StartupSetup, AutostartFailureIsWarnedAndMarkerStillWritten) {
  test::TempDir dir;
  FakeAutostart autostart;
  autostart.fail = true;
  Recorder r;
  // Failing to enable autostart does not fail the setup. With the marker written all the same, the
  // next start is a later run and does not try again.
  ASSERT_TRUE(run_setup({dir.path(), false, {"c", "--pair", "beta"}}, r.steps(autostart)));
  EXPECT_TRUE(std::filesystem::exists(dir / ".first-run-done"));
  EXPECT_EQ(r.calls, (std::vector<std::string>{"tray", "poller", "updates", "pair beta"}));
}

TEST(StartupSetup, TrayFailureStopsBeforeTheTasks) {
  test::TempDir dir;
  FakeAutostart autostart;
  Recorder r;
  // The tray comes first and its error is returned as it is, so neither the poller, the update
  // schedule nor a window is started.
  auto result = run_setup({dir.path(), false, {"c"}}, r.steps(autostart, true));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no tray");
  EXPECT_EQ(r.calls, (std::vector<std::string>{"tray"}));
}

TEST(StartupSetup, UnwritableMarkerMeansFirstRunAgain) {
  test::TempDir dir;
  auto missing = dir / "not-there";  // the data folder could not be made
  FakeAutostart autostart;
  Recorder r;
  ASSERT_TRUE(run_setup({missing, false, {"c"}}, r.steps(autostart)));
  // The marker can't be created in a folder that doesn't exist. Setup still succeeds, but the next
  // start counts as a first run and enables autostart again.
  EXPECT_TRUE(is_first_run(missing));
  EXPECT_EQ(autostart.enables, 1);
}

// A link standing at the marker's name, dangling or not, is an entry like
// any other: the start is a later run and nothing is written through it.
TEST(StartupSetup, MarkerLinkIsNeitherFollowedNorWrittenThrough) {
  namespace fs = std::filesystem;
  for (bool dangling : {true, false}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file outside");
    test::TempDir dir;
    fs::create_directory(dir / "data");
    const auto outside = dir / "outside";
    if (!dangling) dir.write("outside", "keep me");
    fs::create_symlink(outside, dir / "data" / ".first-run-done");
    FakeAutostart autostart;
    Recorder r;
    ASSERT_TRUE(run_setup({dir / "data", true, {"c", "--autostart"}}, r.steps(autostart)));
    // symlink_status looks at the target's own name, so it would notice a file created by writing
    // through the dangling link.
    if (dangling)
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << "created through the link";
    else
      EXPECT_EQ(dir.read("outside"), "keep me");
    EXPECT_TRUE(fs::is_symlink(dir / "data" / ".first-run-done"));
    // A check that follows links would report a dangling one as missing and take this start for a
    // first run, which would enable autostart and open the dashboard.
    EXPECT_FALSE(is_first_run(dir / "data"));
    EXPECT_EQ(autostart.enables, 0);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"tray", "poller", "updates"}));
  }
}
