// Bringing back a dashboard page whose web process died: the reload
// budget, and the real view under the test display losing its process.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include "app_context.hpp"
#include "commands.hpp"
#include "main_loop_wait.hpp"
#include "platform/dashboard_window.hpp"
#include "platform/reload_budget.hpp"
#include "program_run.hpp"
#include "support/brotli_compress.hpp"
#include "support/log_capture.hpp"

using namespace corvenal;
using namespace corvenal::platform;
using namespace std::chrono_literals;

namespace {

TEST(WindowReloadBudget, ThreeAMinute) {
  const auto t0 = ReloadBudget::Clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    bool granted;
  };
  // Only granted reloads count. At 60000 ms the grant from 0 ms is exactly a minute old and drops
  // out, leaving those of 1000 and 2000 ms, so there is room for one more; had the refusals at
  // 3000 and 59999 ms counted, it would be refused. The grants of 1000 and 2000 ms then free a
  // place each at 61000 and 62000 ms.
  const std::vector<Step> steps = {
      {0ms, true},      {1000ms, true},
      {2000ms, true},   {3000ms, false},  // a fourth within the minute
      {59999ms, false},                   // the first is not a minute old yet
      {60000ms, true},                    // now it is
      {60500ms, false}, {61000ms, true},
      {62000ms, true},  {62001ms, false},
  };
  // The times are passed in, so the test covers a minute without sleeping.
  ReloadBudget budget(3, 60s);
  for (const auto& s : steps) EXPECT_EQ(budget.take(t0 + s.at), s.granted) << s.at.count();
}

using test::spin_until;

// This process's web processes (WebKit starts them as our children).
std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  for (const auto& [pid, exe] : test::children_of(getpid()))
    if (exe == "WebKitWebProcess") out.push_back(pid);
  return out;
}

TEST(WindowReload, CrashedPageComesBackThreeTimesAMinute) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  test::LogCapture log;
  // The page's script asks for the snapshot once per load, which makes the number of requests the
  // number of page loads.
  const std::string probe = "window.__CORVENAL__.core.invoke('snapshot');";
  auto ctx = std::make_shared<AppContext>(build_app_context(WebAssets{}));
  ctx->assets.files["/index.html"] =
      test::brotli_compress("<!doctype html><title>probe</title><script src=probe.js></script>");
  ctx->assets.files["/probe.js"] = test::brotli_compress(probe);
  ctx->assets.script_hashes = {script_hash(probe), script_hash("")};
  int loads = 0;
  DashboardWindows windows(nullptr, ctx,
                           [&](const std::string& name, const json::Value&, ReplyFn reply) {
                             if (name != "snapshot") return false;
                             ++loads;
                             reply(reply_value("null"));
                             return true;
                           });
  ASSERT_TRUE(windows.open_dashboard("index.html"));
  ASSERT_TRUE(spin_until([&] { return loads == 1; }));

  // Crash n is answered by load n + 1, since the first load came before any crash. The four
  // crashes must fall within one minute, or the fourth would be granted a reload as well.
  for (int crash = 1; crash <= 4; ++crash) {
    std::vector<pid_t> web;
    // The new web process may not be listed at once, so the search repeats until it finds one and
    // keeps the ids for the kill below.
    ASSERT_TRUE(spin_until([&] { return !(web = web_processes()).empty(); }));
    for (pid_t p : web) ::kill(p, SIGKILL);
    if (crash <= 3) {
      // The page starts again and asks for the snapshot.
      ASSERT_TRUE(spin_until([&] { return loads == crash + 1; })) << "crash " << crash;
      EXPECT_EQ(log.count("dashboard page's web process ended (crashed); reloading the page"),
                static_cast<size_t>(crash));
    } else {
      // No load follows the fourth crash, so the log line is what shows that it was handled.
      ASSERT_TRUE(spin_until([&] { return log.count("no more reloads") == 1; })) << log.text();
    }
  }
  EXPECT_EQ(loads, 4);
  EXPECT_NE(log.text().find("warning corvenal: the dashboard page's web process ended (crashed) "
                            "3 times within a minute; no more reloads"),
            std::string::npos)
      << log.text();
}

}  // namespace
