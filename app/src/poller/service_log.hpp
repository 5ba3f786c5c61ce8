// Service failures in the log, once per change: a warning when a service's
// failure text first appears or changes, an info line when it recovers.
// Texts are display texts, never secrets.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace corvenal {

struct Snapshot;

class ServiceLog {
 public:
  // One service's state of this cycle: its failure text, or none when it
  // worked (or was not asked).
  void observe(const std::string& service, const std::optional<std::string>& failure);
  // Beszel, Semaphore, Forgejo and each agent server of the snapshot; an
  // agent server no longer asked is forgotten without a line.
  void observe(const Snapshot& snapshot);

 private:
  std::map<std::string, std::string> failing_;
};

}  // namespace corvenal
