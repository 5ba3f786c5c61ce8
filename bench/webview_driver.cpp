/*
 * Turns WebKitGTK's asynchronous calls into blocking ones by running the default main context
 * until a flag is set or time runs out. Loading a page and calling into it both start the work,
 * then spin in wait_until while a signal handler or callback sets the flag. Other sources of that
 * context are dispatched during a wait too, so unrelated handlers can run before these functions
 * return.
 */
#include "webview_driver.hpp"

#include <chrono>
#include <memory>

namespace corvenal::bench {

bool wait_until(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // A coarse tick so that a blocking iteration still sees the time limit.
  guint tick = g_timeout_add(
      20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    // Checked after done(), so a result that arrives with the last iteration still counts. With
    // the 20 ms tick, a 1 s limit is noticed at about 1.02 s on an otherwise idle loop.
    if (std::chrono::steady_clock::now() > end) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

bool load_and_wait(WebKitWebView* view, const std::string& uri_or_html, bool html, double seconds) {
  auto finished = std::make_shared<bool>(false);
  auto* held = new std::shared_ptr<bool>(finished);
  gulong id = g_signal_connect_data(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
        // WebKit also emits this event after a failed load, so true means the load ended, not that
        // it succeeded.
        if (event == WEBKIT_LOAD_FINISHED) **static_cast<std::shared_ptr<bool>*>(p) = true;
      }),
      held, [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<bool>*>(p); },
      GConnectFlags(0));
  if (html)
    webkit_web_view_load_html(view, uri_or_html.c_str(), nullptr);
  else
    webkit_web_view_load_uri(view, uri_or_html.c_str());
  const bool ok = wait_until([&] { return *finished; }, seconds);
  // Disconnecting also runs the closure's destroy function, which frees held.
  g_signal_handler_disconnect(view, id);
  return ok;
}

namespace {

struct Call {
  bool done = false;
  bool ok = false;
  std::string text;
};

}  // namespace

std::optional<std::string> call_page(WebKitWebView* view, const std::string& body, double seconds,
                                     std::string* why) {
  // Shared with the callback, which may come after a time limit.
  auto call = std::make_shared<Call>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* r, gpointer p) {
        // Takes over the heap copy, so the Call outlives a call_page that has already returned and
        // is freed on every path.
        std::unique_ptr<std::shared_ptr<Call>> held(static_cast<std::shared_ptr<Call>*>(p));
        Call& c = **held;
        GError* e = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), r, &e);
        // A number or undefined is a failure even without a script error.
        if (value && jsc_value_is_string(value)) {
          char* s = jsc_value_to_string(value);
          c.text = s ? s : "";
          c.ok = true;
          g_free(s);
        } else {
          c.text = e ? e->message : "the script gave no text";
        }
        if (value) g_object_unref(value);
        if (e) g_error_free(e);
        c.done = true;
      },
      new std::shared_ptr<Call>(call));
  if (!wait_until([&] { return call->done; }, seconds)) {
    if (why) *why = "the page did not answer in time";
    return std::nullopt;
  }
  if (!call->ok) {
    if (why) *why = call->text;
    return std::nullopt;
  }
  return call->text;
}

void post_script(WebKitWebView* view, const std::string& script) {
  // With no callback, script errors are dropped.
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace corvenal::bench
