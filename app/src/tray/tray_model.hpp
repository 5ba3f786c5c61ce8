// What the tray shows, as a plain value: tooltip, icon level and the texts
// of the menu, built from the latest snapshot and the launch-at-log-on state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvenal/ground/time.hpp"

namespace corvenal {

struct Snapshot;
struct NodeRow;
struct TaskRow;

struct TrayModel {
  std::string tooltip;                                     // at most 120 characters
  std::string headline;                                    // at most 70 characters
  std::vector<std::pair<std::string, std::string>> nodes;  // (node id, node line)
  std::vector<std::string> pair;                           // names of the nodes that are "up"
  std::vector<std::string> notes;                          // service errors, at most two
  std::vector<std::string> runs;                           // the first five recent runs
  std::vector<std::string> runners;                        // lines of the runners submenu
  bool autostart = false;
  uint8_t level = 1;  // 0 ok, 1 unknown, 2 warn, 3 critical

  bool operator==(const TrayModel&) const = default;
};

// The first max - 1 characters and "…" when the text has more than max
// characters (Unicode scalar values; invalid UTF-8 bytes count one each).
std::string truncate_chars(std::string_view text, size_t max);

// Upper case by Unicode rules (including "ß" -> "SS"), whatever the process
// locale says.
std::string to_upper_unicode(std::string_view text);

// "name — CPU 8% · mem 41% · disk 63%" (plus temperature and a warning mark)
// for a node that is up; "name — STATUS" otherwise.
std::string node_line(const NodeRow& node);

// "✓ name — 09:05": the start time in local time, with the month and day
// when it is not on today's local date (`now` gives today).
std::string run_line(const TaskRow& run, UtcTime now);

// Tooltip and headline say that the program waits for the keyring's unlock.
void show_keyring_wait(TrayModel& model);

// The model; `snapshot` is null before the first poll cycle has ended.
TrayModel build_tray_model(const Snapshot* snapshot, bool autostart, UtcTime now);

}  // namespace corvenal
