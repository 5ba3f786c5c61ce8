// Start-up decisions that need no display: the command-line rules, the
// first-run marker and the setup step's order.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvenal/ground/result.hpp"
#include "ground/autostart.hpp"

namespace corvenal {

// True when an argument (the program's path included) is exactly "--autostart".
bool has_autostart_flag(const std::vector<std::string>& args);

// The argument after the first "--pair"; nothing when there is no "--pair"
// or it is the last argument.
std::optional<std::string> pair_argument(const std::vector<std::string>& args);

// "index.html?pair=" and the node name, percent-encoded: the name comes from
// Beszel, and valid names (letters, digits, '-') stay as they are.
std::string pair_page(const std::string& node);

inline constexpr const char* kDashboardPage = "index.html";
inline constexpr const char* kFirstRunMarker = ".first-run-done";

// What opens when the event loop is ready, or on a second launch.
struct LaunchAction {
  enum Kind { Nothing, ShowDashboard, OpenPair } kind = Nothing;
  std::string node;  // for OpenPair
  bool operator==(const LaunchAction&) const = default;
};

LaunchAction setup_action(const std::vector<std::string>& args, bool first_run, bool autostart);
LaunchAction second_launch_action(const std::vector<std::string>& args);

// The first run: the marker's metadata cannot be read.
bool is_first_run(const std::filesystem::path& data_dir);

// What the setup step drives; each runs on the main loop.
struct SetupSteps {
  Autostart* autostart = nullptr;
  std::function<Status<>()> install_tray;
  std::function<void()> start_poller;
  std::function<void()> start_update_schedule;
  std::function<void(const std::string& page)> show_dashboard;
  std::function<void(const std::string& node)> open_pair;
};

struct SetupEnv {
  std::filesystem::path data_dir;
  bool autostart = false;
  std::vector<std::string> args;  // the process's own, its path first
};

// The setup step; fails only when the tray cannot be installed.
Status<> run_setup(const SetupEnv& env, const SetupSteps& steps);

// Carries out a launch action with the steps' window services.
void perform(const LaunchAction& action, const SetupSteps& steps);

}  // namespace corvenal
