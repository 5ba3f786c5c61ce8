// Secret lookup: the credential store first, then the 1Password command-line
// tool, with a failure back-off shared by all four kinds.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvenal/ground/clock.hpp"
#include "corvenal/ground/config.hpp"
#include "corvenal/ground/credentials.hpp"
#include "corvenal/ground/result.hpp"

namespace corvenal {

enum class SecretKind { BeszelIdentity, BeszelPassword, SemaphoreToken, ForgejoToken };

// "beszel-identity", "beszel-password", "semaphore-token", "forgejo-token".
const char* entry_name(SecretKind kind);
// The configured 1Password reference of a kind.
const std::string& reference_of(const Config& c, SecretKind kind);

// The program builds one instance (over SecretServiceStore and the system
// clock) and shares it, so its mutex is the process-wide lock around `op`.
class SecretLookup {
 public:
  // op_program: the tool's name, found through PATH.
  SecretLookup(std::shared_ptr<CredentialStore> store, std::shared_ptr<Clock> clock,
               std::string op_program = "op");

  // Blocks (mutex, external process); never call it on the main loop.
  Result<std::string> get_secret(const Config& config, SecretKind kind);
  void forget_secret(SecretKind kind);
  void clear_secret_failure();

  CredentialStore& store() { return *store_; }

 private:
  std::shared_ptr<CredentialStore> store_;
  std::shared_ptr<Clock> clock_;
  std::string op_program_;
  std::mutex mu_;  // held for the whole 1Password step and the failure cache
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::string>> failure_;
  std::optional<std::string> logged_failure_;  // the last failure text in the log
};

// Runs get_secret with a copy of the configuration; an unexpected failure
// inside becomes the failure text.
Result<std::string> lookup_secret_async(SecretLookup& secrets, const Config& config,
                                        SecretKind kind);

}  // namespace corvenal
