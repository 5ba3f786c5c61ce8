// Recording stand-ins for the shell's side of the tray.
#pragma once

#include <string>
#include <vector>

#include "ground/autostart.hpp"
#include "tray/tray_menu.hpp"

namespace corvenal::testing {

// Each call appends one line, so a test can compare order and arguments together: notify("a", "b")
// gives "notify a | b", quit(3) gives "quit 3".
struct RecordingActions : TrayActions {
  std::vector<std::string> calls;
  void show_dashboard(const std::string& page) override { calls.push_back("show " + page); }
  void open_pair(const std::string& node) override { calls.push_back("pair " + node); }
  void refresh_now() override { calls.push_back("refresh"); }
  void open_in_browser(const std::string& url) override { calls.push_back("open " + url); }
  void check_for_updates() override { calls.push_back("updates"); }
  void notify(const std::string& title, const std::string& body) override {
    calls.push_back("notify " + title + " | " + body);
  }
  void quit(int code) override { calls.push_back("quit " + std::to_string(code)); }
};

// Starts switched off. Tests set the flags to make asking or switching fail independently, and
// read on and switches afterwards.
struct FakeAutostart : Autostart {
  bool on = false;
  bool ask_fails = false;
  bool switch_fails = false;
  int switches = 0;
  Result<bool> is_enabled() override {
    if (ask_fails) return err("no entry");
    return on;
  }
  Status<> enable() override { return flip(true); }
  Status<> disable() override { return flip(false); }

 private:
  // The attempt is counted before the failure check, so a failed switch raises switches but leaves
  // on as it was. Enabling twice counts as two.
  Status<> flip(bool to) {
    ++switches;
    if (switch_fails) return err("read-only folder");
    on = to;
    return ok_unit();
  }
};

}  // namespace corvenal::testing
