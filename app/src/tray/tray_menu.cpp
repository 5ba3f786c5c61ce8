/*
 * Turns a TrayModel into menu items and turns a clicked item's id back into an action. The ids are
 * the link between the two halves: build_tray_menu writes them, some with a prefix and a payload,
 * and handle_tray_menu matches the same strings, so both must change together. Actions go out
 * through TrayActions, except the autostart switch, which is made here and reported to the caller
 * by the return value.
 */
#include "tray/tray_menu.hpp"

#include <fmt/format.h>

#include "corvenal/ground/config.hpp"
#include "ground/autostart.hpp"

namespace corvenal {
namespace {

MenuItem item(std::string id, std::string caption, bool enabled = true) {
  MenuItem m;
  m.id = std::move(id);
  m.caption = std::move(caption);
  m.enabled = enabled;
  return m;
}

MenuItem separator() {
  MenuItem m;
  m.kind = MenuItem::Kind::Separator;
  return m;
}

MenuItem submenu(std::string id, std::string caption, bool enabled, Menu children) {
  MenuItem m = item(std::move(id), std::move(caption), enabled);
  m.kind = MenuItem::Kind::Submenu;
  m.children = std::move(children);
  return m;
}

// Safe for an id shorter than the prefix: compare clamps the length, and the shorter text is
// simply unequal.
bool starts_with(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

void switch_autostart(Autostart& autostart, TrayActions& actions) {
  const auto on = autostart.is_enabled();
  // A state that cannot be read counts as off, so the click then tries to enable. build_model in
  // the tray reads it the same way, which keeps the tick and the switch in agreement.
  const auto switched = (on.ok() && on.value()) ? autostart.disable() : autostart.enable();
  if (!switched.ok()) actions.notify("Couldn't change launch at startup", switched.error());
}

}  // namespace

std::string quit_label() { return std::string("Quit Corvenal v") + CORVENAL_VERSION; }

Menu build_tray_menu(const TrayModel& model) {
  Menu menu;
  menu.push_back(item("headline", model.headline, false));
  menu.push_back(separator());
  // The id carries the node's id, yet a click on any node opens the same Beszel address.
  for (const auto& [id, label] : model.nodes) menu.push_back(item("node:" + id, label));
  for (size_t i = 0; i < model.notes.size(); ++i) {
    menu.push_back(item(fmt::format("note:{}", i), model.notes[i], false));
  }
  if (!model.runs.empty()) {
    menu.push_back(separator());
    for (size_t i = 0; i < model.runs.size(); ++i) {
      menu.push_back(item(fmt::format("run:{}", i), model.runs[i]));
    }
  }
  menu.push_back(separator());
  menu.push_back(item("dashboard", "Open dashboard"));

  Menu runners;
  for (size_t i = 0; i < model.runners.size(); ++i) {
    runners.push_back(item(fmt::format("runner:{}", i), model.runners[i], false));
  }
  // Added after the disabled status lines, so the submenu has a usable entry even when the model
  // has no runner lines.
  runners.push_back(item("runners-page", "Open Forgejo runners"));
  menu.push_back(submenu("runners", "Forgejo runners", true, std::move(runners)));

  Menu pair;
  for (const auto& name : model.pair) pair.push_back(item("pair:" + name, name));
  // With no node to pair, the submenu stays visible but is disabled.
  menu.push_back(submenu("pair", "Pair Wendra device", !model.pair.empty(), std::move(pair)));

  menu.push_back(item("beszel", "Open Beszel"));
  menu.push_back(item("semaphore", "Open Semaphore"));
  menu.push_back(item("refresh", "Refresh now"));
  menu.push_back(item("updates", "Check for updates"));
  MenuItem autostart = item("autostart", "Launch at startup");
  autostart.kind = MenuItem::Kind::Check;
  autostart.checked = model.autostart;
  menu.push_back(std::move(autostart));
  menu.push_back(separator());
  menu.push_back(item("quit", quit_label()));
  return menu;
}

std::string semaphore_history_url(const Config& config) {
  std::string base = config.semaphore_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return fmt::format("{}/project/{}/history", base, config.semaphore_project);
}

bool handle_tray_menu(const std::string& id, const Config& config, Autostart& autostart,
                      TrayActions& actions) {
  if (id == "beszel" || starts_with(id, "node:")) {
    actions.open_in_browser(config.beszel_url);
  } else if (id == "dashboard") {
    actions.show_dashboard("index.html");
  } else if (id == "semaphore" || starts_with(id, "run:")) {
    actions.open_in_browser(semaphore_history_url(config));
  } else if (id == "runners-page") {
    actions.open_in_browser(runners_page_url(config));
  } else if (starts_with(id, "pair:")) {
    // Drops the five characters of "pair:", so "pair:web-1" opens the page for web-1.
    actions.open_pair(id.substr(5));
  } else if (id == "refresh") {
    actions.refresh_now();
  } else if (id == "updates") {
    actions.show_dashboard("index.html");
    actions.check_for_updates();
  } else if (id == "autostart") {
    switch_autostart(autostart, actions);
    // True even when the switch failed; the caller then redraws from the state it reads back.
    return true;
  } else if (id == "quit") {
    actions.quit(0);
  }
  // Other clicks change nothing the menu shows; ids without a branch, such as "headline" or
  // "note:0", also end here without an action.
  return false;
}

}  // namespace corvenal
