// The fetch step: Beszel, Semaphore and Forgejo read at the same time, each
// with its own credential retry; every failure becomes one display text.
#include <exception>
#include <thread>

#include "corvenal/ground/log.hpp"
#include "poller/poller.hpp"
#include "secrets/secrets.hpp"

namespace corvenal {

namespace {

// The second attempt is for a credential that was rejected: it is forgotten and looked up again.
// Other failures are not retried within the cycle.
constexpr int kAttempts = 2;
constexpr int64_t kStatsMinutes = 60;
// Seconds until the next regular fetch; cycles in between get the cached result.
constexpr uint64_t kForgejoInterval = 60;
// Seconds to hold off after a failure, unless a rate limit brings its own delay.
constexpr uint64_t kForgejoBackoff = 300;
constexpr const char* kForgejoFailed = "Forgejo runners failed";

Result<std::string> lookup(const Config& config, SecretLookup& secrets, SecretKind kind) {
  return lookup_secret_async(secrets, config, kind);
}

// Runs a branch, turning an unexpected exception into its failure text.
template <class F>
auto guarded(const char* what, F&& f) -> decltype(f()) {
  // Gives "Beszel failed" alone, or "Beszel failed: timeout" when the exception carries a text.
  std::string text = std::string(what) + " failed";
  try {
    return f();
  } catch (const std::exception& e) {
    text += std::string(": ") + e.what();
  } catch (...) {
  }
  // Logging may throw as well, and the callers are noexcept jobs, where an escaping exception
  // would end the program.
  try {
    log::get("corvenal::poller")->error("{}", text);
  } catch (...) {
  }
  return err(std::move(text));
}

}  // namespace

// The system list is required, the statistics are not: a failed history read is only logged and
// the systems go out with an empty list. A sign-in failure is tried once more with secrets looked
// up anew; other errors return at once.
Result<std::pair<std::vector<beszel::System>, std::vector<beszel::StatRecord>>> fetch_beszel(
    const Config& config, SecretLookup& secrets, BeszelClient& beszel) {
  std::optional<std::vector<beszel::System>> systems;
  // The statistics use the secrets the systems were read with: each secret
  // is read once a cycle (each read can mean a keyring call or `op`).
  std::string identity, password;
  for (int attempt = 0; attempt < kAttempts && !systems; ++attempt) {
    auto id = lookup(config, secrets, SecretKind::BeszelIdentity);
    if (!id) return err(id.error());
    auto pw = lookup(config, secrets, SecretKind::BeszelPassword);
    if (!pw) return err(pw.error());
    identity = std::move(id).value();
    password = std::move(pw).value();
    auto r = beszel.systems(identity, password);
    if (r) {
      systems = std::move(r.value());
    } else if (r.error().is_sign_in()) {
      // A failed sign-in does not tell which of the two is wrong, so both are dropped.
      secrets.forget_secret(SecretKind::BeszelIdentity);
      secrets.forget_secret(SecretKind::BeszelPassword);
    } else {
      return err(r.error().display());
    }
  }
  // Only two rejected sign-ins lead here without systems; the other failures have returned above.
  if (!systems) return err(std::string(kBeszelRejected));

  std::vector<beszel::StatRecord> stats;
  auto h = beszel.history(identity, password, kStatsMinutes);
  if (h) {
    stats = std::move(h.value());
  } else {
    log::get("corvenal::poller")->warn("Beszel history: {}", h.error().display());
  }
  return std::make_pair(std::move(*systems), std::move(stats));
}

// Both reads must succeed with the same token. If the schedules are rejected after the tasks were
// read, those tasks are discarded and both are read again.
Result<std::pair<std::vector<semaphore::Task>, std::vector<semaphore::Schedule>>> fetch_semaphore(
    const Config& config, SecretLookup& secrets, const SemaphoreClient& semaphore) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto token = lookup(config, secrets, SecretKind::SemaphoreToken);
    if (!token) return err(token.error());
    auto tasks = semaphore.last_tasks(*token);
    if (tasks) {
      auto schedules = semaphore.schedules(*token);
      if (schedules) return std::make_pair(std::move(tasks.value()), std::move(schedules.value()));
      if (!schedules.error().is_sign_in()) return err(schedules.error().display());
    } else if (!tasks.error().is_sign_in()) {
      return err(tasks.error().display());
    }
    // Reached only when one of the two calls rejected the token.
    secrets.forget_secret(SecretKind::SemaphoreToken);
  }
  return err(std::string(kSemaphoreRejected));
}

