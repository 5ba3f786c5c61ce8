/*
 * Runs the poll loop on one thread. After the start steps, which build the clients and read the
 * history, it alternates a cycle with a wait on the refresh signal until the stop flag is set. A
 * cycle fetches the services, asks the agent server of each node that is up, builds a snapshot,
 * adds the history, publishes it in the shared state and then tells the desktop. The history can
 * also be written from other threads, so a mutex guards it; the clients, the Forgejo schedule and
 * the refresh flag have no lock and belong to the polling thread.
 */
#include "poller/poller.hpp"

#include <algorithm>
#include <exception>

#include "agentlink/wendralink.hpp"
#include "corvenal/ground/log.hpp"
#include "corvenal/health/notifications.hpp"
#include "corvenal/health/snapshot.hpp"
#include "ground/data_dir.hpp"
#include "ground/desktop.hpp"
#include "secrets/secrets.hpp"

namespace corvenal {

namespace {

auto logger() { return log::get("corvenal::poller"); }

// A crash loses at most this much of the thread-count history.
constexpr std::chrono::minutes kHistoryWriteInterval{5};

// The seconds come from the configuration and may be huge, so the deadline is capped instead of
// overflowing into the past.
bool wait_on_signal(RefreshSignal& signal, uint64_t secs) {
  return signal.wait_until(saturating_add(std::chrono::steady_clock::now(), secs));
}

}  // namespace

// The floor keeps a setting of 0 from turning the loop into a spin: 0 gives 5, while 60 stays 60.
uint64_t poll_interval_secs(uint64_t poll_seconds) { return std::max<uint64_t>(poll_seconds, 5); }

Poller::Poller(AppHandle app, PollerOptions options)
    : app_(std::move(app)), options_(std::move(options)), config_(app_.state->config().clone()) {
  // Empty hooks are filled in here because calling an empty std::function throws; the loop and the
  // cycle call them unchecked.
  if (!options_.wait) options_.wait = wait_on_signal;
  if (!options_.node_shell) {
    options_.node_shell = [](const AppHandle& a, HttpClient& c, const std::string& n, bool& asked) {
      return node_shell(a, c, n, &asked);
    };
  }
}

// A std::thread that is still joinable when destroyed ends the program, so the join in stop() is
// needed here.
Poller::~Poller() { stop(); }

// A failed client build returns before the history is read. history_loaded_ then stays false and
// flush_history() leaves the file alone.
bool Poller::prepare() {
  auto client = options_.http ? HttpClient::create(*options_.http) : http_client();
  if (!client) {
    logger()->error("build HTTP client");
    return false;
  }
  client_ = client.value();
  auto forgejo_client = forgejo_http_client(config_.forgejo_url, config_.forgejo_address);
  if (!forgejo_client) {
    logger()->error("build HTTP client");
    return false;
  }
  clients_.beszel = std::make_shared<BeszelClient>(client_, config_.beszel_url, app_.clock);
  clients_.semaphore =
      std::make_shared<SemaphoreClient>(client_, config_.semaphore_url, config_.semaphore_project);
  clients_.forgejo = std::make_shared<ForgejoClient>(forgejo_client.value(), config_.forgejo_url);

  // Due from this moment, so the first cycle asks Forgejo without waiting an interval.
  schedule_ = ForgejoSchedule{app_.clock->now_mono(), false, RunnersResult::not_configured()};
  refresh_requested_ = false;
  if (options_.history_path.empty()) options_.history_path = data_dir() / kHistoryFileName;
  std::lock_guard lock(history_mu_);
  // Read once: a second start must not go back to an older file.
  if (!history_loaded_) history_ = load_history(options_.history_path);
  history_loaded_ = true;
  return true;
}

// The caller must hold history_mu_. The text in `when` follows "history" directly in the log line,
// so it brings its own leading space or is empty.
void Poller::save_history_locked(const char* when) {
  if (auto saved = save_history(history_, options_.history_path); !saved) {
    // The time of the last good write stays, so the next cycle tries again.
    logger()->warn("couldn't save Wendra history{}: {}", when, saved.error());
    return;
  }
  history_saved_at_ = app_.clock->now_mono();
}

void Poller::flush_history() {
  try {
    std::lock_guard lock(history_mu_);
    // Before the start steps nothing was read: never overwrite the file.
    if (history_loaded_) save_history_locked(" on the way out");
  } catch (...) {
    // Quitting goes on; the last periodic write stands.
  }
}

void Poller::start() {
  // A thread whose loop has already ended stays joinable until stop() joins it, so until then
  // another start does nothing.
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this]() noexcept { loop(); });
}

void Poller::stop() {
  // Set before the notify: a loop woken first could still read false, run another cycle and go
  // back to waiting.
  stopping_ = true;
  // The stored permit makes sure a wait that has not begun yet ends too.
  app_.state->refresh_signal.notify();
  // A thread cannot join itself, so a call from the polling thread skips the join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  // After the join, so the counts of the last cycle are in the file too.
  flush_history();
}

