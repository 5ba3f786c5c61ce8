// Bringing back a dashboard page whose web process died: the reload
// budget, and the real view under the test display losing its process;
// when the budget is spent the window itself says the dashboard stopped.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include "page/commands.hpp"
#include "platform/dashboard_window.hpp"
#include "platform/main_loop_wait.hpp"
#include "platform/reload_budget.hpp"
#include "program_run.hpp"
#include "shell/app_context.hpp"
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
  const std::vector<Step> steps = {
      {0ms, true},      {1000ms, true},
      {2000ms, true},   {3000ms, false},  // a fourth within the minute
      {59999ms, false},                   // the first is not a minute old yet
      {60000ms, true},                    // now it is
      {60500ms, false}, {61000ms, true},
      {62000ms, true},  {62001ms, false},
  };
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

// A widget of the window by its name, internal children included.
GtkWidget* find_named(GtkWidget* root, const std::string& name) {
  if (g_strcmp0(gtk_widget_get_name(root), name.c_str()) == 0) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  struct Search {
    std::string name;
    GtkWidget* hit = nullptr;
  } search{name};
  gtk_container_forall(
      GTK_CONTAINER(root),
      [](GtkWidget* child, gpointer p) {
        auto* s = static_cast<Search*>(p);
        if (!s->hit) s->hit = find_named(child, s->name);
      },
      &search);
  return search.hit;
}

// A label's text anywhere below a widget.
std::string texts_below(GtkWidget* root) {
  std::string out;
  if (GTK_IS_LABEL(root)) out += std::string(gtk_label_get_text(GTK_LABEL(root))) + "\n";
  if (GTK_IS_CONTAINER(root)) {
    gtk_container_forall(
        GTK_CONTAINER(root),
        [](GtkWidget* child, gpointer p) { *static_cast<std::string*>(p) += texts_below(child); },
        &out);
  }
  return out;
}

constexpr const char* kReloading =
    "warning corvenal: the dashboard page's web process ended (crashed); reloading the page";
constexpr const char* kStopped =
    "warning corvenal: the dashboard page's web process ended (crashed) 4 times within a minute; "
    "no more reloads until the dashboard is shown again";

TEST(WindowReload, CrashedPageComesBackThreeTimesAMinuteThenTheWindowSaysItStopped) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  test::LogCapture log;
  const std::string probe = "window.__CORVENAL__.core.invoke('snapshot');";
  auto ctx = std::make_shared<AppContext>(build_app_context(WebAssets{}));
  ctx->assets.files["/index.html"] =
      test::brotli_compress("<!doctype html><title>probe</title><script src=probe.js></script>");
  ctx->assets.files["/probe.js"] = test::brotli_compress(probe);
  ctx->assets.script_hashes = {script_hash(probe), script_hash("")};
  int loads = 0;
  // The budget's clock stands still: on a loaded machine four crashes and
  // their reloads may take longer than the real minute.
  DashboardWindow dashboard(
      nullptr, ctx,
      [&](const std::string& name, const json::Value&, ReplyFn reply) {
        if (name != "snapshot") return false;
        ++loads;
        reply(reply_value("null"));
        return true;
      },
      [] { return ReloadBudget::Clock::time_point{}; });
  ASSERT_TRUE(dashboard.open_dashboard("index.html"));
  ASSERT_TRUE(spin_until([&] { return loads == 1; }));
  GtkWidget* window = GTK_WIDGET(dashboard.window());
  GtkWidget* notice = find_named(window, "dashboard-stopped");
  GtkWidget* button = find_named(window, "dashboard-reload");
  ASSERT_NE(notice, nullptr);
  ASSERT_NE(button, nullptr);
  EXPECT_FALSE(gtk_widget_get_mapped(notice));
  EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(dashboard.view())));
  // Showing a live page again does not reload it (the load count below).
  dashboard.present_dashboard("index.html");

  // Four crashes within the minute, then a way back: by showing the
  // dashboard again (tray, left click, second launch), by the button, and
  // by a second launch with --pair, which must land on the pairing page.
  int want_loads = 1;
  size_t stops = 0;
  for (const std::string way_back : {"shown again", "reload button", "shown for pairing"}) {
    SCOPED_TRACE(way_back);
    for (int crash = 1; crash <= 4; ++crash) {
      std::vector<pid_t> web;
      ASSERT_TRUE(spin_until([&] { return !(web = web_processes()).empty(); }));
      const size_t reloading = log.count(kReloading);
      for (pid_t p : web) ::kill(p, SIGKILL);
      if (crash <= 3) {
        // The page starts again and asks for the snapshot.
        ++want_loads;
        ASSERT_TRUE(spin_until([&] { return loads == want_loads; })) << "crash " << crash;
        EXPECT_EQ(log.count(kReloading), reloading + 1);
        EXPECT_FALSE(gtk_widget_get_mapped(notice));
      } else {
        ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(notice); })) << log.text();
      }
    }
    // The native window, not the dead page, says what happened and offers
    // the reload.
    EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(dashboard.view())));
    EXPECT_TRUE(gtk_widget_get_mapped(button));
    const std::string said = texts_below(notice);
    EXPECT_NE(said.find("The dashboard stopped"), std::string::npos) << said;
    EXPECT_EQ(log.count(kStopped), ++stops) << log.text();
    EXPECT_EQ(loads, want_loads);

    if (way_back == "shown again")
      dashboard.present_dashboard("index.html");
    else if (way_back == "reload button")
      gtk_button_clicked(GTK_BUTTON(button));
    else
      dashboard.present_dashboard("index.html?pair=alpha");
    ++want_loads;
    ASSERT_TRUE(spin_until([&] { return loads == want_loads; })) << log.text();
    EXPECT_FALSE(gtk_widget_get_mapped(notice));
    EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(dashboard.view())));
    const std::string uri = webkit_web_view_get_uri(dashboard.view());
    EXPECT_EQ(uri.find("pair=alpha") != std::string::npos, way_back == "shown for pairing") << uri;
  }
  EXPECT_EQ(log.count("info corvenal: reloading the stopped dashboard page"), 3u) << log.text();
  EXPECT_EQ(log.count("3 times"), 0u) << log.text();
}

}  // namespace
