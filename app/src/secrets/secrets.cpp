#include "secrets/secrets.hpp"

#include <exception>

#include "corvenal/ground/log.hpp"
#include "secrets/op_cli.hpp"

namespace corvenal {
namespace {

// A failed tool run is answered from memory for this long.
constexpr std::chrono::seconds kFailureBackoff{300};

}  // namespace

const char* entry_name(SecretKind kind) {
  switch (kind) {
    case SecretKind::BeszelIdentity:
      return "beszel-identity";
    case SecretKind::BeszelPassword:
      return "beszel-password";
    case SecretKind::SemaphoreToken:
      return "semaphore-token";
    case SecretKind::ForgejoToken:
      return "forgejo-token";
  }
  return "unknown-secret";
}

const std::string& reference_of(const Config& c, SecretKind kind) {
  switch (kind) {
    case SecretKind::BeszelIdentity:
      return c.beszel_identity_ref;
    case SecretKind::BeszelPassword:
      return c.beszel_password_ref;
    case SecretKind::SemaphoreToken:
      return c.semaphore_token_ref;
    case SecretKind::ForgejoToken:
      return c.forgejo_token_ref;
  }
  return c.forgejo_token_ref;
}

SecretLookup::SecretLookup(std::shared_ptr<CredentialStore> store, std::shared_ptr<Clock> clock,
                           std::string op_program)
    : store_(std::move(store)), clock_(std::move(clock)), op_program_(std::move(op_program)) {}

Result<std::string> SecretLookup::get_secret(const Config& config, SecretKind kind) {
  const std::string name = entry_name(kind);
  if (auto refused = check_entry(name, std::string())) return err(*refused);

  // The store is read without the lock: a stored value never waits for op.
  // A store that cannot be read (a locked keyring) is no reason to ask op:
  // what op answers could not be kept either.
  auto stored = read_entry(*store_, name);
  if (!stored) return err(stored.error());
  if (*stored) return std::move(**stored);

  // One tool run at a time; the failure record is read and written under
  // the same lock, so a lookup that waited sees the newest outcome.
  std::lock_guard lock(mu_);
  if (failure_ && clock_->now_mono() - failure_->first < kFailureBackoff) {
    return err(failure_->second);
  }
  auto value = op_read(op_program_, reference_of(config, kind), config.op_account);
  auto log = log::get("corvenal::secrets");
  if (!value) {
    // Once per text: the back-off runs the tool again every few minutes.
    if (logged_failure_ != value.error()) log->warn("secret lookup failed: {}", value.error());
    logged_failure_ = value.error();
    failure_.emplace(clock_->now_mono(), value.error());
    return err(value.error());
  }
  if (logged_failure_) log->info("secret lookup works again");
  logged_failure_.reset();
  failure_.reset();
  if (auto bad = write_entry(*store_, name, *value)) {
    log->warn("couldn't cache {}: {}", name, *bad);
  }
  return value;
}

void SecretLookup::forget_secret(SecretKind kind) { delete_entry(*store_, entry_name(kind)); }

void SecretLookup::clear_secret_failure() {
  store_->retry();
  std::lock_guard lock(mu_);
  failure_.reset();
}

Result<std::string> lookup_secret_async(SecretLookup& secrets, const Config& config,
                                        SecretKind kind) {
  // On the caller's own thread: the keyring is reached through the store's
  // one long-lived thread, and a thread per lookup only cost memory.
  try {
    Config copy = config.clone();
    return secrets.get_secret(copy, kind);
  } catch (const std::exception& e) {
    return err(std::string("secret lookup failed: ") + e.what());
  } catch (...) {
    return err(std::string("secret lookup failed: unknown error"));
  }
}

}  // namespace corvenal
