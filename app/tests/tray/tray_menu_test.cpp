/*
 * Turns a TrayModel into the tray menu and writes that menu out as text lines, so that order, ids,
 * captions and states are compared in one go. The ids join the two halves: build_tray_menu puts
 * them on the items, and handle_tray_menu takes one back as a click and turns it into calls on the
 * actions or the autostart switch. RecordingActions and FakeAutostart receive those calls, and the
 * tests compare the recorded text with the expected one.
 */
#include "tray/tray_menu.hpp"

#include <gtest/gtest.h>

#include "corvenal/ground/config.hpp"
#include "tray/tray_fakes.hpp"

namespace corvenal {
namespace {

using testing::FakeAutostart;
using testing::RecordingActions;
using Kind = MenuItem::Kind;

// One line per item: kind, id, caption, enabled/checked; submenus indented.
void flatten(const Menu& menu, std::vector<std::string>& out, const std::string& indent = "") {
  // Depth first: a submenu's own line comes before its children, which are indented two more
  // blanks per level. A separator's id, caption and state are left out of the comparison.
  for (const auto& m : menu) {
    if (m.kind == Kind::Separator) {
      out.push_back(indent + "---");
      continue;
    }
    std::string line = indent + m.id + " = " + m.caption;
    if (!m.enabled) line += " [off]";
    if (m.kind == Kind::Check) line += m.checked ? " [x]" : " [ ]";
    out.push_back(line);
    if (m.kind == Kind::Submenu) flatten(m.children, out, indent + "  ");
  }
}

std::vector<std::string> flat(const TrayModel& model) {
  std::vector<std::string> out;
  flatten(build_tray_menu(model), out);
  return out;
}

TEST(TrayMenu, BeforeAnySnapshot) {
  TrayModel model;
  model.tooltip = "Corvenal \u2014 checking Drumal\u2026";
  model.headline = "Checking Drumal\u2026";
  // With nodes, notes and runs all empty, two separators stand next to each other above the
  // dashboard. An empty pair list turns the pair item off, while the runners submenu keeps its
  // page link. The version in the quit caption is written out here and in FullModel, so both lists
  // change with it.
  const std::vector<std::string> want = {
      "headline = Checking Drumal\u2026 [off]",
      "---",
      "---",
      "dashboard = Open dashboard",
      "runners = Forgejo runners",
      "  runners-page = Open Forgejo runners",
      "pair = Pair Wendra device [off]",
      "beszel = Open Beszel",
      "semaphore = Open Semaphore",
      "refresh = Refresh now",
      "updates = Check for updates",
      "autostart = Launch at startup [ ]",
      "---",
      "quit = Quit Corvenal v0.4.4",
  };
  EXPECT_EQ(flat(model), want);
}

TEST(TrayMenu, FullModel) {
  TrayModel model;
  model.headline = "2 problems";
  model.nodes = {{"a1", "alpha line"}, {"b2", "beta line"}};
  model.pair = {"alpha"};
  model.notes = {"Beszel: timed out", "Semaphore: sign-in rejected"};
  model.runs = {"r0", "r1"};
  model.runners = {"2 runners", "boom"};
  model.autostart = true;
  // Node and pair ids carry the node's id or name, but notes, runs and runners are numbered from 0
  // by their place in the model.
  const std::vector<std::string> want = {
      "headline = 2 problems [off]",
      "---",
      "node:a1 = alpha line",
      "node:b2 = beta line",
      "note:0 = Beszel: timed out [off]",
      "note:1 = Semaphore: sign-in rejected [off]",
      "---",
      "run:0 = r0",
      "run:1 = r1",
      "---",
      "dashboard = Open dashboard",
      "runners = Forgejo runners",
      "  runner:0 = 2 runners [off]",
      "  runner:1 = boom [off]",
      "  runners-page = Open Forgejo runners",
      "pair = Pair Wendra device",
      "  pair:alpha = alpha",
      "beszel = Open Beszel",
      "semaphore = Open Semaphore",
      "refresh = Refresh now",
      "updates = Check for updates",
      "autostart = Launch at startup [x]",
      "---",
      "quit = Quit Corvenal v0.4.4",
  };
  EXPECT_EQ(flat(model), want);
}

Config test_config() {
  Config c = Config::defaults();
  c.beszel_url = "https://beszel.example/";
  c.semaphore_url = "https://sem.example//";
  c.semaphore_project = 7;
  c.forgejo_url = "https://git.example";
  c.forgejo_org = "lab";
  return c;
}

TEST(TrayMenu, EveryIdActs) {
  const Config config = test_config();
  const std::string runners = "open " + runners_page_url(config);
  struct Case {
    std::string id;
    std::vector<std::string> calls;
  };
  // A node opens the Beszel address as configured, and a run opens the project's history page,
  // whatever follows the colon. For a pair the rest of the id is the name, blanks included. The
  // ids with no calls belong to items that just show text, to the pair parent, or to no item.
  const std::vector<Case> cases = {
      {"beszel", {"open https://beszel.example/"}},
      {"node:a1", {"open https://beszel.example/"}},
      {"dashboard", {"show index.html"}},
      {"semaphore", {"open https://sem.example/project/7/history"}},
      {"run:3", {"open https://sem.example/project/7/history"}},
      {"runners-page", {runners}},
      {"pair:alpha one", {"pair alpha one"}},
      {"refresh", {"refresh"}},
      {"updates", {"show index.html", "updates"}},
      {"quit", {"quit 0"}},
      {"headline", {}},
      {"note:0", {}},
      {"pair", {}},
      {"runner:1", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    RecordingActions actions;
    FakeAutostart autostart;
    EXPECT_FALSE(handle_tray_menu(c.id, config, autostart, actions)) << c.id;
    EXPECT_EQ(actions.calls, c.calls) << c.id;
    EXPECT_EQ(autostart.switches, 0) << c.id;
  }
}

TEST(TrayMenu, LaunchAtStartupSwitch) {
  const Config config = test_config();
  struct Case {
    bool on, ask_fails, switch_fails;
    bool on_after;
    std::vector<std::string> calls;
  };
  // FakeAutostart counts attempts, so switches is 1 even in the last row, where the switch fails,
  // the setting stays on and the user is notified.
  const std::vector<Case> cases = {
      {false, false, false, true, {}},
      {true, false, false, false, {}},
      {true, true, false, true, {}},  // asking fails: switch it on
      {true, false, true, true, {"notify Couldn't change launch at startup | read-only folder"}},
  };
  for (const auto& c : cases) {
    RecordingActions actions;
    FakeAutostart autostart;
    autostart.on = c.on;
    autostart.ask_fails = c.ask_fails;
    autostart.switch_fails = c.switch_fails;
    EXPECT_TRUE(handle_tray_menu("autostart", config, autostart, actions));
    EXPECT_EQ(autostart.on, c.on_after);
    EXPECT_EQ(autostart.switches, 1);
    EXPECT_EQ(actions.calls, c.calls);
  }
}

}  // namespace
}  // namespace corvenal
