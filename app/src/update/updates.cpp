/*
 * Carries an update run from check through download and install, and repeats it on a schedule. The
 * schedule thread and the one-off threads all enter through check_and_install, which takes the
 * single run permit, and each phase change goes through set_update_status, which stores the status
 * before sending it out. Updates keeps its shared state behind separate locks: mu_ for the status,
 * schedule_mu_ for the thread handle and wait_mu_ for the stop flag. Once a stop has been
 * requested the schedule cannot be started again, because nothing sets the flag back.
 */
#include "update/updates.hpp"

#include "corvenal/ground/clock.hpp"
#include "corvenal/ground/log.hpp"
#include "ground/desktop.hpp"
#include "update/installer.hpp"

namespace corvenal {
namespace {

using namespace std::chrono;
constexpr seconds kFirstDelay{30};
constexpr seconds kInterval{900};

std::shared_ptr<Clock> clock_of(const AppHandle& app) {
  return app.clock ? app.clock : system_clock();
}

// The detailed text goes to the log only; the status shows the fixed kError message.
void fail(const AppHandle& app, const std::string& text) {
  log::get("corvenal::updates")->warn("update check or installation failed: {}", text);
  set_update_status(app, UpdatePhase::Error, update_text::kError);
}

// Expects the caller to hold the run permit. Each step that fails ends the run through fail.
void run(const AppHandle& app) {
  Updates& updates = *app.updates;
  set_update_status(app, UpdatePhase::Checking, update_text::kChecking);
  auto updater = updates.make_updater();
  if (!updater) return fail(app, updater.error());
  auto found = updater.value()->check();
  if (!found) return fail(app, found.error());
  // Set only after a successful check, so a failed one leaves the earlier time standing.
  updates.set_checked_at(format_checked_at(clock_of(app)->now_utc()));
  if (!found.value()) {
    // Needed because a status set without a version keeps the old one, and an earlier run may have
    // left one there.
    updates.clear_version();
    set_update_status(app, UpdatePhase::Current, update_text::up_to_date());
    return;
  }
  const AvailableUpdate update = *found.value();
  const std::string& v = update.version;
  // The version is passed only here; the later phases omit it and so keep it.
  set_update_status(app, UpdatePhase::Downloading, update_text::downloading(v), v);

  DownloadProgress progress;
  auto bytes = updater.value()->download(
      update,
      [&](uint64_t chunk, std::optional<uint64_t> total) {
        if (auto percent = progress.add(chunk, total))
          set_update_status(app, UpdatePhase::Downloading, update_text::downloading(v, *percent));
      },
      [&] { set_update_status(app, UpdatePhase::Verifying, update_text::kVerifying); });
  if (!bytes) return fail(app, bytes.error());
  set_update_status(app, UpdatePhase::Waiting, update_text::kWaiting);

  // No poll cycle, pairing or enrolment may be cut short by the restart.
  // The gate is released on every path, so a failed install lets them go on.
  WriteGuard gate(app.state->update_gate);
  set_update_status(app, UpdatePhase::Installing, update_text::installing(v));
  auto installed = updater.value()->install(bytes.value());
  // Released before fail, so the error is not sent out while the gate is still held.
  gate.release();
  if (!installed) return fail(app, installed.error());
}

}  // namespace

// With a total of 1000 and chunks of 30, the sums 30, 60, 90 and 120 give 3, 6, 9 and 12 percent;
// only 6 and 12 are returned. The final 100 is not certain to appear: after a report of 96 it is
// less than 5 points away.
std::optional<uint64_t> DownloadProgress::add(uint64_t chunk_bytes, std::optional<uint64_t> total) {
  downloaded_ = chunk_bytes > UINT64_MAX - downloaded_ ? UINT64_MAX : downloaded_ + chunk_bytes;
  if (!total || *total == 0) return std::nullopt;
  // The product is formed in 128 bits because a large byte count times 100 can exceed 64 bits.
  const auto exact = static_cast<unsigned __int128>(downloaded_) * 100 / *total;
  const uint64_t percent = exact > 100 ? 100 : static_cast<uint64_t>(exact);
  if (percent < last_percent_ + 5) return std::nullopt;
  last_percent_ = percent;
  return percent;
}

void Updates::request_stop() {
  {
    std::lock_guard lock(wait_mu_);
    stop_.store(true);
  }
  wake_.notify_all();
}

// The stop flag is tested before the time, so a stop wins even when the moment has already come. A
// true result from the clock's wait is taken as a stop.
bool Updates::wait_for_schedule(Clock& clock, steady_clock::time_point until) {
  std::unique_lock lock(wait_mu_);
  const std::function<bool()> stopped = [this] { return stop_.load(); };
  // An early return of the clock's wait waits again for what is left.
  for (;;) {
    if (stopped()) return false;
    if (clock.now_mono() >= until) return true;
    if (clock.wait_until(until, wake_, lock, stopped)) return false;
  }
}

Updates::~Updates() {
  request_stop();
  std::lock_guard lock(schedule_mu_);
  if (schedule_.joinable()) {
    // A thread cannot join itself, and destroying a joinable std::thread terminates the program,
    // so on the schedule's own thread the handle is detached.
    if (schedule_.get_id() == std::this_thread::get_id())
      schedule_.detach();
    else
      schedule_.join();
  }
}

UpdateStatus Updates::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

// The copy is made under the same lock as the change, so the caller sends out exactly the state it
// produced.
UpdateStatus Updates::set(UpdatePhase phase, std::string message,
                          std::optional<std::string> version) {
  std::lock_guard lock(mu_);
  status_.phase = phase;
  status_.message = std::move(message);
  if (version) status_.version = std::move(version);
  return status_;
}

void Updates::set_checked_at(std::string text) {
  std::lock_guard lock(mu_);
  status_.checked_at = std::move(text);
}

void Updates::clear_version() {
  std::lock_guard lock(mu_);
  status_.version.reset();
}

bool Updates::try_begin_run() {
  bool expected = false;
  return running_.compare_exchange_strong(expected, true);
}

// Clears the permit without asking who holds it, so only the caller whose try_begin_run returned
// true may call this.
void Updates::end_run() { running_.store(false); }

Result<std::unique_ptr<Updater>> Updates::make_updater() const {
  if (!make_updater_) return err("updater: not configured");
  return make_updater_();
}

void Updates::start_schedule(const AppHandle& app) {
  std::lock_guard lock(schedule_mu_);
  if (schedule_.joinable() || stop_.load()) return;
  schedule_ = std::thread([app] { update_schedule(app); });
}

// The stop flag is raised before schedule_mu_ is taken. A start that got the lock earlier has its
// thread collected here, and one that gets it later sees the flag and does nothing.
void Updates::stop_schedule() {
  request_stop();
  std::thread t;
  {
    std::lock_guard lock(schedule_mu_);
    // Moved out so that the join, which may last as long as a running update, does not hold
    // schedule_mu_.
    t = std::move(schedule_);
  }
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

std::shared_ptr<Updates> make_updates(UpdaterSettings settings, UpdaterOptions options,
                                      std::function<bool()> dashboard_open,
                                      std::function<void()> before_exit) {
  // The factory runs once per update run, so the executable's path is looked up afresh each time.
  return std::make_shared<Updates>(
      [settings, options, dashboard_open, before_exit]() -> Result<std::unique_ptr<Updater>> {
        auto exe = own_executable();
        if (!exe) return err(exe.error());
        auto args = [dashboard_open] {
          bool open = false;
          try {
            // A missing or throwing callback counts as a closed window.
            open = dashboard_open && dashboard_open();
          } catch (...) {
          }
          return restart_arguments(open);
        };
        auto exit = [before_exit] {
          try {
            // An exception here is swallowed so that it cannot keep the process from restarting.
            if (before_exit) before_exit();
          } catch (...) {
          }
          exit_for_restart();
        };
        return build_updater(settings, options,
                             std::make_shared<ExecutableInstaller>(exe.value(), exit, args));
      });
}

void set_update_status(const AppHandle& app, UpdatePhase phase, std::string message,
                       std::optional<std::string> version) {
  // Works on the returned copy, so mu_ is not held while the page and the tray are being told.
  UpdateStatus now = app.updates->set(phase, std::move(message), std::move(version));
  if (!app.desktop) return;
  try {
    app.desktop->emit("update-status", to_json(now));
    app.desktop->refresh_tray();
  } catch (...) {
    // The page may be gone; the status stays for the next request.
  }
}

UpdateStatus update_status(const AppHandle& app) { return app.updates->status(); }

// An exception leaving a thread's function would terminate the program, so all are caught here,
// including those thrown by fail itself. That also means end_run is reached after every run.
void check_and_install(const AppHandle& app) {
  if (!app.updates->try_begin_run()) return;
  try {
    run(app);
  } catch (const std::exception& e) {
    try {
      fail(app, e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      fail(app, "unexpected failure");
    } catch (...) {
    }
  }
  // After the "error" status, so a run asked for meanwhile is still refused.
  app.updates->end_run();
}

void check_for_updates(const AppHandle& app) {
  std::thread([app] { check_and_install(app); }).detach();
}

void start_update_schedule(const AppHandle& app) { app.updates->start_schedule(app); }

void update_schedule(const AppHandle& app) {
  try {
    auto clock = clock_of(app);
    Updates& updates = *app.updates;
    if (!updates.wait_for_schedule(*clock, clock->now_mono() + kFirstDelay)) return;
    // The grid starts at the end of the first delay, not at the call.
    const auto first = clock->now_mono();
    auto next = first;
    for (;;) {
      if (!updates.wait_for_schedule(*clock, next)) return;
      // A tick that came late fires now; the next one goes back on the grid
      // after the present moment, without making up the missed ones.
      const auto fired = std::max(clock->now_mono(), next);
      // A tick fired 2000 s after first gives 2000 / 900 = 2, so the next is at 2700 s. It is
      // fixed before the run, so the run's length does not shift the grid; if the run outlasts it,
      // the next wait returns at once.
      next = first + kInterval * ((fired - first) / kInterval + 1);
      check_and_install(app);
    }
  } catch (...) {
    log::get("corvenal::updates")->error("update schedule stopped");
  }
}

}  // namespace corvenal
