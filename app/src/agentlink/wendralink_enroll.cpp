// One enrolment attempt: the pairing quick task on the node, the token
// exchange with its retries, and storing the token.
#include <fmt/format.h>

#include <algorithm>

#include "agentlink/wendralink.hpp"
#include "corvenal/agents/pairing.hpp"
#include "corvenal/ground/log.hpp"
#include "corvenal/services/semaphore.hpp"
#include "secrets/secrets.hpp"

namespace corvenal {
namespace {

constexpr int kMaxRetries = 4;
constexpr auto kRetryStep = std::chrono::seconds(5);

bool refused(const std::string& text) { return text.rfind("Wendra refused", 0) == 0; }

// A failed quick task's output tail may hold the pairing link with its
// bootstrap token: the log gets every link word replaced.
std::string without_links(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = std::min(text.find("https://", i), text.find("http://", i));
    if (at == std::string::npos) break;
    out.append(text, i, at - i);
    out += "<link>";
    i = at;
    while (i < text.size() && text[i] != ' ' && text[i] != '"' && text[i] != '\t') ++i;
  }
  out.append(text, std::min(i, text.size()), std::string::npos);
  return out;
}

// The attempt itself, while the caller holds the pairing turn and
// update_gate for reading; the turn is handed on once the quick task is over.
std::optional<std::string> attempt(const AppHandle& app, const std::string& node,
                                   Pairings::Turn& turn) {
  // The name becomes the task's host limit: nothing may widen the run.
  if (auto refused = app.state->pairings.refusal(node)) return *refused;
  const Config config = app.state->config().clone();
  auto secret = lookup_secret_async(*app.secrets, config, SecretKind::SemaphoreToken);
  if (!secret) return secret.error();
  auto client = http_client();
  if (!client) return std::string("build HTTP client");
  SemaphoreClient semaphore(client.value(), config.semaphore_url, config.semaphore_project);
  auto reply = request_pairing_link(semaphore, secret.value(), node, *app.clock,
                                    app.state->pairings.unfinished());
  turn.release();
  if (!reply) return reply.error();
  const std::string link = std::move(reply->url);

  for (int retries = 0;;) {
    auto token = wendra::exchange_token(*client.value(), link, *app.clock);
    if (token) {
      // A token that is already too close to its end would be dropped by the
      // next poll and start a new quick task every cycle.
      if (!token_usable_at(token.value(), app.clock->now_utc()))
        return std::string("Wendra's token expires within three days");
      if (auto stored = store_token(*app.store, node, token.value()); !stored)
        return stored.error();
      return std::nullopt;
    }
    if (retries >= kMaxRetries || refused(token.error())) return token.error();
    ++retries;
    app.clock->sleep_for(retries * kRetryStep);
  }
}

}  // namespace

void enroll_node(AppHandle app, std::string node) {
  std::optional<std::string> failure;
  try {
    // Enrolments wait their turn, one quick task at a time; the turn comes
    // before the gate on every path.
    Pairings::Turn turn = app.state->pairings.take_turn(Pairings::Who::Enrolment);
    ReadGuard gate(app.state->update_gate);
    failure = attempt(app, node, turn);
  } catch (const std::exception& e) {
    failure = std::string(e.what());
  } catch (...) {
    failure = std::string("enrollment failed");
  }
  try {
    auto log = log::get("corvenal::wendralink");
    {
      std::lock_guard lock(app.enrollment->mu_);
      if (!failure) {
        app.enrollment->entries_.erase(node);
        log->info("Wendra on {}: enrolled", node);
      } else {
        log->warn("Wendra on {}: enrollment failed: {}", node, without_links(*failure));
        app.enrollment->entries_[node] = Enrollment::Entry{app.clock->now_mono(), *failure};
      }
    }
  } catch (...) {
    // Logging must not take the thread down; the outcome is recorded above.
  }
  app.state->refresh_signal.notify();
}

}  // namespace corvenal
