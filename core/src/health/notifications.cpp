/*
 * Works out which messages to send by comparing two snapshots, keeping no state of its own. Each
 * helper indexes the older snapshot by id, walks the newer one and appends a message where a row
 * has crossed into or out of a bad state. Messages come in the order nodes, runners, threads,
 * runs. Without an older snapshot only nodes are looked at, and those that are critical are
 * reported.
 */
#include "corvenal/health/notifications.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

namespace corvenal {

namespace {

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  return out;
}

void node_changes(const Snapshot* prev, const Snapshot& cur, std::vector<Notification>& out) {
  std::unordered_map<std::string_view, HealthLevel> before;
  if (prev) {
    // The first row of an id counts, as a lookup by id would find it.
    for (const auto& row : prev->nodes) before.emplace(row.id, row.level);
  }
  for (const auto& row : cur.nodes) {
    auto it = before.find(row.id);
    // A node missing from prev counts as not critical, so one that first appears as Critical is
    // reported. Going from Critical to Warn sends nothing, and neither does a later step from Warn
    // to Ok.
    const bool was_critical = it != before.end() && it->second == HealthLevel::Critical;
    if (!was_critical && row.level == HealthLevel::Critical) {
      out.push_back({fmt::format("{} needs attention", row.name), join(row.reasons)});
    } else if (was_critical &&
               (row.level == HealthLevel::Ok || row.level == HealthLevel::Unknown)) {
      out.push_back({fmt::format("{} recovered", row.name),
                     fmt::format("{} is {} again", row.name, row.status)});
    }
  }
}

bool online(RunnerState s) { return s == RunnerState::Idle || s == RunnerState::Busy; }

void runner_changes(const Snapshot& prev, const Snapshot& cur, std::vector<Notification>& out) {
  if (prev.runners.error || cur.runners.error) return;
  std::unordered_map<uint64_t, RunnerState> before;
  for (const auto& row : prev.runners.runners) before.emplace(row.id, row.state);
  for (const auto& row : cur.runners.runners) {
    auto it = before.find(row.id);
    // A runner without an earlier state has not changed, so one that first appears offline is
    // passed over.
    if (it == before.end()) continue;
    if (row.state == RunnerState::Offline && online(it->second)) {
      out.push_back({fmt::format("Runner {} offline", row.name),
                     "Forgejo Actions cannot send jobs to this runner"});
    } else if (it->second == RunnerState::Offline && online(row.state)) {
      out.push_back({fmt::format("Runner {} recovered", row.name),
                     "The runner is online in Forgejo Actions again"});
    }
  }
}

void thread_changes(const Snapshot& prev, const Snapshot& cur, std::vector<Notification>& out) {
  std::set<std::string_view> linked;
  for (const auto& s : prev.wendra) {
    // Only nodes that answered last time count. After a failed answer, threads that had long been
    // waiting would look new.
    if (!s.error) linked.insert(s.node);
  }
  std::set<std::string_view> waiting;
  for (const auto& row : prev.threads) {
    if (row.activity == ThreadActivity::Input) waiting.insert(row.id);
  }
  for (const auto& row : cur.threads) {
    if (row.activity != ThreadActivity::Input) continue;
    if (linked.count(row.node) && !waiting.count(row.id))
      out.push_back({fmt::format("Wendra on {} needs you", row.node), row.title});
  }
}

void run_changes(const Snapshot& prev, const Snapshot& cur, std::vector<Notification>& out) {
  // After a failed poll prev.recent is built from no rows, so first_before would be 0 and old
  // failures would be reported as new.
  if (prev.semaphore_error) return;
  std::unordered_map<uint64_t, TaskState> before;
  for (const auto& row : prev.recent) before.emplace(row.id, row.state);
  // This needs the front row to have the highest id. If prev held runs 12 to 8, a failed run 13 is
  // news, while a failed run 7 that only now shows up in the list is not.
  const uint64_t first_before = prev.recent.empty() ? 0 : prev.recent.front().id;
  for (const auto& row : cur.recent) {
    if (row.state != TaskState::Failed) continue;
    auto it = before.find(row.id);
    const bool notify =
        it != before.end() ? it->second != TaskState::Failed : row.id > first_before;
    if (notify)
      out.push_back(
          {fmt::format("\"{}\" failed", row.name), fmt::format("Semaphore task #{}", row.id)});
  }
}

}  // namespace

std::vector<Notification> notifications_between(const Snapshot* previous, const Snapshot& current) {
  std::vector<Notification> out;
  node_changes(previous, current, out);
  if (previous) {
    runner_changes(*previous, current, out);
    thread_changes(*previous, current, out);
    run_changes(*previous, current, out);
  }
  return out;
}

}  // namespace corvenal
