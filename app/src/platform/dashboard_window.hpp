// The dashboard window: a GtkWindow holding a WebKitWebView that shows the
// embedded page through our scheme, with the page bridge. Main loop only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "platform/page_bridge.hpp"
#include "platform/reload_budget.hpp"
#include "shell/app_context.hpp"
#include "shell/shell_services.hpp"

namespace corvenal::platform {

inline constexpr const char* kDashboardLabel = "dashboard";
// The page's ground colour (its style sheet's --bg), shown by the view
// until the page paints its first frame.
inline constexpr const char* kPageGround = "#05070b";

// Without a GPU the view draws without compositing (software GL composites
// every frame of an animation at many times the cost) and the page is told
// to move its endless animations in steps. With one, WebKit decides.
void set_drawing_mode(WebKitWebView* view, WebKitUserContentManager* manager, bool gpu);

// The one dashboard window, made when it is first shown and again after it
// was closed: the window host behind the shell's services.
class DashboardWindow final : public WindowHost {
 public:
  using ReloadClock = std::function<ReloadBudget::Clock::time_point()>;
  // app may be null (tests); the window is then not added to an application.
  // now is the reload budget's clock (tests hold it still).
  DashboardWindow(GtkApplication* app, std::shared_ptr<const AppContext> context,
                  CommandHandlerFn handler, ReloadClock now = ReloadBudget::Clock::now);
  ~DashboardWindow() override;

  bool dashboard_exists() override { return window_ != nullptr; }
  // A page that stopped after too many crashes is loaded again at `page`.
  void present_dashboard(const std::string& page) override;
  Status<> open_dashboard(const std::string& page) override;
  bool emit_to_dashboard(const std::string& event, const std::string& payload_json) override;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer self);
  // The notice the window shows in place of a page that stopped.
  GtkWidget* make_stopped_notice();
  void show_stopped(const char* why);
  // An empty page reloads the one that stopped.
  void reload_stopped_page(const std::string& page);

  GtkApplication* app_;
  std::shared_ptr<const AppContext> context_;
  CommandHandlerFn handler_;
  ReloadClock now_;
  // Made for each window and released with it: a context keeps its
  // network process alive as long as it lives.
  WebKitWebContext* web_context_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // The page, or in its place the notice that it stopped.
  GtkStack* stack_ = nullptr;
  GtkLabel* stopped_text_ = nullptr;
  std::unique_ptr<PageBridge> bridge_;
  // A page whose web process dies is reloaded, three times a minute at most;
  // then it stays stopped until the dashboard is shown again or the user
  // asks for it.
  static constexpr size_t kReloadLimit = 3;
  static constexpr std::chrono::minutes kReloadSpan{1};
  ReloadBudget reloads_{kReloadLimit, kReloadSpan};
  bool page_stopped_ = false;
  bool said_no_gpu_ = false;  // said once per run
};

}  // namespace corvenal::platform
