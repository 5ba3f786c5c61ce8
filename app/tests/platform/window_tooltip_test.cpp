// The dashboard's chart tooltip in the real web view under the test display,
// with the X pointer moved as a person moves it: a poll redraws the chart
// under the resting pointer, and the tooltip still goes when the pointer
// leaves the chart.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "page/assets.hpp"
#include "page/commands.hpp"
#include "platform/dashboard_window.hpp"
#include "platform/main_loop_wait.hpp"
#include "platform/page_eval.hpp"
#include "shell/app_context.hpp"
#include "support/brotli_compress.hpp"
#include "support/child_process.hpp"

// Last: Xlib's macros (None, Status) would clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace corvenal;
using namespace corvenal::platform;
using namespace std::chrono_literals;
using test::eval;
using test::spin_until;

namespace {

std::string read_ui(const std::string& name) {
  std::ifstream in(std::string(CORVENAL_UI_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One node with a sample a minute over the last hour.
std::string snapshot_now() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string points;
  for (int m = 60; m >= 0; --m) {
    if (!points.empty()) points += ",";
    points += "{\"t\":" + std::to_string(now - m * 60000LL) +
              ",\"cpu\":" + std::to_string(30 + 20 * std::sin(m / 6.0)) + "}";
  }
  return R"({"headline":"All quiet","level":"ok","nodes":[{"id":"a1","name":"alpha",)"
         R"("status":"up","level":"ok","cpu":30}],"history":[{"id":"a1","name":"alpha",)"
         R"("points":[)" +
         points + "]}]}";
}

// An X display of the test's own. The pointer is one for the whole display:
// on the suite's shared one, a window that another test opens meanwhile can
// lie over this test's window and take the moves meant for it.
class OwnDisplay {
 public:
  OwnDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = test::spawn_child(
        {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {}, fds[1],
        quiet);
    close(fds[1]);
    if (quiet >= 0) close(quiet);
    // Xvfb writes its display's number once it accepts clients.
    std::string text;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[64];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, size_t(n));
    }
    close(fds[0]);
    if (const size_t nl = text.find('\n'); nl != std::string::npos && nl > 0)
      name_ = ":" + text.substr(0, nl);
  }
  ~OwnDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (test::wait_child(pid_, 10s) == -1) ::kill(pid_, SIGKILL);
  }
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// The X pointer, moved to a point of the view (in its CSS pixels, scale 1).
void point_at(Display* d, GtkWidget* view, int x, int y) {
  GtkWidget* top = gtk_widget_get_toplevel(view);
  int vx = 0, vy = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(view, top, 0, 0, &vx, &vy);
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  XTestFakeMotionEvent(d, -1, ox + vx + x, oy + vy + y, CurrentTime);
  XFlush(d);
}

}  // namespace

TEST(WindowTooltip, GoesWhenThePointerLeavesAChartRedrawnUnderIt) {
  OwnDisplay own;
  ASSERT_FALSE(own.name().empty()) << "Xvfb did not start";
  setenv("DISPLAY", own.name().c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  ASSERT_NE(display, nullptr);
  Display* d = display.get();
  auto ctx = std::make_shared<AppContext>(build_app_context(WebAssets{}));
  for (const char* name : {"index.html", "app.js", "charts.js", "style.css"})
    ctx->assets.files[std::string("/") + name] = test::brotli_compress(read_ui(name));
  ctx->assets.script_hashes = {script_hash(read_ui("app.js")), script_hash(read_ui("charts.js"))};
  const std::string snapshot = snapshot_now();
  DashboardWindow dashboard(nullptr, ctx,
                            [&](const std::string& name, const json::Value&, ReplyFn reply) {
                              if (name != "snapshot") return false;
                              reply(reply_value(snapshot));
                              return true;
                            });
  ASSERT_TRUE(dashboard.open_dashboard("index.html"));
  WebKitWebView* view = dashboard.view();
  const std::string area =
      "document.querySelector('.charts .chart[data-metric=\"cpu\"] svg > rect:last-child')";
  ASSERT_TRUE(spin_until([&] { return eval(view, "!!" + area) == "true"; }));
  // Where the page last saw the pointer, and the middle of the plot.
  eval(view, R"(document.addEventListener('pointermove',
         (e) => { window.seen = e.clientX + ',' + e.clientY; }, true); 0)");
  const std::string at = eval(view, "(() => { const a = " + area + R"(;
      a.scrollIntoView({ block: 'center' });
      const r = a.getBoundingClientRect();
      return Math.round(r.left + r.width / 2) + ',' + Math.round(r.top + r.height / 2); })())");
  const int x = std::stoi(at), y = std::stoi(at.substr(at.find(',') + 1));
  const auto tip_shown = [&] { return eval(view, "!document.getElementById('tooltip').hidden"); };

  point_at(d, GTK_WIDGET(view), x, y);
  ASSERT_TRUE(spin_until([&] { return eval(view, "window.seen") == at; })) << at;
  ASSERT_TRUE(spin_until([&] { return tip_shown() == "true"; }));

  // A poll redraws the chart under the resting pointer.
  eval(view, "window.before = " + area + "; 0");
  ASSERT_TRUE(dashboard.emit_to_dashboard("snapshot", snapshot));
  ASSERT_TRUE(spin_until([&] { return eval(view, "window.before.isConnected") == "false"; }));
  EXPECT_EQ(tip_shown(), "true");

  // The pointer leaves for the page's top left corner.
  point_at(d, GTK_WIDGET(view), 5, 5);
  ASSERT_TRUE(spin_until([&] { return eval(view, "window.seen") == "5,5"; }));
  EXPECT_TRUE(spin_until([&] { return tip_shown() == "false"; }, 5s));
}
