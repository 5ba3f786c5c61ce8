/*
 * Shows desktop notifications, opens web addresses and lets background tasks reach the window and
 * the shell's services. MainLoopDesktop wraps its work in closures for run_on_main. These capture
 * weak or shared handles and not the object itself, so one that runs late does not touch a
 * MainLoopDesktop that has gone. dashboard_open is the call that also waits for an answer.
 */
#include "platform/desktop_services.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <chrono>
#include <future>

#include "platform/main_loop.hpp"

namespace corvenal::platform {

LibnotifyNotifier::LibnotifyNotifier() {
  if (!notify_is_initted()) notify_init("Corvenal");
}

namespace {

// Only a server that lists "body-markup" parses the body; any other shows
// it as it comes. Asked each time: the server may have been replaced.
bool server_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next) {
    if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

Status<> LibnotifyNotifier::show(const std::string& title, const std::string& body) {
  // When the server parses markup, the "<" in "a < b" must be escaped or it would be read as the
  // start of a tag; elsewhere the escape itself would show. Both branches allocate, so one g_free
  // serves either.
  gchar* shown_body =
      server_reads_markup() ? g_markup_escape_text(body.c_str(), -1) : g_strdup(body.c_str());
  NotifyNotification* n = notify_notification_new(title.c_str(), shown_body, nullptr);
  g_free(shown_body);
  GError* error = nullptr;
  gboolean shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (shown) return ok_unit();
  std::string text = error ? error->message : "the notification server refused it";
  if (error) g_error_free(error);
  return err(text);
}

Status<> GioOpener::open_uri(const std::string& url) {
  // The address is checked before GIO sees it, and a refusal is returned to the caller as it is.
  if (auto web = check_web_address(url); !web) return web;
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return ok_unit();
  std::string text = error ? error->message : "no handler";
  if (error) g_error_free(error);
  return err(text);
}

MainLoopDesktop::MainLoopDesktop(std::weak_ptr<ShellServices> services,
                                 std::weak_ptr<WindowHost> windows)
    : services_(std::move(services)),
      windows_(std::move(windows)),
      tray_refresher_(std::make_shared<std::function<void()>>()) {}

void MainLoopDesktop::notify(const Notification& n) {
  run_on_main([s = services_, n] {
    if (auto services = s.lock()) services->notify(n.title, n.body);
  });
}

void MainLoopDesktop::emit(const std::string& event, const std::string& payload_json) {
  // The one window is the dashboard.
  run_on_main([w = windows_, event, payload_json] {
    if (auto windows = w.lock()) windows->emit_to_dashboard(event, payload_json);
  });
}

void MainLoopDesktop::refresh_tray() {
  run_on_main([r = tray_refresher_] {
    // The function is empty until set_tray_refresher has run, and a refresh before that does
    // nothing.
    if (*r) (*r)();
  });
}

bool MainLoopDesktop::dashboard_open() {
  auto answer = std::make_shared<std::promise<bool>>();
  auto open = answer->get_future();
  // Only the task holds the promise: dropped, it breaks, and the wait ends.
  run_on_main([w = windows_, answer = std::move(answer)] {
    auto windows = w.lock();
    answer->set_value(windows && windows->dashboard_exists());
  });
  // On the main thread the task has already run by now; elsewhere this blocks for up to five
  // seconds. A task that answers after that is harmless, as it holds the promise itself.
  if (open.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
  try {
    return open.get();
  } catch (const std::future_error&) {
    return false;  // dropped: the main loop has ended
  }
}

void MainLoopDesktop::set_tray_refresher(std::function<void()> f) {
  // The new function is stored on the main loop, where refresh_tray also reads it, so the two need
  // no lock.
  run_on_main([r = tray_refresher_, f = std::move(f)] { *r = f; });
}

}  // namespace corvenal::platform
