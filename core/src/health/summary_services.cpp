/*
 * Turns fetched runners, tasks, schedules and host statistics into summary rows, counts and health
 * levels, with no I/O and no state kept between calls. Task data should pass through task_rows
 * first: it puts the highest id in front, and latest_per_template and recent_runs simply take the
 * leading rows. history_series likewise keeps the order of the records it is given.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>
#include <unordered_map>

#include "corvenal/health/summary.hpp"

namespace corvenal {

namespace {

const char* plural(uint64_t n) { return n == 1 ? "" : "s"; }

// The busy flag counts only while the runner is online. One offline runner is just Warn here;
// runners_summary decides on Critical. A status other than the two known words gives Unknown, not
// an error.
RunnerRow runner_row(const forgejo::Runner& r) {
  RunnerRow row;
  row.id = r.id;
  row.name = r.name;
  row.os = r.os;
  row.labels = r.labels;
  if (r.status == "online") {
    row.state = r.busy ? RunnerState::Busy : RunnerState::Idle;
    row.level = HealthLevel::Ok;
  } else if (r.status == "offline") {
    row.state = RunnerState::Offline;
    row.level = HealthLevel::Warn;
  } else {
    row.state = RunnerState::Unknown;
    row.level = HealthLevel::Unknown;
  }
  return row;
}

}  // namespace

RunnersSummary runners_summary(const RunnersResult& in) {
  RunnersSummary s;
  switch (in.kind) {
    case RunnersResult::Kind::NotConfigured:
      s.configured = false;
      s.level = HealthLevel::Unknown;
      s.summary = "Set up Forgejo runner monitoring";
      return s;
    case RunnersResult::Kind::Failed:
      s.configured = true;
      s.level = HealthLevel::Unknown;
      s.summary = "Forgejo runners unavailable";
      s.error = in.error;
      return s;
    case RunnersResult::Kind::Listed:
      break;
  }

  s.configured = true;
  for (const auto& r : in.runners) {
    RunnerRow row = runner_row(r);
    switch (row.state) {
      case RunnerState::Busy:
        ++s.busy;
        break;
      case RunnerState::Idle:
        ++s.idle;
        break;
      case RunnerState::Offline:
        ++s.offline;
        break;
      case RunnerState::Unknown:
        ++s.unknown;
        break;
    }
    s.runners.push_back(std::move(row));
  }
  s.online = s.idle + s.busy;
  // Byte order of the names (std::string compares as unsigned bytes).
  std::stable_sort(s.runners.begin(), s.runners.end(), [](const RunnerRow& a, const RunnerRow& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });

  const uint64_t n = s.runners.size();
  // Must come before the offline test: with no runners, 0 == 0 would hold there and report
  // Critical.
  if (n == 0) {
    s.level = HealthLevel::Warn;
    s.summary = "No Forgejo runners registered";
  } else if (s.offline == n) {
    s.level = HealthLevel::Critical;
    s.summary = "All Forgejo runners offline";
  } else if (s.offline > 0) {
    // Offline outranks unknown: of four runners with one offline and two unknown, the text names
    // just the one offline.
    s.level = HealthLevel::Warn;
    s.summary = fmt::format("{} Forgejo runner{} offline", s.offline, plural(s.offline));
  } else if (s.unknown > 0) {
    s.level = HealthLevel::Unknown;
    s.summary =
        fmt::format("{} Forgejo runner{} with unknown status", s.unknown, plural(s.unknown));
  } else {
    // No runner is offline or unknown here, so online equals n, as in 3/3 with 1 busy and 2 idle.
    s.level = HealthLevel::Ok;
    s.summary = fmt::format("{}/{} runners online \u00B7 {} busy \u00B7 {} idle", s.online, n,
                            s.busy, s.idle);
  }
  return s;
}

// Any status besides the three finished ones becomes Running, even an unfamiliar word. Without an
// alias, template 7 is named "Template 7". A task with no start time is dated by its creation.
TaskRow task_row(const semaphore::Task& t) {
  TaskRow row;
  row.id = t.id;
  row.template_id = t.template_id;
  row.name = t.tpl_alias.empty() ? fmt::format("Template {}", t.template_id) : t.tpl_alias;
  if (t.status == "success")
    row.state = TaskState::Ok;
  else if (t.status == "error")
    row.state = TaskState::Failed;
  else if (t.status == "stopped")
    row.state = TaskState::Stopped;
  else
    row.state = TaskState::Running;
  row.started = t.start ? t.start : t.created;
  row.ended = t.end;
  row.message = t.message;
  row.user = t.user_name;
  return row;
}

std::vector<TaskRow> task_rows(const std::vector<semaphore::Task>& tasks) {
  // Sorting pointers into tasks leaves the caller's list as it is and copies no task. Ids 3, 9, 5
  // come out as 9, 5, 3.
  std::vector<const semaphore::Task*> order;
  order.reserve(tasks.size());
  for (const auto& t : tasks) order.push_back(&t);
  std::stable_sort(
      order.begin(), order.end(),
      [](const semaphore::Task* a, const semaphore::Task* b) { return a->id > b->id; });
  std::vector<TaskRow> rows;
  rows.reserve(order.size());
  for (const auto* t : order) rows.push_back(task_row(*t));
  return rows;
}

// Keeps the first row of each template: templates 1, 2, 1 give the first two rows. That is the
// latest run only if the rows come newest first.
std::vector<TaskRow> latest_per_template(const std::vector<TaskRow>& rows) {
  std::vector<TaskRow> out;
  std::set<uint64_t> seen;
  for (const auto& row : rows) {
    if (seen.insert(row.template_id).second) out.push_back(row);
  }
  return out;
}

std::vector<TaskRow> recent_runs(const std::vector<TaskRow>& rows) {
  const size_t n = std::min<size_t>(rows.size(), 15);
  return std::vector<TaskRow>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n));
}

// A time exactly 86400 seconds back is out, one nanosecond less is in. A time after now gives a
// negative difference and counts as in.
bool within_last_day(UtcTime t, UtcTime now) {
  // Signed difference in nanoseconds; 128 bits so no instant can overflow.
  const __int128 diff = (static_cast<__int128>(now.secs) - t.secs) * 1'000'000'000 +
                        (static_cast<__int128>(now.nanos) - t.nanos);
  return diff < static_cast<__int128>(86400) * 1'000'000'000;
}

std::vector<TaskRow> runs_last_day(const std::vector<TaskRow>& rows, UtcTime now) {
  std::vector<TaskRow> out;
  for (const auto& row : rows) {
    if (row.started && within_last_day(*row.started, now)) out.push_back(row);
  }
  return out;
}

ScheduleRow schedule_row(const semaphore::Schedule& s) {
  return ScheduleRow{s.name, s.cron_format, s.tpl_name, s.active};
}

std::optional<HistoryPoint> history_point(const beszel::StatRecord& record) {
  std::string created = record.created;
  // The record separates date and time with a blank, so the first one becomes the T of RFC 3339. A
  // time that still cannot be parsed drops the whole point.
  if (auto sp = created.find(' '); sp != std::string::npos) created[sp] = 'T';
  auto when = parse_rfc3339(created);
  if (!when) return std::nullopt;

  const auto& st = record.stats;
  HistoryPoint p;
  p.t = when->millis();
  p.cpu = st.cpu;
  p.memory = st.mp;
  p.net_up = st.b.size() > 0 ? st.b[0] : 0;
  p.net_down = st.b.size() > 1 ? st.b[1] : 0;
  p.disk_read = st.dio.size() > 0 ? st.dio[0] : 0;
  p.disk_write = st.dio.size() > 1 ? st.dio[1] : 0;
  // Without sensors temp stays unset; with nothing but NaN readings it becomes NaN.
  if (!st.t.empty()) {
    // NaN readings are passed over while any sensor gives a number.
    double hottest = std::numeric_limits<double>::quiet_NaN();
    for (const auto& [sensor, value] : st.t) {
      if (std::isnan(value)) continue;
      // The isnan test lets the first number in, as a comparison with NaN is false: NaN, 41, 55
      // gives 41, then 55.
      if (std::isnan(hottest) || value > hottest) hottest = value;
    }
    p.temp = hottest;
  }
  if (!st.la.empty()) p.load = st.la.front();
  return p;
}

// Gives one series per node in the order of nodes, without points if the node has no records.
// Records of systems not among the nodes are ignored.
std::vector<HistorySeries> history_series(const std::vector<NodeRow>& nodes,
                                          const std::vector<beszel::StatRecord>& stats) {
  // Records by system id, each list oldest first.
  std::unordered_map<std::string_view, std::vector<const beszel::StatRecord*>> by_system;
  // Keys and pointers refer into stats, so the map must not outlive it.
  for (const auto& record : stats) by_system[record.system].push_back(&record);

  std::vector<HistorySeries> out;
  out.reserve(nodes.size());
  for (const auto& node : nodes) {
    HistorySeries series{node.id, node.name, {}};
    if (auto it = by_system.find(node.id); it != by_system.end()) {
      series.points.reserve(it->second.size());
      for (const auto* record : it->second) {
        if (auto p = history_point(*record)) series.points.push_back(*p);
      }
    }
    out.push_back(std::move(series));
  }
  return out;
}

}  // namespace corvenal
