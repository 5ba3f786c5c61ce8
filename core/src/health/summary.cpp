/*
 * Builds the snapshot from the results of one poll: it rates each node against the thresholds,
 * collects problems from nodes, tasks and runners, and derives the overall level and headline from
 * the worst one. A source that failed does not stop the build; its lists stay empty and its error
 * becomes a problem or an error field. The problems must be sorted before the level and headline
 * are taken, and error texts are moved out of the input only after their last use.
 */
#include "corvenal/health/summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace corvenal {

namespace {

// A reading meets a level when it is at or above it; NaN never does.
bool meets(double value, double level) { return value >= level; }

std::string whole(double v) { return reading_text(v); }

// Keeps a level that the disk has already made Critical; anything lower becomes Warn.
void raise_to_warn(HealthLevel& level) {
  if (level != HealthLevel::Critical) level = HealthLevel::Warn;
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Every node's agent server was asked and none answered: their reasons, so
// that the thread count reads as unknown rather than as a quiet lab.
// Nothing when there is no node, any one answered, or a node is still being
// linked (its server was not asked).
std::optional<std::string> none_answered(const std::vector<NodeShell>& shells) {
  if (shells.empty()) return std::nullopt;
  std::vector<std::string> reasons;
  for (const auto& n : shells) {
    // One node that answered, or one that was not asked, is enough to drop the whole message,
    // including reasons gathered so far.
    if (n.shell || !n.asked) return std::nullopt;
    reasons.push_back(fmt::format("{}: {}", n.node, n.shell.error()));
  }
  return fmt::format("Wendra unreachable: {}", join(reasons, "; "));
}

}  // namespace

std::string reading_text(double v) {
  // NaN fails the comparison too.
  if (!(std::fabs(v) <= 1e6)) return "\u2014";
  // "{:.0}": nearest whole number, an exact half to the even neighbour.
  return fmt::format("{:.0f}", v);
}

NodeRow node_row(const beszel::System& system, const Thresholds& th) {
  NodeRow row;
  row.id = system.id;
  row.name = system.name;
  row.host = system.host;
  row.status = system.status;
  if (system.info) {
    const auto& info = *system.info;
    row.cpu = info.cpu;
    row.memory = info.mp;
    row.disk = info.dp;
    row.temp = info.dt;
    if (!info.la.empty()) row.load = info.la.front();
    row.uptime = info.u;
    // sv holds the total first and the failed count second. The size is tested for each, as the
    // list may be empty or short.
    if (!info.sv.empty()) row.services_total = info.sv[0];
    if (info.sv.size() >= 2) row.services_failed = info.sv[1];
    row.version = info.v;
  }

  // A paused node is Ok however high its readings are, because it returns before the thresholds
  // are looked at.
  if (system.status == "paused") {
    row.level = HealthLevel::Ok;
    return row;
  }
  if (system.status == "down") {
    row.level = HealthLevel::Critical;
    row.reasons = {"down"};
    return row;
  }
  if (system.status != "up") {
    row.level = HealthLevel::Unknown;
    row.reasons = {system.status};
    return row;
  }

  row.level = HealthLevel::Ok;
  // The critical limit is tested first, so the disk gives one reason at most. With limits of 95
  // and 85, a reading of 96 is Critical and 90 is Warn.
  if (meets(row.disk, th.disk_critical)) {
    row.reasons.push_back(fmt::format("disk {}%", whole(row.disk)));
    row.level = HealthLevel::Critical;
  } else if (meets(row.disk, th.disk_warn)) {
    row.reasons.push_back(fmt::format("disk {}%", whole(row.disk)));
    row.level = HealthLevel::Warn;
  }
  if (meets(row.memory, th.memory_warn)) {
    row.reasons.push_back(fmt::format("memory {}%", whole(row.memory)));
    raise_to_warn(row.level);
  }
  if (meets(row.cpu, th.cpu_warn)) {
    row.reasons.push_back(fmt::format("CPU {}%", whole(row.cpu)));
    raise_to_warn(row.level);
  }
  if (row.temp && meets(*row.temp, th.temp_warn)) {
    row.reasons.push_back(fmt::format("{}\u00B0C", whole(*row.temp)));
    raise_to_warn(row.level);
  }
  if (system.info && system.info->sv.size() >= 2 && system.info->sv[1] != 0) {
    const uint32_t failed = system.info->sv[1];
    row.reasons.push_back(fmt::format("{} failed service{}", failed, failed == 1 ? "" : "s"));
    raise_to_warn(row.level);
  }
  return row;
}

// Expects problems sorted worst first, as only the first text is shown: three problems give that
// text and "(+2 more)". Paused nodes raise no problem but count in the total, so "All clear" can
// stand beside 4/5.
std::string headline(const std::vector<Problem>& problems, const std::vector<NodeRow>& nodes) {
  if (problems.empty()) {
    const auto up = std::count_if(nodes.begin(), nodes.end(),
                                  [](const NodeRow& n) { return n.status == "up"; });
    return fmt::format("All clear \u00B7 {}/{} nodes up", up, nodes.size());
  }
  if (problems.size() == 1) return problems.front().text;
  return fmt::format("{} (+{} more)", problems.front().text, problems.size() - 1);
}

Snapshot build_snapshot(PollInputs in, const Thresholds& th, UtcTime now) {
  Snapshot s;
  std::vector<Problem> problems;

  if (!in.systems) {
    problems.push_back(
        {HealthLevel::Unknown, fmt::format("Beszel unreachable: {}", in.systems.error())});
  } else {
    for (const auto& system : in.systems.value()) s.nodes.push_back(node_row(system, th));
    for (const auto& row : s.nodes) {
      if (row.level != HealthLevel::Ok)
        problems.push_back({row.level, fmt::format("{}: {}", row.name, join(row.reasons, ", "))});
    }
  }

  std::vector<TaskRow> rows;
  // When the tasks failed, rows stays empty and latest, day and recent are all built from nothing.
  if (in.tasks) rows = task_rows(in.tasks.value());
  s.latest = latest_per_template(rows);
  for (const auto& row : s.latest) {
    if (row.state == TaskState::Failed)
      problems.push_back({HealthLevel::Warn, fmt::format("Last \"{}\" run failed", row.name)});
  }
  if (!in.tasks)
    problems.push_back(
        {HealthLevel::Unknown, fmt::format("Semaphore unreachable: {}", in.tasks.error())});

  s.runners = runners_summary(in.runners);
  if (s.runners.configured && s.runners.level != HealthLevel::Ok) {
    problems.push_back({s.runners.level, s.runners.error
                                             ? fmt::format("Forgejo runners: {}", *s.runners.error)
                                             : s.runners.summary});
  }

  // Relies on HealthLevel's values growing with severity. The sort is stable, so equal levels keep
  // the order in which they were added: nodes, then tasks, then runners.
  std::stable_sort(problems.begin(), problems.end(),
                   [](const Problem& a, const Problem& b) { return a.level > b.level; });
  s.level = problems.empty() ? HealthLevel::Ok : problems.front().level;
  s.headline = headline(problems, s.nodes);
  s.problems = std::move(problems);

  s.history = history_series(s.nodes, in.stats);

  auto step = thread_step(in.shells, now);
  std::optional<std::string> unanswered = none_answered(in.shells);
  s.threads = std::move(step.threads);
  s.wendra = std::move(step.wendra);

  s.day = runs_last_day(rows, now);
  s.recent = recent_runs(rows);

  // Missing schedules leave the list empty and raise no problem.
  if (in.schedules) {
    for (const auto& sched : in.schedules.value()) s.schedules.push_back(schedule_row(sched));
  }

  if (!in.systems) {
    // The error is read here before the next line moves it away; the other way round, this text
    // could lose its reason.
    s.wendra_error = fmt::format("Beszel unreachable: {}", in.systems.error());
    s.beszel_error = std::move(in.systems).error();
  } else {
    s.wendra_error = std::move(unanswered);
  }
  if (!in.tasks) s.semaphore_error = std::move(in.tasks).error();
  s.taken = now;
  return s;
}

}  // namespace corvenal