namespace {

// A `backoff` in seconds replaces the normal interval and also blocks early refreshes; without one
// the next fetch follows the normal interval, even if the result is a failure.
struct ForgejoFetch {
  RunnersResult result;
  std::optional<uint64_t> backoff;
};

ForgejoFetch forgejo_runners(const Config& config, SecretLookup& secrets,
                             const ForgejoClient& forgejo) {
  if (config.forgejo_token_ref.empty()) return {RunnersResult::not_configured(), std::nullopt};
  // compare() stops at the end of a shorter text, so "op:" is simply unequal and does not throw.
  // Such a value is refused before any lookup or request.
  if (config.forgejo_token_ref.compare(0, 5, "op://") != 0)
    return {RunnersResult::failed(kForgejoNotARef), kForgejoBackoff};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto token = lookup(config, secrets, SecretKind::ForgejoToken);
    // No back-off here: Forgejo was not asked, so a refresh request may try the lookup again
    // straight away.
    if (!token) return {RunnersResult::failed(token.error()), std::nullopt};
    auto r = forgejo.runners(config.forgejo_org, *token);
    if (r) return {RunnersResult::listed(std::move(r.value())), std::nullopt};
    if (r.error().kind() == ForgejoError::Kind::Rejected) {
      secrets.forget_secret(SecretKind::ForgejoToken);
      continue;
    }
    // A rate limit with a delay of 900 holds off for 900 seconds; other errors hold off for 300.
    const uint64_t backoff = r.error().kind() == ForgejoError::Kind::RateLimited
                                 ? r.error().delay_secs()
                                 : kForgejoBackoff;
    return {RunnersResult::failed(r.error().display()), backoff};
  }
  return {RunnersResult::failed(kForgejoRejected), kForgejoBackoff};
}

}  // namespace

// A refresh request brings the fetch forward, but not through a back-off. After a failure at
// second 100 with a back-off of 300, a refresh at 150 gets the cached failure and the next fetch
// is due at 400.
RunnersResult fetch_forgejo(const Config& config, SecretLookup& secrets,
                            const ForgejoClient& forgejo, Clock& clock, ForgejoSchedule& schedule,
                            bool refresh_requested) {
  const bool due =
      clock.now_mono() >= schedule.next_due || (refresh_requested && !schedule.last_failed);
  if (!due) return schedule.cached;

  ForgejoFetch f;
  try {
    f = forgejo_runners(config, secrets, forgejo);
  } catch (const std::exception& e) {
    f = {RunnersResult::failed(std::string(kForgejoFailed) + ": " + e.what()), kForgejoBackoff};
  } catch (...) {
    f = {RunnersResult::failed(kForgejoFailed), kForgejoBackoff};
  }
  // Follows the back-off and not the result, so a failed token lookup leaves it false.
  schedule.last_failed = f.backoff.has_value();
  schedule.cached = std::move(f.result);
  // A Retry-After of any size must not overflow the clock.
  schedule.next_due = saturating_add(clock.now_mono(), f.backoff.value_or(kForgejoInterval));
  return schedule.cached;
}

// The jobs hold references to locals of this function, so both threads must be joined before it
// returns. `secrets` is used from up to three threads at once and must allow that; `schedule` is
// touched only by the calling thread.
FetchResults fetch_services(const Config& config, SecretLookup& secrets,
                            const ServiceClients& clients, Clock& clock, ForgejoSchedule& schedule,
                            bool refresh_requested) {
  using BeszelResult = decltype(FetchResults::beszel);
  using SemaphoreResult = decltype(FetchResults::semaphore);
  std::optional<BeszelResult> beszel;
  std::optional<SemaphoreResult> semaphore;

  auto beszel_job = [&]() noexcept {
    beszel = guarded("Beszel", [&] { return fetch_beszel(config, secrets, *clients.beszel); });
  };
  auto semaphore_job = [&]() noexcept {
    semaphore =
        guarded("Semaphore", [&] { return fetch_semaphore(config, secrets, *clients.semaphore); });
  };

  // A branch whose thread cannot start runs here instead.
  std::thread beszel_thread, semaphore_thread;
  try {
    beszel_thread = std::thread(beszel_job);
  } catch (...) {
    // A std::thread constructor that throws has not started the job, so it cannot run twice.
    beszel_job();
  }
  try {
    semaphore_thread = std::thread(semaphore_job);
  } catch (...) {
    semaphore_job();
  }
  // Nothing thrown here may pass the joinable threads (that would end the
  // program): the Forgejo branch turns it into its text.
  RunnersResult runners;
  try {
    runners = fetch_forgejo(config, secrets, *clients.forgejo, clock, schedule, refresh_requested);
  } catch (const std::exception& e) {
    runners = RunnersResult::failed(std::string(kForgejoFailed) + ": " + e.what());
  } catch (...) {
    runners = RunnersResult::failed(kForgejoFailed);
  }
  // Not joinable when the job ran on this thread instead.
  if (beszel_thread.joinable()) beszel_thread.join();
  if (semaphore_thread.joinable()) semaphore_thread.join();

  // Both optionals are filled by now: each job stores either its result or the error text from
  // guarded(), and the joins make those writes visible here.
  return FetchResults{std::move(*beszel), std::move(*semaphore), std::move(runners)};
}

std::vector<std::string> up_node_names(const std::vector<beszel::System>& systems) {
  std::vector<std::string> names;
  for (const auto& s : systems) {
    if (s.status == "up") names.push_back(s.name);
  }
  return names;
}

}  // namespace corvenal
