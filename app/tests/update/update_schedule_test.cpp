/*
 * Checks when update runs start, how a waiting schedule is stopped, and what a single run leaves
 * in the status, on the desktop and in the log. make_app joins a clock, an updater factory and a
 * desktop into an app; the scripted updaters report back through locked records, atomics or
 * promises, because a run can be on another thread than the assertions. With the fake clock, more
 * than an hour of schedule passes within a short real wait. The last case feeds download sizes
 * straight to the progress counter, without an app.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "support/fake_clock.hpp"
#include "update/update_test_support.hpp"
#include "update/updates.hpp"

namespace corvenal {
namespace {

using namespace std::chrono_literals;

// An updater that only checks: the schedule's tests never download.
class CheckOnlyUpdater : public Updater {
 public:
  Result<std::string> download(const AvailableUpdate&, const ChunkFn&,
                               const std::function<void()>&) override {
    return err("unused");
  }
  Status<> install(const std::string&) override { return err("unused"); }
};

// An updater whose check records when it ran and how often the clock had
// been asked to wait by then, takes the time it is told to (on the fake
// clock) and finds nothing new.
struct ScriptedRuns {
  // Guards the vectors while a schedule is running. A test fills durations before it starts the
  // schedule, so that write needs no lock.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::steady_clock::time_point> starts;
  std::vector<size_t> sleeps_before;
  std::vector<std::chrono::seconds> durations;
};

// The record is shared and lives outside the updater, so run numbers go on counting even when the
// factory builds a new updater for a later run.
class TimedUpdater final : public CheckOnlyUpdater {
 public:
  TimedUpdater(std::shared_ptr<ScriptedRuns> runs, std::shared_ptr<test::FakeClock> clock)
      : runs_(std::move(runs)), clock_(std::move(clock)) {}
  Result<std::optional<AvailableUpdate>> check() override {
    std::chrono::seconds d{0};
    {
      std::lock_guard lock(runs_->mu);
      // The number of starts so far is this run's index, so starts, sleeps_before and durations
      // line up by position. A run past the end of durations takes no time.
      size_t i = runs_->starts.size();
      runs_->starts.push_back(clock_->now_mono());
      runs_->sleeps_before.push_back(clock_->sleeps().size());
      if (i < runs_->durations.size()) d = runs_->durations[i];
    }
    runs_->cv.notify_all();
    // Sleeps after the lock is released, so the test can read the starts while a run is still in
    // progress.
    if (d > 0s) clock_->sleep_for(d);
    return std::optional<AvailableUpdate>{};
  }

 private:
  std::shared_ptr<ScriptedRuns> runs_;
  std::shared_ptr<test::FakeClock> clock_;
};

// A factory that counts its calls and builds nothing.
Updates::UpdaterFactory counting_no_updater(std::atomic<int>& built) {
  // Keeps a reference to built, so the counter must outlive the factory's last call; the tests
  // declare it before the app.
  return [&built]() -> Result<std::unique_ptr<Updater>> {
    ++built;
    return err("no updater here");
  };
}

AppHandle make_app(std::shared_ptr<Clock> clock, Updates::UpdaterFactory factory,
                   std::shared_ptr<test::RecordingDesktop> desktop) {
  AppHandle app;
  app.state = std::make_shared<State>(Config{});
  app.clock = std::move(clock);
  app.desktop = std::move(desktop);
  app.updates = std::make_shared<Updates>(std::move(factory));
  return app;
}

TEST(UpdateSchedule, FirstAfter30sThenOnThe900sGrid) {
  auto clock = std::make_shared<test::FakeClock>();
  auto runs = std::make_shared<ScriptedRuns>();
  // The second run outlasts two intervals: one overdue tick fires as it ends
  // (2930 s), the missed ones are not made up, and the next one is back on
  // the grid (3630 s).
  runs->durations = {10s, 2000s, 0s, 0s, 0s};
  auto app = make_app(
      clock,
      [=] { return Result<std::unique_ptr<Updater>>(std::make_unique<TimedUpdater>(runs, clock)); },
      std::make_shared<test::RecordingDesktop>());
  const auto start = clock->now_mono();
  start_update_schedule(app);
  {
    std::unique_lock lock(runs->mu);
    // The 20 s are real time and only bound a hang; the 4530 s of the schedule pass on the fake
    // clock.
    ASSERT_TRUE(runs->cv.wait_for(lock, 20s, [&] { return runs->starts.size() >= 5; }));
  }
  app.updates->stop_schedule();
  std::vector<int64_t> offsets;
  {
    std::lock_guard lock(runs->mu);
    // The schedule goes on until it is stopped, so more than five starts may be recorded; only the
    // first five are compared.
    for (size_t i = 0; i < 5; ++i)
      offsets.push_back(
          std::chrono::duration_cast<std::chrono::seconds>(runs->starts[i] - start).count());
  }
  // Grid points are 30 + 900n. The run begun at 930 ends at 2930, past both 1830 and 2730, yet
  // only one run follows at once. Then come 30 + 4 * 900 = 3630 and 30 + 5 * 900 = 4530.
  EXPECT_EQ(offsets, (std::vector<int64_t>{30, 930, 2930, 3630, 4530}));
}

TEST(UpdateSchedule, StopEndsTheWaitingSchedule) {
  auto clock = std::make_shared<test::FakeClock>();
  std::atomic<int> built{0};
  auto app = make_app(clock, counting_no_updater(built), nullptr);
  app.updates->stop_schedule();  // before it starts: it never runs
  start_update_schedule(app);
  app.updates->stop_schedule();
  // The fake clock does not hold a schedule back for a real 30 s, so one that started in spite of
  // the earlier stop could reach the factory and raise the count.
  EXPECT_EQ(built.load(), 0);
}

TEST(UpdateSchedule, WakesOnlyWhenARunIsDue) {
  auto clock = std::make_shared<test::FakeClock>();
  // durations stays empty, so the check itself never sleeps and the sleeps counted here come from
  // the schedule alone.
  auto runs = std::make_shared<ScriptedRuns>();
  auto app = make_app(
      clock,
      [=] { return Result<std::unique_ptr<Updater>>(std::make_unique<TimedUpdater>(runs, clock)); },
      nullptr);
  start_update_schedule(app);
  {
    std::unique_lock lock(runs->mu);
    ASSERT_TRUE(runs->cv.wait_for(lock, 20s, [&] { return runs->starts.size() >= 3; }));
  }
  app.updates->stop_schedule();
  std::lock_guard lock(runs->mu);
  // Over 30 + 900 + 900 simulated seconds: one wait before each run.
  EXPECT_EQ(std::vector<size_t>(runs->sleeps_before.begin(), runs->sleeps_before.begin() + 3),
            (std::vector<size_t>{1, 2, 3}));
  const auto sleeps = clock->sleeps();
  ASSERT_GE(sleeps.size(), 3u);
  // The waits are recorded as lengths, not deadlines. A schedule that polled in short steps would
  // reach the same run times but show more and shorter entries here.
  EXPECT_EQ(std::vector<std::chrono::nanoseconds>(sleeps.begin(), sleeps.begin() + 3),
            (std::vector<std::chrono::nanoseconds>{30s, 900s, 900s}));
}

// The real clock, telling when the schedule starts to wait.
class ReportingClock final : public Clock {
 public:
  UtcTime now_utc() override { return system_clock()->now_utc(); }
  std::chrono::steady_clock::time_point now_mono() override { return system_clock()->now_mono(); }
  void sleep_for(std::chrono::nanoseconds d) override { system_clock()->sleep_for(d); }
  // Reports first, then hands over to the base class for the real wait. mu is released before
  // that, because the test needs it to read waits while the wait is still going on.
  bool wait_until(std::chrono::steady_clock::time_point until, std::condition_variable& cv,
                  std::unique_lock<std::mutex>& lock,
                  const std::function<bool()>& stopped) override {
    {
      std::lock_guard l(mu);
      ++waits;
    }
    entered.notify_all();
    return Clock::wait_until(until, cv, lock, stopped);
  }

  std::mutex mu;
  std::condition_variable entered;
  int waits = 0;
};

TEST(UpdateSchedule, StopEndsARealWaitAtOnce) {
  auto clock = std::make_shared<ReportingClock>();
  std::atomic<int> built{0};
  auto app = make_app(clock, counting_no_updater(built), nullptr);
  start_update_schedule(app);
  {
    std::unique_lock lock(clock->mu);
    // Without this the stop could arrive before the schedule waits at all, and the test would not
    // show that a wait in progress can be ended.
    ASSERT_TRUE(clock->entered.wait_for(lock, 20s, [&] { return clock->waits > 0; }));
  }
  // The first run is 30 s away; the stop ends the wait now. The limit
  // leaves a wide margin both to a loaded machine and to the 30 s.
  const auto asked = std::chrono::steady_clock::now();
  app.updates->stop_schedule();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
  EXPECT_EQ(built.load(), 0);
  std::lock_guard lock(clock->mu);
  // One wait covers the whole time up to the stop: the schedule neither splits the 30 s into steps
  // nor waits again after being stopped.
  EXPECT_EQ(clock->waits, 1);
}

// An updater whose check waits until released.
class BlockingUpdater final : public CheckOnlyUpdater {
 public:
  // A promise can be set only once, so each promise serves a single check; a second one would
  // throw. The pointer is not owned, and the promise must outlive the check.
  BlockingUpdater(std::shared_future<void> release, std::promise<void>* entered)
      : release_(std::move(release)), entered_(entered) {}
  Result<std::optional<AvailableUpdate>> check() override {
    entered_->set_value();
    release_.wait();
    return std::optional<AvailableUpdate>{};
  }

 private:
  std::shared_future<void> release_;
  std::promise<void>* entered_;
};

TEST(UpdateRuns, ARunRequestedDuringARunChangesNothing) {
  std::promise<void> release, entered;
  std::shared_future<void> released = release.get_future().share();
  auto desktop = std::make_shared<test::RecordingDesktop>();
  std::atomic<int> built{0};
  auto app = make_app(
      std::make_shared<test::FakeClock>(),
      [&]() -> Result<std::unique_ptr<Updater>> {
        ++built;
        return std::unique_ptr<Updater>(new BlockingUpdater(released, &entered));
      },
      desktop);
  test::LogCapture logs;
  std::thread first([&] { check_and_install(app); });
  // From here the first run is inside check and stays there until release is set, so the second
  // request surely overlaps it.
  entered.get_future().wait();
  const auto before = app.updates->status();
  check_and_install(app);  // refused at once
  // The checks up to the join are EXPECT, not ASSERT: an early return would destroy a joinable
  // thread, which ends the whole test program.
  EXPECT_EQ(desktop->events().size(), 1u) << "only the first run's \"checking\"";
  EXPECT_EQ(app.updates->status(), before);
  EXPECT_EQ(built.load(), 1);
  release.set_value();
  first.join();
  EXPECT_EQ(desktop->events().size(), 2u);
  EXPECT_EQ(app.updates->status().phase, UpdatePhase::Current);
  EXPECT_EQ(logs.text(), "");
}

TEST(UpdateRuns, InitialStatusAndUpdaterBuildFailure) {
  auto desktop = std::make_shared<test::RecordingDesktop>();
  auto app = make_app(
      std::make_shared<test::FakeClock>(),
      []() -> Result<std::unique_ptr<Updater>> {
        return err("updater: public key: the setting is not valid Base64");
      },
      desktop);
  EXPECT_EQ(to_json(update_status(app)),
            "{\"currentVersion\":\"0.4.4\",\"phase\":\"idle\",\"version\":null,"
            "\"message\":\"Checks every 15 minutes; updates install and restart automatically.\","
            "\"checkedAt\":null}");
  // Seeds a version and a check time, so the failing run below can show that it keeps both.
  app.updates->set(UpdatePhase::Error, update_text::kError, "0.4.9");
  app.updates->set_checked_at("2026-01-01T00:00:00+00:00");
  test::LogCapture logs;
  check_and_install(app);
  UpdateStatus want;
  want.phase = UpdatePhase::Error;
  want.message = update_text::kError;
  want.version = "0.4.9";
  want.checked_at = "2026-01-01T00:00:00+00:00";
  EXPECT_EQ(app.updates->status(), want);
  // One event for the start of the run and one for its failure; the direct calls to set and
  // set_checked_at above add none.
  EXPECT_EQ(desktop->events().size(), 2u);
  // The detailed reason goes to the log, while the status carries only the fixed error text.
  EXPECT_EQ(logs.text(),
            "warning corvenal::updates: update check or installation failed: updater: public key: "
            "the setting is not valid Base64\n");
}

TEST(UpdateRuns, BuiltInUpdaterBuilds) {
  auto made = make_updates()->make_updater();
  EXPECT_TRUE(made.ok()) << made.error();
}

TEST(UpdateRuns, DownloadProgressSteps) {
  struct Case {
    const char* name;
    std::optional<uint64_t> total;
    std::vector<uint64_t> chunks;
    std::vector<uint64_t> reported;
  };
  // A percentage is reported once it is at least 5 points above the last one, and it is capped at
  // 100. With a total of 1000, chunks of 40 give 4, 8, 12 and 16 %: 8 and 16 are reported, 12 is
  // only 4 above 8. In the last case, bytes times 100 would not fit in 64 bits.
  const Case cases[] = {
      {"no total", std::nullopt, {10, 50, 40}, {}},
      {"total 0", 0, {10, 50, 40}, {}},
      {"small first chunk waits for 5 %", 100, {4, 1, 3, 100}, {5, 100}},
      {"after 96 % no 100 %", 100, {48, 48, 4}, {48, 96}},
      {"more bytes than announced", 100, {50, 200, 50}, {50, 100}},
      {"rises below 5 points are skipped", 1000, {40, 40, 40, 40, 840}, {8, 16, 100}},
      {"huge sizes do not overflow",
       UINT64_MAX,
       {UINT64_MAX / 3, UINT64_MAX / 3, UINT64_MAX / 3},
       {33, 66, 100}},
  };
  for (const auto& c : cases) {
    // The counter adds up chunks and remembers its last report, so each case needs a fresh one.
    DownloadProgress p;
    std::vector<uint64_t> got;
    for (auto chunk : c.chunks)
      if (auto percent = p.add(chunk, c.total)) got.push_back(*percent);
    EXPECT_EQ(got, c.reported) << c.name;
  }
}

}  // namespace
}  // namespace corvenal
