// The credential store on the desktop: the Secret Service over D-Bus.
// Every call is carried to one long-lived keyring thread and waited for, so
// calls may block (never use it on the main loop), but never for good: each
// D-Bus call has its time-out and an unlock prompt is waited for at most
// `unlock_wait`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "corvenal/ground/credentials.hpp"

namespace corvenal {

// The failure of every call while the keyring stays locked: its unlock
// prompt was dismissed or left open too long. Only retry() (Sync) asks again.
inline constexpr const char* kKeyringLocked = "the keyring is locked: unlock it, then Sync";
inline constexpr const char* kKeyringCancelled = "the keyring unlock was cancelled";

struct SecretStoreOptions {
  // How long an unlock prompt may wait for the person.
  std::chrono::milliseconds unlock_wait{std::chrono::minutes(3)};
  // Called on the keyring thread with true when an unlock prompt opens and
  // false when it has ended.
  std::function<void(bool waiting)> on_wait;
};

// Items in the default collection whose attributes are exactly
// service="corvenal" and user=<entry name> (and any xdg:schema), labelled
// "corvenal: <entry name>". Items with more attributes, and items of other
// collections, are never read, replaced or deleted.
class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(SecretStoreOptions options = {});
  ~SecretServiceStore() override;

  Result<std::optional<std::string>> get(const std::string& name) override;
  std::optional<std::string> write(const std::string& name, const std::string& value) override;
  void remove(const std::string& name) override;
  void retry() override;

  // Ends the unlock prompt this store waits on, if any: that call fails
  // with kKeyringCancelled. From any thread.
  void cancel();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvenal
