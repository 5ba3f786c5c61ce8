// The update state, the update run and its schedule.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "corvenal/ground/clock.hpp"
#include "corvenal/ground/result.hpp"
#include "ground/state.hpp"
#include "update/update_status.hpp"
#include "update/updater.hpp"

namespace corvenal {

// Download progress of one run: a percentage is reported only when the
// total is known and not 0, and when it rose by 5 points or more.
class DownloadProgress {
 public:
  std::optional<uint64_t> add(uint64_t chunk_bytes, std::optional<uint64_t> total);

 private:
  uint64_t downloaded_ = 0;
  uint64_t last_percent_ = 0;
};

// The managed state: the current status, one run at a time, the schedule.
class Updates {
 public:
  using UpdaterFactory = std::function<Result<std::unique_ptr<Updater>>()>;
  explicit Updates(UpdaterFactory make_updater) : make_updater_(std::move(make_updater)) {}
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  UpdateStatus status() const;
  // Replaces phase and message, and the version when one is given; returns
  // the whole new status.
  UpdateStatus set(UpdatePhase phase, std::string message, std::optional<std::string> version);
  void set_checked_at(std::string text);
  void clear_version();

  // The single permit of update runs, taken without waiting.
  bool try_begin_run();
  void end_run();

  Result<std::unique_ptr<Updater>> make_updater() const;

  // The schedule runs on its own thread until stop_schedule (which waits
  // for a run in progress to end).
  void start_schedule(const AppHandle& app);
  void stop_schedule();
  bool schedule_stopping() const { return stop_.load(); }
  // The schedule's wait: one wait on the clock until `until`, ended early
  // by stop_schedule; false when stopped.
  bool wait_for_schedule(Clock& clock, std::chrono::steady_clock::time_point until);

 private:
  UpdaterFactory make_updater_;
  mutable std::mutex mu_;
  UpdateStatus status_;
  std::atomic<bool> running_{false};
  std::mutex schedule_mu_;
  std::thread schedule_;
  std::atomic<bool> stop_{false};  // set under wait_mu_, so no wake is lost
  std::mutex wait_mu_;
  std::condition_variable wake_;
  void request_stop();
};

// The program's own: built-in feed, key and version (or the given
// settings); installs over /proc/self/exe and restarts as a log-on start
// unless dashboard_open says the window is open; before_exit runs just before
// the process ends for the restart.
std::shared_ptr<Updates> make_updates(UpdaterSettings settings = built_in_updater_settings(),
                                      UpdaterOptions options = {},
                                      std::function<bool()> dashboard_open = {},
                                      std::function<void()> before_exit = {});

// Replaces phase and message (and the version when given) and sends the new
// status to the page ("update-status") and the tray.
void set_update_status(const AppHandle& app, UpdatePhase phase, std::string message,
                       std::optional<std::string> version = std::nullopt);
// Body of the command `update_status`.
UpdateStatus update_status(const AppHandle& app);
// One update run; returns at once, changing nothing, when one is in progress.
void check_and_install(const AppHandle& app);
// One run on a thread of its own (the command and the tray item).
void check_for_updates(const AppHandle& app);
// The schedule: first run 30 s after this call, then every 900 s.
void start_update_schedule(const AppHandle& app);
// The schedule's body; returns when the schedule is stopped.
void update_schedule(const AppHandle& app);

}  // namespace corvenal
