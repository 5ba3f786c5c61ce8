// The health summary: everything one poll cycle gathered, folded into one
// Snapshot with node and service levels, problems and a headline. Pure
// functions: the cycle time comes in, nothing is read or kept.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvenal/agents/wendra.hpp"
#include "corvenal/ground/config.hpp"
#include "corvenal/ground/result.hpp"
#include "corvenal/health/snapshot.hpp"
#include "corvenal/services/beszel.hpp"
#include "corvenal/services/forgejo.hpp"
#include "corvenal/services/semaphore.hpp"

namespace corvenal {

// The Forgejo runners as one cycle hands them out.
struct RunnersResult {
  enum class Kind { NotConfigured, Listed, Failed };
  Kind kind = Kind::NotConfigured;
  std::vector<forgejo::Runner> runners;  // Listed
  std::string error;                     // Failed

  static RunnersResult not_configured() { return {}; }
  static RunnersResult listed(std::vector<forgejo::Runner> r) {
    return {Kind::Listed, std::move(r), {}};
  }
  static RunnersResult failed(std::string e) { return {Kind::Failed, {}, std::move(e)}; }
  bool operator==(const RunnersResult&) const = default;
};

// One up node's agent-server answer: its shell or an error text.
struct NodeShell {
  std::string node;
  Result<wendra::Shell> shell;
  // False when the error is not the agent server's answer: the node is
  // being linked (no usable token) or its store could not be read.
  bool asked = true;
};

struct PollInputs {
  Result<std::vector<beszel::System>> systems = std::vector<beszel::System>{};
  std::vector<beszel::StatRecord> stats;
  Result<std::vector<semaphore::Task>> tasks = std::vector<semaphore::Task>{};
  Result<std::vector<semaphore::Schedule>> schedules = std::vector<semaphore::Schedule>{};
  RunnersResult runners;
  std::vector<NodeShell> shells;
};

// The whole snapshot except wendra_history, which the poll loop attaches.
Snapshot build_snapshot(PollInputs inputs, const Thresholds& thresholds, UtcTime now);

// A reading in texts: the nearest whole number, an exact half to the even
// neighbour; "—" when it is not a number or beyond ±1e6, where no reading of
// a machine can be (a value like 1.797e308 would print 309 digits).
std::string reading_text(double v);

// One node row with its health check.
NodeRow node_row(const beszel::System& system, const Thresholds& thresholds);

// "All clear · {up}/{rows} nodes up", the one problem's text, or
// "{first} (+{n-1} more)". The problems are sorted already.
std::string headline(const std::vector<Problem>& problems, const std::vector<NodeRow>& nodes);

// ---- services ----
RunnersSummary runners_summary(const RunnersResult& runners);
TaskRow task_row(const semaphore::Task& task);
// Task rows, highest id first.
std::vector<TaskRow> task_rows(const std::vector<semaphore::Task>& tasks);
std::vector<TaskRow> latest_per_template(const std::vector<TaskRow>& rows);
std::vector<TaskRow> recent_runs(const std::vector<TaskRow>& rows);
std::vector<TaskRow> runs_last_day(const std::vector<TaskRow>& rows, UtcTime now);
ScheduleRow schedule_row(const semaphore::Schedule& s);
std::optional<HistoryPoint> history_point(const beszel::StatRecord& record);
std::vector<HistorySeries> history_series(const std::vector<NodeRow>& nodes,
                                          const std::vector<beszel::StatRecord>& stats);

// ---- agent threads ----
ThreadActivity classify_thread(const wendra::Thread& thread);
// The rows of one node's kept threads, in the shell's order (not sorted).
std::vector<ThreadRow> thread_rows(const std::vector<wendra::Thread>& threads, UtcTime now,
                                   const std::string& node,
                                   const std::vector<wendra::Project>& projects);
// Stable: by activity, then newest update first.
void sort_thread_rows(std::vector<ThreadRow>& rows);

struct ThreadStep {
  std::vector<ThreadRow> threads;
  std::vector<WendraSummary> wendra;
};
ThreadStep thread_step(const std::vector<NodeShell>& shells, UtcTime now);

// True when `t` lies less than 86400 s before `now` (a later `t` counts).
bool within_last_day(UtcTime t, UtcTime now);

}  // namespace corvenal
