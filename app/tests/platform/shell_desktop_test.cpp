// The desktop's window query from background threads: the answer comes from
// the window host on the main loop.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "platform/desktop_services.hpp"
#include "platform/main_loop.hpp"

using namespace corvenal;
using namespace std::chrono_literals;

namespace {

class FakeWindows final : public WindowHost {
 public:
  bool dashboard_exists() override {
    asked_on_main = g_main_context_is_owner(g_main_context_default());
    ++asked;
    return open;
  }
  void present_dashboard(const std::string&) override {}
  Status<> open_dashboard(const std::string&) override { return ok_unit(); }
  bool emit_to_dashboard(const std::string&, const std::string&) override { return true; }
  bool open = false;
  bool asked_on_main = false;
  std::atomic<int> asked{0};
};

// Runs the default main context until the future is ready (bounded).
template <class T>
T run_main_until(std::future<T>& f) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (f.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < end)
    g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(f.wait_for(0ms), std::future_status::ready);
  return f.get();
}

}  // namespace

TEST(ShellDesktop, DashboardOpenAsksTheWindowHostOnTheMainLoop) {
  auto windows = std::make_shared<FakeWindows>();
  platform::MainLoopDesktop desktop({}, windows);
  for (bool open : {false, true}) {
    windows->open = open;
    windows->asked_on_main = false;
    auto answer = std::async(std::launch::async, [&] { return desktop.dashboard_open(); });
    EXPECT_EQ(run_main_until(answer), open);
    EXPECT_TRUE(windows->asked_on_main);
  }
}

// While the program quits (its history written after the loop), the window
// host is gone for the background threads: asking counts as closed.
TEST(ShellDesktop, AfterTheLoopHasEndedTheWindowHostIsNotAsked) {
  auto windows = std::make_shared<FakeWindows>();
  windows->open = true;
  platform::MainLoopDesktop desktop({}, windows);
  platform::run_main_loop([] { return 0; });
  auto answer = std::async(std::launch::async, [&] { return desktop.dashboard_open(); });
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(answer.get());
  EXPECT_EQ(windows->asked, 0);
}

TEST(ShellDesktop, NoWindowHostCountsAsClosed) {
  platform::MainLoopDesktop desktop({}, std::weak_ptr<WindowHost>{});
  auto answer = std::async(std::launch::async, [&] { return desktop.dashboard_open(); });
  EXPECT_FALSE(run_main_until(answer));
}