void Poller::loop() {
  try {
    if (!prepare()) return;
  } catch (const std::exception& e) {
    logger()->error("poller start failed: {}", e.what());
    return;
  } catch (...) {
    logger()->error("poller start failed");
    return;
  }
  while (!stopping_) {
    run_cycle();
    if (stopping_) break;
    bool refreshed = false;
    try {
      refreshed =
          options_.wait(app_.state->refresh_signal, poll_interval_secs(config_.poll_seconds));
    } catch (...) {
      // A broken wait must not spin: fall back to the plain signal wait.
      refreshed =
          wait_on_signal(app_.state->refresh_signal, poll_interval_secs(config_.poll_seconds));
    }
    // True only when the signal ended the wait; the next cycle hands it on to fetch_forgejo(),
    // which may then ask before its time.
    refresh_requested_ = refreshed;
  }
}

void Poller::run_cycle() {
  try {
    cycle();
  } catch (const std::exception& e) {
    logger()->error("poll cycle failed: {}", e.what());
  } catch (...) {
    logger()->error("poll cycle failed");
  }
  // Counted after a failed cycle as well, so a higher count does not prove a new snapshot.
  ++cycles_;
}

void Poller::cycle() {
  State& state = *app_.state;
  // Held until the function returns, so the gate spans the network reads, the publishing and the
  // desktop calls.
  ReadGuard gate(state.update_gate);

  FetchResults fetched =
      fetch_services(config_, *app_.secrets, clients_, *app_.clock, schedule_, refresh_requested_);

  PollInputs in;
  std::vector<std::string> up;
  if (fetched.beszel) {
    auto& [systems, stats] = fetched.beszel.value();
    // The bindings refer to the fetched result itself, so both name lists must be taken before
    // `systems` is moved away below. Only nodes that are up get asked, but pairing may name any
    // listed system.
    up = up_node_names(systems);
    // The names a pairing task may be started for.
    std::vector<std::string> names;
    for (const auto& system : systems) names.push_back(system.name);
    state.pairings.set_nodes(std::move(names));
    in.systems = std::move(systems);
    in.stats = std::move(stats);
  } else {
    // Without a system list `up` stays empty: no agent server is asked this cycle, and the pairing
    // names are not replaced.
    in.systems = err(fetched.beszel.error());
  }
  if (fetched.semaphore) {
    auto& [tasks, schedules] = fetched.semaphore.value();
    in.tasks = std::move(tasks);
    in.schedules = std::move(schedules);
  } else {
    // Tasks and schedules are fetched as a pair, so one error stands for both.
    in.tasks = err(fetched.semaphore.error());
    in.schedules = err(fetched.semaphore.error());
  }
  in.runners = std::move(fetched.forgejo);

  // One node after another.
  for (const auto& node : up) {
    Result<wendra::Shell> shell = err(std::string());
    // Starts as true, so a read that throws before clearing it counts as asked.
    bool asked = true;
    try {
      shell = options_.node_shell(app_, *client_, node, asked);
    } catch (const std::exception& e) {
      shell = err(std::string(e.what()));
    } catch (...) {
      shell = err(std::string("the agent-server read failed unexpectedly"));
    }
    in.shells.push_back(NodeShell{node, std::move(shell), asked});
  }

  auto snapshot = std::make_shared<Snapshot>(
      build_snapshot(std::move(in), config_.thresholds, app_.clock->now_utc()));

  {
    std::lock_guard lock(history_mu_);
    record_history(history_, snapshot->taken.millis(), snapshot->wendra);
    const auto now = app_.clock->now_mono();
    // Writes when nothing was saved yet, when the clock reads earlier than the last save, or when
    // five minutes have passed. After a save at minute 10, cycles at 12 and 14 skip the write and
    // one at 15 does it.
    if (!history_saved_at_ || now < *history_saved_at_ ||
        now - *history_saved_at_ >= kHistoryWriteInterval)
      save_history_locked("");
    snapshot->wendra_history = history_;
  }
  try {
    service_log_.observe(*snapshot);
  } catch (...) {
    // The log is no reason to lose the cycle.
  }

  std::shared_ptr<const Snapshot> published = snapshot;
  // Must be read before the next line replaces it, or the comparison below would set the new
  // snapshot against itself.
  std::shared_ptr<const Snapshot> previous = state.last_snapshot();
  state.set_last_snapshot(published);

  Desktop* desktop = app_.desktop.get();
  for (const auto& n : notifications_between(previous.get(), *published)) {
    if (!desktop) break;
    try {
      desktop->notify(n);
    } catch (const std::exception& e) {
      logger()->warn("couldn't show notification: {}", e.what());
    }
  }
  if (desktop) {
    try {
      desktop->refresh_tray();
    } catch (const std::exception& e) {
      logger()->warn("couldn't refresh the tray: {}", e.what());
    }
    try {
      desktop->emit("snapshot", to_json(*published));
    } catch (...) {
      // The page catches up with the next cycle or its own request.
    }
  }
}

Poller* start_poller(const AppHandle& app) {
  // Deliberately never destroyed: its thread runs until the process ends.
  auto* poller = new Poller(app);
  poller->start();
  return poller;
}

}  // namespace corvenal
