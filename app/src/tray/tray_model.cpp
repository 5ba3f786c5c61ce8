/*
 * Flattens a health snapshot into the texts, level and lists that the tray compares and draws.
 * build_tray_model does the whole conversion, calling node_line and run_line for the rows and
 * cutting free text to fixed lengths. It keeps no state and takes the current time as an argument,
 * though run times also depend on the process's time zone. show_keyring_wait is applied afterwards
 * to a finished model.
 */
#include "tray/tray_model.hpp"

#include <fmt/format.h>

#include <ctime>

#include "corvenal/agents/pairing.hpp"
#include "corvenal/health/snapshot.hpp"
#include "corvenal/health/summary.hpp"

namespace corvenal {
namespace {

constexpr size_t kTooltipMax = 120;
constexpr size_t kHeadlineMax = 70;
constexpr size_t kNoteMax = 70;
constexpr size_t kRunnerMax = 90;
constexpr size_t kRunsShown = 5;

// English month names, whatever the process locale says.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Whole number, halves to even.
std::string whole(double v) { return reading_text(v); }

// False when localtime_r cannot represent the time; start_time then yields an empty text.
bool local_time(int64_t secs, std::tm& out) {
  const auto t = static_cast<std::time_t>(secs);
  return localtime_r(&t, &out) != nullptr;
}

std::string start_time(const std::optional<UtcTime>& started, UtcTime now) {
  if (!started) return "";
  std::tm at{}, today{};
  if (!local_time(started->secs, at) || !local_time(now.secs, today)) return "";
  // The year is compared as well, since the same day number recurs every year. A run at 09:05
  // today gives "09:05"; one on 3 March gives "Mar 3 09:05".
  if (at.tm_year == today.tm_year && at.tm_yday == today.tm_yday) {
    return fmt::format("{:02}:{:02}", at.tm_hour, at.tm_min);
  }
  return fmt::format("{} {} {:02}:{:02}", kMonths[at.tm_mon % 12], at.tm_mday, at.tm_hour,
                     at.tm_min);
}

const char* state_mark(TaskState s) {
  switch (s) {
    case TaskState::Ok:
      return "\u2713";
    case TaskState::Failed:
      return "\u2717";
    case TaskState::Running:
      return "\u2026";
    case TaskState::Stopped:
      return "\u25A0";
  }
  // Reached only by a value outside the enumerators; the run line then begins with a space.
  return "";
}

const char* runner_word(RunnerState s) {
  switch (s) {
    case RunnerState::Idle:
      return "idle";
    case RunnerState::Busy:
      return "busy";
    case RunnerState::Offline:
      return "OFFLINE";
    case RunnerState::Unknown:
      return "unknown";
  }
  return "unknown";
}

}  // namespace

std::string node_line(const NodeRow& node) {
  // Any status but the exact text "up" takes this path, where the readings are left out.
  if (node.status != "up") {
    return fmt::format("{} \u2014 {}", node.name, to_upper_unicode(node.status));
  }
  std::string line = fmt::format("{} \u2014 CPU {}% \u00B7 mem {}% \u00B7 disk {}%", node.name,
                                 whole(node.cpu), whole(node.memory), whole(node.disk));
  if (node.temp) line += fmt::format(" \u00B7 {}\u00B0C", whole(*node.temp));
  if (!node.reasons.empty()) line += "  \u26A0";
  return line;
}

std::string run_line(const TaskRow& run, UtcTime now) {
  // Without a usable start time the line still ends in the dash and a space.
  return fmt::format("{} {} \u2014 {}", state_mark(run.state), run.name,
                     start_time(run.started, now));
}

// Replaces two texts only: level, nodes and runs stay as build_tray_model left them.
void show_keyring_wait(TrayModel& m) {
  m.tooltip = "Corvenal \u2014 waiting for the keyring: unlock it to go on";
  m.headline = "Waiting for the keyring\u2026";
}

TrayModel build_tray_model(const Snapshot* snapshot, bool autostart, UtcTime now) {
  TrayModel m;
  m.autostart = autostart;
  if (!snapshot) {
    m.tooltip = "Corvenal \u2014 checking Drumal\u2026";
    m.headline = "Checking Drumal\u2026";
    m.level = static_cast<uint8_t>(HealthLevel::Unknown);
    return m;
  }
  const Snapshot& s = *snapshot;
  // The limit covers the prefix too: "Corvenal — " takes 11 characters, leaving 109 for the
  // headline before it is cut.
  m.tooltip = truncate_chars("Corvenal \u2014 " + s.headline, kTooltipMax);
  m.headline = truncate_chars(s.headline, kHeadlineMax);
  for (const auto& node : s.nodes) {
    m.nodes.emplace_back(node.id, node_line(node));
    // Only names the pair command takes: nothing may widen the quick task.
    if (node.status == "up" && is_node_name(node.name)) m.pair.push_back(node.name);
  }
  if (s.beszel_error) m.notes.push_back(truncate_chars("Beszel: " + *s.beszel_error, kNoteMax));
  if (s.semaphore_error) {
    m.notes.push_back(truncate_chars("Semaphore: " + *s.semaphore_error, kNoteMax));
  }
  for (size_t i = 0; i < s.recent.size() && i < kRunsShown; ++i) {
    m.runs.push_back(run_line(s.recent[i], now));
  }
  // The summary comes first even when empty, then the error, then one line per runner.
  m.runners.push_back(truncate_chars(s.runners.summary, kRunnerMax));
  if (s.runners.error) m.runners.push_back(truncate_chars(*s.runners.error, kRunnerMax));
  for (const auto& r : s.runners.runners) {
    m.runners.push_back(
        truncate_chars(fmt::format("{} \u2014 {}", r.name, runner_word(r.state)), kRunnerMax));
  }
  // The bare number later picks the icon's colour, so HealthLevel's values must keep the order 0
  // ok, 1 unknown, 2 warn, 3 critical.
  m.level = static_cast<uint8_t>(s.level);
  return m;
}

}  // namespace corvenal
