// The poller: one thread for the program's life that reads every service,
// folds the results into a Snapshot, keeps the thread-count history, and
// hands the result to the screen.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvenal/agents/history.hpp"
#include "corvenal/ground/config.hpp"
#include "corvenal/ground/http.hpp"
#include "corvenal/health/summary.hpp"
#include "corvenal/services/beszel.hpp"
#include "corvenal/services/forgejo.hpp"
#include "corvenal/services/semaphore.hpp"
#include "ground/state.hpp"
#include "poller/service_log.hpp"

namespace corvenal {

// ---- fetch step ----

// The Forgejo schedule, owned by the poll loop and lent to each fetch.
struct ForgejoSchedule {
  std::chrono::steady_clock::time_point next_due;
  bool last_failed = false;
  RunnersResult cached;  // nothing cached reads as not configured
};

struct FetchResults {
  Result<std::pair<std::vector<beszel::System>, std::vector<beszel::StatRecord>>> beszel;
  Result<std::pair<std::vector<semaphore::Task>, std::vector<semaphore::Schedule>>> semaphore;
  RunnersResult forgejo;
};

struct ServiceClients {
  std::shared_ptr<BeszelClient> beszel;
  std::shared_ptr<SemaphoreClient> semaphore;
  std::shared_ptr<ForgejoClient> forgejo;
};

inline constexpr const char* kBeszelRejected = "Beszel rejected the login from 1Password";
inline constexpr const char* kSemaphoreRejected = "Semaphore rejected the token from 1Password";
inline constexpr const char* kForgejoRejected = "Forgejo rejected the token from 1Password";
inline constexpr const char* kForgejoNotARef =
    "Set forgejo_token_ref to a 1Password op:// reference, not a token";

// Each branch with its own credential retry; never fails as a whole.
Result<std::pair<std::vector<beszel::System>, std::vector<beszel::StatRecord>>> fetch_beszel(
    const Config& config, SecretLookup& secrets, BeszelClient& beszel);
Result<std::pair<std::vector<semaphore::Task>, std::vector<semaphore::Schedule>>> fetch_semaphore(
    const Config& config, SecretLookup& secrets, const SemaphoreClient& semaphore);
// Fetches when due (or on a refresh request while the last fetch did not
// back off), else hands out the cached result.
RunnersResult fetch_forgejo(const Config& config, SecretLookup& secrets,
                            const ForgejoClient& forgejo, Clock& clock, ForgejoSchedule& schedule,
                            bool refresh_requested);

// Beszel and Semaphore on threads of their own beside Forgejo on this one.
FetchResults fetch_services(const Config& config, SecretLookup& secrets,
                            const ServiceClients& clients, Clock& clock, ForgejoSchedule& schedule,
                            bool refresh_requested);

// Names of the systems whose status is exactly "up", in list order.
std::vector<std::string> up_node_names(const std::vector<beszel::System>& systems);

// ---- poll loop ----

struct PollerOptions {
  std::filesystem::path history_path;  // empty: the data folder's "wendra-history.json"
  // The shared client's settings; nothing: the process-wide defaults.
  std::optional<HttpOptions> http;
  // Waits up to `secs` seconds for the refresh signal; true when it came.
  // Tests replace it; the default sleeps on the signal.
  std::function<bool(RefreshSignal&, uint64_t secs)> wait;
  // One node's agent-server shell; tests may replace it. The default reads
  // the node's token, asks its server and starts enrolment when needed; it
  // clears `asked` (true on entry) when the server was not asked.
  std::function<Result<wendra::Shell>(const AppHandle&, HttpClient&, const std::string&,
                                      bool& asked)>
      node_shell;
};

// The wait between cycles: max(poll_seconds, 5).
uint64_t poll_interval_secs(uint64_t poll_seconds);

class Poller {
 public:
  Poller(AppHandle app, PollerOptions options = {});
  ~Poller();  // stops and joins
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Starts the thread; the first cycle runs at once.
  void start();
  // Ends the loop after the cycle in progress, joins the thread and writes
  // the thread-count history.
  void stop();
  // Writes the thread-count history now (the program's quit, signal and
  // session-end paths); safe beside a running cycle.
  void flush_history();
  // Completed cycles.
  uint64_t cycles() const { return cycles_.load(); }

  // The start steps (clients, history); false when the HTTP client cannot
  // be built ("build HTTP client" is logged).
  bool prepare();
  // One cycle, steps 1 to 12. Never throws.
  void run_cycle();

 private:
  void loop();
  void cycle();

  AppHandle app_;
  PollerOptions options_;
  Config config_;
  HttpClientPtr client_;
  ServiceClients clients_;
  ForgejoSchedule schedule_;
  bool refresh_requested_ = false;
  ServiceLog service_log_;

  // The history is written at most every five minutes and on the way out.
  std::mutex history_mu_;
  WendraHistory history_;
  bool history_loaded_ = false;
  std::optional<std::chrono::steady_clock::time_point> history_saved_at_;
  void save_history_locked(const char* when);

  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> cycles_{0};
};

// Starts the poller for the program's life and returns it at once; nothing
// stops it (the process ends without joining it), but the program's way out
// calls flush_history.
Poller* start_poller(const AppHandle& app);

}  // namespace corvenal
