// The tray logic against a recording view: what reaches the screen, and
// when nothing does.
#include <gtest/gtest.h>

#include "corvenal/health/snapshot.hpp"
#include "ground/state.hpp"
#include "support/fake_clock.hpp"
#include "tray/tray.hpp"
#include "tray/tray_fakes.hpp"

namespace corvenal {
namespace {

using testing::FakeAutostart;
using testing::RecordingActions;

// Keeps the last content it accepted and logs each call by name. A call is logged before its
// failure is returned, so failed attempts appear in calls too.
struct RecordingView : TrayView {
  std::vector<std::string> calls;
  Menu menu;
  std::string tooltip;
  int icon_level = -1;
  bool fail_menu = false;
  bool fail_create = false;

  // Tells the level from the first byte of the image. The values have to match the icons the tray
  // draws; any other byte counts as level 3.
  static int level_of(const TrayIconImage& img) {
    switch (img.rgba[0]) {
      case 63:
        return 0;
      case 139:
        return 1;
      case 245:
        return 2;
      default:
        return 3;
    }
  }
  Status<> create(const TrayIconImage& icon, const std::string& tip, const Menu& m) override {
    calls.push_back("create");
    if (fail_create) return err("no bus");
    icon_level = level_of(icon);
    tooltip = tip;
    menu = m;
    return ok_unit();
  }
  Status<> set_menu(const Menu& m) override {
    calls.push_back("menu");
    // Returns before the assignment, so menu goes on holding what was last on the screen.
    if (fail_menu) return err("menu broke");
    menu = m;
    return ok_unit();
  }
  Status<> set_tooltip(const std::string& tip) override {
    calls.push_back("tooltip");
    tooltip = tip;
    return ok_unit();
  }
  Status<> set_icon(const TrayIconImage& icon) override {
    calls.push_back("icon");
    icon_level = level_of(icon);
    return ok_unit();
  }
  void show_check(const std::string& id, bool checked) override {
    calls.push_back("check " + id + (checked ? " on" : " off"));
  }
};

class TrayRefresh : public ::testing::Test {
 protected:
  TrayRefresh()
      : state(std::make_shared<State>(Config::defaults())),
        tray(view, actions, autostart, state, std::make_shared<test::FakeClock>()) {}

  // Replaces the snapshot in the state and nothing more: the view changes at the next
  // tray.refresh().
  void publish(HealthLevel level, double cpu, const std::string& headline = "1 problem") {
    auto s = std::make_shared<Snapshot>();
    s->level = level;
    s->headline = headline;
    NodeRow n;
    n.id = "n";
    n.name = "alpha";
    n.status = "up";
    n.cpu = cpu;
    s->nodes.push_back(n);
    state->set_last_snapshot(s);
  }
  // Hands over the log and leaves it empty, so each check sees just the calls made since the one
  // before.
  std::vector<std::string> take_calls() { return std::exchange(view.calls, {}); }

