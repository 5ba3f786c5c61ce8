/*
 * Remembers the last logged failure text of each service and writes a line only when that changes,
 * so a service that stays down does not fill the log. A whole snapshot is fed through the
 * single-service check, after which agent servers it no longer names are dropped.
 */
#include "poller/service_log.hpp"

#include <set>

#include "agentlink/wendralink.hpp"
#include "corvenal/ground/log.hpp"
#include "corvenal/health/snapshot.hpp"

namespace corvenal {

void ServiceLog::observe(const std::string& service, const std::optional<std::string>& failure) {
  auto log = log::get("corvenal::poller");
  auto it = failing_.find(service);
  if (failure) {
    // Cycles with "timeout", "timeout", "refused" give two warnings, not three.
    if (it != failing_.end() && it->second == *failure) return;
    log->warn("{} failed: {}", service, *failure);
    failing_[service] = *failure;
  } else if (it != failing_.end()) {
    log->info("{} recovered", service);
    failing_.erase(it);
  }
}

void ServiceLog::observe(const Snapshot& s) {
  observe("Beszel", s.beszel_error);
  observe("Semaphore", s.semaphore_error);
  observe("Forgejo", s.runners.error);
  std::set<std::string> asked;
  for (const auto& w : s.wendra) {
    const std::string name = "Wendra on " + w.node;
    // Noted before the enrolment check, so a node that is connecting keeps its earlier failure and
    // can still log a recovery.
    asked.insert(name);
    // An enrolment in progress is no failure; it logs its own outcome.
    if (w.error && *w.error == kConnectingText) continue;
    observe(name, w.error);
  }
  const std::string prefix = "Wendra on ";
  for (auto it = failing_.begin(); it != failing_.end();) {
    if (it->first.compare(0, prefix.size(), prefix) == 0 && !asked.count(it->first))
      it = failing_.erase(it);
    else
      ++it;
  }
}

}  // namespace corvenal
