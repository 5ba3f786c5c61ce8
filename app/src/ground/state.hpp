// The managed application state shared by commands, tray and tasks.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "corvenal/ground/config.hpp"
#include "ground/pairings.hpp"
#include "ground/sync.hpp"

namespace corvenal {

struct Snapshot;
class Enrollment;
class Updates;
class SecretLookup;
class CredentialStore;
class Clock;
class Desktop;

class State {
 public:
  explicit State(Config config) : config_(std::move(config)) {}

  const Config& config() const { return config_; }  // read-only after start-up

  std::shared_ptr<const Snapshot> last_snapshot() const {
    std::lock_guard lock(mu_);
    return last_snapshot_;
  }
  void set_last_snapshot(std::shared_ptr<const Snapshot> s) {
    std::lock_guard lock(mu_);
    last_snapshot_ = std::move(s);
  }

  // The keyring's unlock prompt is open: secret lookups wait for the person.
  bool keyring_waiting() const { return keyring_waiting_.load(); }
  void set_keyring_waiting(bool waiting) { keyring_waiting_ = waiting; }

  FairRwLock update_gate;
  RefreshSignal refresh_signal;
  // Every pairing quick task goes through here (pair command, enrolment).
  Pairings pairings;

 private:
  const Config config_;
  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> last_snapshot_;
  std::atomic<bool> keyring_waiting_{false};
};

// The application handle: everything a task or command may reach. Copies
// share the same objects.
struct AppHandle {
  std::shared_ptr<State> state;
  std::shared_ptr<Enrollment> enrollment;
  std::shared_ptr<Updates> updates;
  std::shared_ptr<SecretLookup> secrets;
  std::shared_ptr<CredentialStore> store;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Desktop> desktop;
};

}  // namespace corvenal