  // Members are built in the order of declaration. The tray is last because its constructor is
  // given the others, and so it is also destroyed first.
  RecordingView view;
  RecordingActions actions;
  FakeAutostart autostart;
  std::shared_ptr<State> state;
  Tray tray;
};

TEST_F(TrayRefresh, InstallShowsTheModelBeforeAnySnapshot) {
  EXPECT_FALSE(tray.shown().has_value());
  ASSERT_TRUE(tray.install().ok());
  EXPECT_EQ(take_calls(), std::vector<std::string>{"create"});
  EXPECT_EQ(view.icon_level, 1);
  EXPECT_EQ(view.tooltip, "Corvenal \u2014 checking Drumal\u2026");
  ASSERT_TRUE(tray.shown().has_value());
  EXPECT_EQ(view.menu, build_tray_menu(*tray.shown()));
}

// While an unlock prompt of the keyring is open the tooltip says so, with a
// snapshot or without, and goes back when the prompt has ended.
TEST_F(TrayRefresh, WaitingForTheKeyringIsShownWhileItLasts) {
  ASSERT_TRUE(tray.install().ok());
  const std::string waiting = "Corvenal \u2014 waiting for the keyring: unlock it to go on";
  state->set_keyring_waiting(true);
  tray.refresh();
  EXPECT_EQ(view.tooltip, waiting);
  EXPECT_EQ(tray.shown()->headline, "Waiting for the keyring\u2026");
  state->set_keyring_waiting(false);
  tray.refresh();
  EXPECT_EQ(view.tooltip, "Corvenal \u2014 checking Drumal\u2026");
  // The snapshot arrives before the flag is set, so the waiting text has to win over "All good".
  // Once the flag is cleared the headline returns without another publish().
  publish(HealthLevel::Ok, 5, "All good");
  state->set_keyring_waiting(true);
  tray.refresh();
  EXPECT_EQ(view.tooltip, waiting);
  state->set_keyring_waiting(false);
  tray.refresh();
  EXPECT_EQ(view.tooltip, "Corvenal \u2014 All good");
}

TEST_F(TrayRefresh, InstallFailureIsReturned) {
  view.fail_create = true;
  const auto r = tray.install();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no bus");
  // A model is stored as shown only when the view could be created.
  EXPECT_FALSE(tray.shown().has_value());
}

TEST_F(TrayRefresh, OnlyWhatChangedReachesTheScreen) {
  ASSERT_TRUE(tray.install().ok());
  take_calls();
  struct Step {
    const char* what;
    HealthLevel level;
    double cpu;
    std::vector<std::string> calls;
  };
  // A changed model sends the menu and the tooltip, even though the headline here stays the same;
  // the icon follows only when the level changes. 7.1 and 7.3 both read "CPU 7%", so the second
  // model equals the first and nothing is sent, while 9.0 gives another node line.
  const std::vector<Step> steps = {
      {"first snapshot", HealthLevel::Warn, 7.1, {"menu", "tooltip", "icon"}},
      {"same whole CPU figure", HealthLevel::Warn, 7.3, {}},
      {"CPU figure changes", HealthLevel::Warn, 9.0, {"menu", "tooltip"}},
      {"level changes", HealthLevel::Critical, 9.0, {"menu", "tooltip", "icon"}},
      {"nothing changes", HealthLevel::Critical, 9.0, {}},
  };
  for (const auto& s : steps) {
    publish(s.level, s.cpu);
    tray.refresh();
    EXPECT_EQ(take_calls(), s.calls) << s.what;
  }
  EXPECT_EQ(view.icon_level, 3);
}

// Without an installed view there is nothing to draw on, yet the model is built and kept, with
// level 0 for Ok.
TEST_F(TrayRefresh, RefreshBeforeInstallOnlyStoresTheModel) {
  publish(HealthLevel::Ok, 1);
  tray.refresh();
  EXPECT_TRUE(view.calls.empty());
  ASSERT_TRUE(tray.shown().has_value());
  EXPECT_EQ(tray.shown()->level, 0);
}

TEST_F(TrayRefresh, BrokenMenuKeepsTheOldOneButUpdatesTheRest) {
  ASSERT_TRUE(tray.install().ok());
  const Menu old = view.menu;
  view.fail_menu = true;
  publish(HealthLevel::Ok, 1, "All good");
  tray.refresh();
  // The menu error stops neither the tooltip nor the icon. shown() holds the new model at this
  // point, although the screen still has the old menu.
  EXPECT_EQ(view.menu, old);
  EXPECT_EQ(view.tooltip, "Corvenal \u2014 All good");
  EXPECT_EQ(view.icon_level, 0);
  EXPECT_EQ(tray.shown()->headline, "All good");
}

TEST_F(TrayRefresh, LaunchAtStartupSwitchRedrawsOrRestatesTheCheck) {
  ASSERT_TRUE(tray.install().ok());
  take_calls();
  tray.on_menu("autostart");
  EXPECT_TRUE(autostart.on);
  // The switch changes the model, so the menu and tooltip are sent first and the check state last.
  // The level is the same, so there is no icon call.
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"menu", "tooltip", "check autostart on"}));
  EXPECT_TRUE(tray.shown()->autostart);

  autostart.switch_fails = true;
  tray.on_menu("autostart");
  EXPECT_TRUE(autostart.on);
  // Model unchanged: no redraw, but the check item shows its state again.
  EXPECT_EQ(take_calls(), std::vector<std::string>{"check autostart on"});
  EXPECT_EQ(actions.calls, std::vector<std::string>{
                               "notify Couldn't change launch at startup | read-only folder"});
}

TEST_F(TrayRefresh, ClicksAndActivate) {
  ASSERT_TRUE(tray.install().ok());
  take_calls();
  // Activating the icon shows the same page as the dashboard item. None of these clicks touches
  // the view, since no model has changed.
  tray.on_activate();
  tray.on_menu("refresh");
  tray.on_menu("pair:alpha");
  EXPECT_EQ(actions.calls, (std::vector<std::string>{"show index.html", "refresh", "pair alpha"}));
  EXPECT_TRUE(view.calls.empty());
}

}  // namespace
}  // namespace corvenal
