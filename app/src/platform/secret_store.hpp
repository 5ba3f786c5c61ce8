// The credential store on the desktop: the Secret Service over D-Bus.
// Every call is carried to one long-lived keyring thread and waited for, so
// calls may block (never use it on the main loop), but never for good: the
// service's answers to one call of the store (its retry included) are
// waited for at most `call_budget`, an unlock prompt at most `unlock_wait`.
// Once a call has ended because the service did not answer, the calls
// queued behind it meanwhile fail at once with the same text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "corvenal/ground/credentials.hpp"

namespace corvenal {

// The failure of every call while the keyring stays locked: its unlock
// prompt was dismissed or left open too long. A dismissed prompt is asked
// again only after retry() (Sync); one left open is waited on again.
inline constexpr const char* kKeyringLocked = "the keyring is locked: unlock it, then Sync";
inline constexpr const char* kKeyringCancelled = "the keyring unlock was cancelled";

struct SecretStoreOptions {
  // How long an unlock prompt may wait for the person.
  std::chrono::milliseconds unlock_wait{std::chrono::minutes(3)};
  // How long one call of the store (get, write, remove; its retry
  // included) waits for the service's answers, prompts aside.
  std::chrono::milliseconds call_budget{std::chrono::seconds(25)};
  // A call still waiting for the service after this long is shown.
  std::chrono::milliseconds hint_after{std::chrono::seconds(3)};
  // Called on the keyring thread with true when an unlock prompt opens or
  // a call has waited `hint_after`, and false when that call has ended.
  std::function<void(bool waiting)> on_wait;
  // Called on the keyring thread with a call's method name just before the
  // call would be sent (tests let time pass here).
  std::function<void(const char* method)> before_call;
};

// Items in the default collection whose attributes are exactly
// service="corvenal" and user=<entry name> (and any xdg:schema), labelled
// "corvenal: <entry name>". Items with fewer or more attributes, and items
// of other collections (whatever the service returns), are never read,
// replaced or deleted. A secret larger than a write may store reads as
// missing. An unlock prompt is never closed by the store: one left
// unanswered stays open for the person.
class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(SecretStoreOptions options = {});
  ~SecretServiceStore() override;

  Result<std::optional<std::string>> get(const std::string& name) override;
  std::optional<std::string> write(const std::string& name, const std::string& value) override;
  void remove(const std::string& name) override;
  void retry() override;

  // Ends the wait for the unlock prompt, if any: that call fails with
  // kKeyringCancelled; the prompt stays open. From any thread.
  void cancel();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvenal
