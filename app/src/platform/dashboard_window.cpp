/*
 * Builds the dashboard window around a web view and deals with the death of the page's web
 * process. open_dashboard makes the web context, bridge, view and window together, connects the
 * signal handlers and then loads the page; on_destroy lets go of them, so the next open starts
 * afresh. A page whose process ended is reloaded while the budget allows, after which a stack
 * switches to a notice. Presenting the window or pressing the notice's button leads to
 * reload_stopped_page, which brings the page back with a new budget.
 */
#include "platform/dashboard_window.hpp"

#include "corvenal/ground/log.hpp"
#include "page/render_mode.hpp"
#include "platform/asset_scheme.hpp"

namespace corvenal::platform {

void set_drawing_mode(WebKitWebView* view, WebKitUserContentManager* manager, bool gpu) {
  if (gpu) return;
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Without a manager only the drawing policy changes; there is nowhere to add the script that
  // steps the animations.
  if (!manager) return;
  WebKitUserScript* script =
      webkit_user_script_new(stepped_motion_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

DashboardWindow::DashboardWindow(GtkApplication* app, std::shared_ptr<const AppContext> context,
                                 CommandHandlerFn handler, ReloadClock now)
    : app_(app), context_(std::move(context)), handler_(std::move(handler)), now_(std::move(now)) {}

DashboardWindow::~DashboardWindow() {
  // Destroying the window runs on_destroy before this call returns. That clears web_context_, so
  // the line below does not release it a second time.
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  if (web_context_) g_object_unref(web_context_);
}

void DashboardWindow::present_dashboard(const std::string& page) {
  if (!window_) return;
  gtk_window_deiconify(window_);
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
  reload_stopped_page(page);
}

// Returning TRUE means the decision was made here, FALSE leaves it to WebKit's default handling.
// New windows are refused whatever their address; a navigation goes on only to a page of our own,
// and one without an address is refused too.
gboolean DashboardWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer p) {
  auto* self = static_cast<DashboardWindow*>(p);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    if (bridge_trace_enabled()) log::get("corvenal")->info("bridge: new window refused");
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri && self->context_->permissions.is_own_page(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (bridge_trace_enabled()) log::get("corvenal")->info("bridge: navigation refused");
  return TRUE;
}

void DashboardWindow::on_destroy(GtkWidget*, gpointer p) {
  auto* self = static_cast<DashboardWindow*>(p);
  // These widgets belong to the window that is going. Once the pointers are null, dashboard_exists
  // reports false, present_dashboard and reload_stopped_page return early, and open_dashboard
  // builds a new window.
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->stack_ = nullptr;
  self->stopped_text_ = nullptr;
  self->bridge_.reset();
  // The view holds the context until it goes with the window; then its
  // web and network processes end.
  if (self->web_context_) g_object_unref(self->web_context_);
  self->web_context_ = nullptr;
}

namespace {

// A reason outside the three cases falls through to the last return, so the caller always has text
// to print.
const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "out of memory";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "ended by the program";
  }
  return "unknown reason";
}

}  // namespace

void DashboardWindow::on_web_process_terminated(WebKitWebView* view,
                                                WebKitWebProcessTerminationReason reason,
                                                gpointer p) {
  auto* self = static_cast<DashboardWindow*>(p);
  const char* why = termination_reason(reason);
  if (self->reloads_.take(self->now_())) {
    // The page starts over and asks for the snapshot again.
    log::get("corvenal")
        ->warn("the dashboard page's web process ended ({}); reloading the page", why);
    webkit_web_view_reload(view);
    return;
  }
  // The page is already marked as stopped, so the warning and the notice are not repeated.
  if (self->page_stopped_) return;
  // The refused one ends the page for the last time: it is one more than
  // the reloads of the last minute.
  log::get("corvenal")
      ->warn(
          "the dashboard page's web process ended ({}) {} times within a minute; no more reloads "
          "until the dashboard is shown again",
          why, kReloadLimit + 1);
  self->show_stopped(why);
}

GtkWidget* DashboardWindow::make_stopped_notice() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_name(box, "dashboard-stopped");
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  GtkWidget* title = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(title), "<big><b>The dashboard stopped</b></big>");
  GtkWidget* text = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 60);
  // Kept so that show_stopped can fill in the reason later; the label itself belongs to the box,
  // and on_destroy clears the pointer.
  stopped_text_ = GTK_LABEL(text);
  GtkWidget* button = gtk_button_new_with_label("Reload the dashboard");
  gtk_widget_set_name(button, "dashboard-reload");
  gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
  // The empty string asks for a reload of the address the view already has. The unary plus turns
  // the lambda into the plain function pointer that G_CALLBACK casts.
  g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) {
                     static_cast<DashboardWindow*>(p)->reload_stopped_page(std::string());
                   }),
                   this);
  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  return box;
}

void DashboardWindow::show_stopped(const char* why) {
  // Set before the stack is checked, so the page counts as stopped even when there is no notice to
  // switch to. With a limit of 3, the text below says 4 times: three reloads and the end that was
  // refused.
  page_stopped_ = true;
  if (!stack_) return;
  // The view would keep showing the page's last frame as if it were alive.
  const std::string text = std::string("Its page ended ") + std::to_string(kReloadLimit + 1) +
                           " times within a minute (" + why +
                           "), so it is no longer reloaded by itself.";
  gtk_label_set_text(stopped_text_, text.c_str());
  gtk_stack_set_visible_child_name(stack_, "stopped");
}

void DashboardWindow::reload_stopped_page(const std::string& page) {
  // A page that is still running is left alone, so presenting the dashboard merely raises the
  // window and ignores the page it was given.
  if (!page_stopped_ || !view_) return;
  page_stopped_ = false;
  // A new budget forgets the reloads already spent. With the old one, the next crash within the
  // same minute could stop the page again at once.
  reloads_ = ReloadBudget(kReloadLimit, kReloadSpan);
  log::get("corvenal")->info("reloading the stopped dashboard page");
  if (stack_) gtk_stack_set_visible_child_name(stack_, "page");
  if (page.empty())
    webkit_web_view_reload(view_);
  else
    webkit_web_view_load_uri(view_, asset_uri(page).c_str());
}

Status<> DashboardWindow::open_dashboard(const std::string& page) {
  // An open window is a success and stays as it is: the page argument is not loaded and the window
  // is not raised.
  if (window_) return ok_unit();
  // Nothing of the page is kept on disk. The scheme lives on the context
  // and the bridge's handler on the content manager: both are made anew.
  web_context_ = webkit_web_context_new_ephemeral();
  // This shared_ptr points at the assets but shares ownership of the whole AppContext. Nothing is
  // copied, and the assets stay alive as long as the scheme's handler holds them.
  register_asset_scheme(web_context_,
                        std::shared_ptr<const WebAssets>(context_, &context_->assets));
  // This object outlives its windows, so what an earlier window spent or left stopped must not
  // carry over to the new one.
  reloads_ = ReloadBudget(kReloadLimit, kReloadSpan);
  page_stopped_ = false;
  // Only the first injected script is passed on, or an empty string when there is none.
  bridge_ = std::make_unique<PageBridge>(
      kDashboardLabel, context_->permissions,
      context_->injected_scripts.empty() ? std::string() : context_->injected_scripts.front(),
      handler_);
  // Both properties can be set only while the view is being constructed, so the context and the
  // bridge's manager have to exist by now.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                            "user-content-manager", bridge_->manager(), nullptr));
  // Undoes what was made so far. window_ is still null, so a later call tries again from the
  // start.
  if (!view) {
    bridge_.reset();
    g_object_unref(web_context_);
    web_context_ = nullptr;
    return err(std::string("the web view could not be created"));
  }
  view_ = WEBKIT_WEB_VIEW(view);
  // Has to come before the page is loaded, since the script it may add runs at document start.
  set_drawing_mode(view_, bridge_->manager(), context_->gpu_drawing);
  if (!context_->gpu_drawing && !said_no_gpu_) {
    said_no_gpu_ = true;
    log::get("corvenal")
        ->info(
            "no GPU render node: the dashboard draws without compositing, its animations in steps");
  }
  GdkRGBA ground;
  // The colour is used only if it parsed; otherwise ground holds no usable value and the view
  // keeps its default background.
  if (gdk_rgba_parse(&ground, kPageGround)) webkit_web_view_set_background_color(view_, &ground);
  bridge_->attach(view_);
  // Connected before the load below, so that the first navigation already passes the policy check.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(window);
  gtk_window_set_title(window_, "Corvenal");
  gtk_window_set_default_size(window_, 1100, 780);
  gtk_widget_set_size_request(view, 560, 420);
  // A 32 by 32 icon with 4 bytes a pixel takes 4096 bytes, in rows of 128; with any other size the
  // window gets no icon. The pixbuf does not copy the pixels: they stay in context_, which this
  // object keeps.
  if (context_->window_icon.size() == 32 * 32 * 4) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context_->window_icon.data(), GDK_COLORSPACE_RGB,
                                               TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  GtkWidget* stack = gtk_stack_new();
  stack_ = GTK_STACK(stack);
  gtk_stack_add_named(stack_, view, "page");
  gtk_stack_add_named(stack_, make_stopped_notice(), "stopped");
  gtk_container_add(GTK_CONTAINER(window), stack);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  if (app_) gtk_application_add_window(app_, window_);
  webkit_web_view_load_uri(view_, asset_uri(page).c_str());
  gtk_widget_show_all(window);
  // A GtkStack switches only to a child that is itself visible, so this follows show_all.
  gtk_stack_set_visible_child_name(stack_, "page");
  gtk_window_present(window_);
  return ok_unit();
}

bool DashboardWindow::emit_to_dashboard(const std::string& event, const std::string& payload_json) {
  // Without a window there is no bridge, and the event is dropped with false.
  return bridge_ && bridge_->emit(event, payload_json);
}

}  // namespace corvenal::platform
