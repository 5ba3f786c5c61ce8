/*
 * Reduces the threads of several nodes to one sorted list plus a count summary per node.
 * thread_step drives it: for each node that answered, thread_rows filters and classifies the
 * threads, sort_thread_rows orders them, and the counts are taken before the rows move into the
 * common list. A last sort then mixes the nodes.
 */
#include <algorithm>

#include "corvenal/health/summary.hpp"

namespace corvenal {

namespace {

// Only the override "settled" hides a thread; other values do not. A snooze that ends exactly now
// is over.
bool skipped(const wendra::Thread& t, UtcTime now) {
  if (t.archivedAt || t.deletedAt) return true;
  if (t.settledOverride && *t.settledOverride == "settled") return true;
  return t.snoozedUntil && *t.snoozedUntil > now;
}

bool is_working_status(const std::string& s) {
  return s == "preparing" || s == "queued" || s == "running" || s == "waiting" || s == "starting";
}

std::optional<std::string> model_of(const json::Value& selection) {
  if (!selection.is_object()) return std::nullopt;
  auto it = selection.find("model");
  // The string test keeps get from throwing when model has another type.
  if (it == selection.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<UtcTime> turn_started_of(const wendra::Thread& t) {
  if (t.activityRunStartedAt) return t.activityRunStartedAt;
  if (t.latestRunStartedAt) return t.latestRunStartedAt;
  if (t.latestTurn) return t.latestTurn->startedAt;
  return std::nullopt;
}

}  // namespace

// The order of the tests is the ranking. A thread waiting for the user is Input even if its run
// failed. "failed" beats background work but "error" does not: with backgroundLiveness set,
// "failed" gives Error and "error" gives Background.
ThreadActivity classify_thread(const wendra::Thread& t) {
  if (t.pendingRuntimeRequest && t.pendingRuntimeRequest->kind != "auth_refresh")
    return ThreadActivity::Input;
  if (t.hasPendingApprovals || t.hasPendingUserInput) return ThreadActivity::Input;

  const std::string idle = "idle";
  // The first status present wins, even if a later source disagrees; idle stands in when there is
  // none.
  const std::string& status = t.activityRunStatus ? *t.activityRunStatus
                              : t.status          ? *t.status
                              : t.session         ? t.session->status
                                                  : idle;
  if (status == "failed") return ThreadActivity::Error;
  // Tested before the working checks, so a running thread with pending background tasks counts as
  // Background.
  if (!t.pendingBackgroundTasks.empty()) return ThreadActivity::Background;
  if (t.session && t.session->activeTurnId) return ThreadActivity::Working;
  if (is_working_status(status)) return ThreadActivity::Working;
  if (t.backgroundLiveness) return ThreadActivity::Background;
  if (status == "error") return ThreadActivity::Error;
  return ThreadActivity::Idle;
}

std::vector<ThreadRow> thread_rows(const std::vector<wendra::Thread>& threads, UtcTime now,
                                   const std::string& node,
                                   const std::vector<wendra::Project>& projects) {
  std::vector<ThreadRow> rows;
  for (const auto& t : threads) {
    if (skipped(t, now)) continue;
    ThreadRow row;
    row.id = t.id;
    row.node = node;
    row.title = t.title;
    for (const auto& p : projects) {
      if (p.id == t.projectId) {
        row.project = p.title;
        break;
      }
    }
    row.activity = classify_thread(t);
    if (t.providerInstanceId)
      row.provider = t.providerInstanceId;
    else if (t.session && t.session->providerName)
      row.provider = t.session->providerName;
    row.model = model_of(t.modelSelection);
    row.branch = t.branch;
    row.turn_started = turn_started_of(t);
    row.updated = t.updatedAt;
    row.plan = t.planProgress;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Rows go by the numeric order of ThreadActivity, then most recently updated first. Reordering
// that enum therefore reorders the list.
void sort_thread_rows(std::vector<ThreadRow>& rows) {
  // Sort small keys, then move the rows into place: a stable sort of the
  // rows themselves would allocate and copy a buffer of large records.
  struct Key {
    ThreadActivity activity;
    UtcTime updated;
    size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) keys.push_back({rows[i].activity, rows[i].updated, i});
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.activity != b.activity) return a.activity < b.activity;
    if (a.updated != b.updated) return a.updated > b.updated;
    return a.index < b.index;  // equal rows keep their order
  });
  // Apply the permutation in place, one cycle at a time.
  std::vector<size_t> target(rows.size());
  // target[i] is the final place of the row now at i. If the sorted keys hold indexes 2, 0, 1,
  // target becomes 1, 2, 0.
  for (size_t pos = 0; pos < keys.size(); ++pos) target[keys[pos].index] = pos;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Each swap puts one row in its final place. Rows A, B, C with target 1, 2, 0 become B, A, C
    // and then C, A, B. The rows must be swapped first, since the second swap changes target[i].
    while (target[i] != i) {
      std::swap(rows[i], rows[target[i]]);
      std::swap(target[i], target[target[i]]);
    }
  }
}

ThreadStep thread_step(const std::vector<NodeShell>& shells, UtcTime now) {
  ThreadStep out;
  size_t most = 0;
  // An upper bound, as it includes threads that will be skipped; it spares the list from growing
  // while rows are moved in.
  for (const auto& entry : shells) most += entry.shell ? entry.shell.value().threads.size() : 0;
  out.threads.reserve(most);
  out.wendra.reserve(shells.size());
  for (const auto& entry : shells) {
    WendraSummary sum;
    sum.node = entry.node;
    // A failed node still gets a summary, carrying its error, and does not stop the others.
    if (!entry.shell) {
      sum.error = entry.shell.error();
      out.wendra.push_back(std::move(sum));
      continue;
    }
    const auto& shell = entry.shell.value();
    auto rows = thread_rows(shell.threads, now, entry.node, shell.projects);
    sort_thread_rows(rows);
    // Counts the rows left after filtering, not the node's threads. Error and Idle rows have no
    // counter below, so the activity counts may add up to less than this.
    sum.total = rows.size();
    for (const auto& row : rows) {
      if (row.activity == ThreadActivity::Working) ++sum.working;
      if (row.activity == ThreadActivity::Background) ++sum.background;
      if (row.activity == ThreadActivity::Input) ++sum.input;
      if (within_last_day(row.updated, now)) ++sum.today;
    }
    out.wendra.push_back(std::move(sum));
    std::move(rows.begin(), rows.end(), std::back_inserter(out.threads));
  }
  sort_thread_rows(out.threads);
  return out;
}

}  // namespace corvenal
