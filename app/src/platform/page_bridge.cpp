/*
 * Carries calls from a window's page to the command handler and events back to it. The constructor
 * puts a random key into the injected script; a message from the page then reaches on_message,
 * which notes the view's current address and passes the text, the key and a one-shot reply to
 * route_bridge_message. The reply may be given on another thread and hops to the main loop before
 * touching WebKit. In the other direction emit checks address and event name, then starts an
 * asynchronous script call whose end is seen by event_delivered.
 */
#include "platform/page_bridge.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "corvenal/ground/log.hpp"
#include "corvenal/ground/url.hpp"
#include "page/bridge_script.hpp"
#include "platform/main_loop.hpp"

namespace corvenal::platform {

bool bridge_trace_enabled() {
  const char* v = std::getenv("CORVENAL_BRIDGE_TRACE");
  // Exactly "1" turns tracing on; "true" or "01" leaves it off. The variable is read anew on each
  // call.
  return v && std::strcmp(v, "1") == 0;
}

PageBridge::PageBridge(std::string label, PagePermissions permissions, std::string script,
                       CommandHandlerFn handler)
    : label_(std::move(label)),
      permissions_(std::move(permissions)),
      key_(random_bridge_key()),
      handler_(std::move(handler)) {
  manager_ = webkit_user_content_manager_new();
  // Only our scheme's top-level page receives the bridge object.
  std::string allow = permissions_.scheme + "://*/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  std::string text = script;
  // Replaces the first placeholder; a script without one is injected unchanged and so lacks the
  // key.
  if (auto at = text.find(kBridgeKeyPlaceholder); at != std::string::npos)
    text.replace(at, std::strlen(kBridgeKeyPlaceholder), key_);
  WebKitUserScript* user_script =
      webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager_, user_script);
  webkit_user_script_unref(user_script);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  // Connected before the handler name is registered, so no message can arrive while nobody
  // listens.
  signal_ = g_signal_connect(manager_, signal.c_str(), G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      manager_, kBridgeHandlerName, nullptr);
}

// The web view can hold its own reference to the manager and outlive this object, so the signal is
// disconnected before the reference is dropped; otherwise on_message would run with a dangling
// pointer. The weak pointer goes too, or the view's end would write into freed memory.
PageBridge::~PageBridge() {
  if (view_) g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  g_signal_handler_disconnect(manager_, signal_);
  webkit_user_content_manager_unregister_script_message_handler(manager_, kBridgeHandlerName);
  g_object_unref(manager_);
}

void PageBridge::attach(WebKitWebView* view) {
  view_ = view;
  // Sets view_ to null when the view is destroyed, which is what the null checks in on_message,
  // emit and the destructor rely on.
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

namespace {

// A one-shot reply that may be given on any thread; it is carried to the
// main loop, where WebKit wants it.
ReplyFn page_reply(WebKitScriptMessageReply* reply, JSCContext* context, std::string name,
                   bool trace) {
  // The answer may come long after on_message has returned, so both objects are kept alive by
  // references of our own.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  // Shared by every copy of the returned function, so that the copies have one flag between them
  // and the references are released once.
  struct Held {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::atomic<bool> used{false};
    ~Held() {
      // Never answered (cannot happen by design): free on the main loop.
      if (!used) {
        // Copied out because this object is gone by the time the queued work runs.
        auto* r = reply;
        auto* c = context;
        run_on_main([r, c] {
          webkit_script_message_reply_unref(r);
          g_object_unref(c);
        });
      }
    }
  };
  auto held = std::make_shared<Held>();
  held->reply = reply;
  held->context = context;
  return [held, name = std::move(name), trace](CommandReply answer) {
    // The first caller gets false and goes on; a later one gets true and leaves. Setting the flag
    // also passes the release of both references from ~Held to the work queued below.
    if (held->used.exchange(true)) return;
    if (trace) log::get("corvenal")->info("bridge: {} -> {}", name, answer.ok ? "ok" : "error");
    std::string text = bridge_answer(answer);
    WebKitScriptMessageReply* r = held->reply;
    JSCContext* c = held->context;
    run_on_main([r, c, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(c, text.c_str());
      webkit_script_message_reply_return_value(r, value);
      g_object_unref(value);
      g_object_unref(c);
      webkit_script_message_reply_unref(r);
    });
  };
}

}  // namespace

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer p) {
  auto* self = static_cast<PageBridge*>(p);
  const bool trace = bridge_trace_enabled();
  BridgeSource source;
  source.window = self->label_;
  if (self->view_) {
    const char* uri = webkit_web_view_get_uri(self->view_);
    source.uri = uri ? uri : "";
  }
  std::string text;
  // A message that is not a string goes on as empty text, so it is still routed with a reply.
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  // Only logs; the routing below happens either way and is given the same address and permissions.
  if (trace && !self->permissions_.is_own_page(source.uri))
    log::get("corvenal")->info("bridge: refused a call from {}", address_for_display(source.uri));
  std::string name = "call";
  if (trace) {
    // Parsed here just to name the call in the trace; text that does not parse keeps the name
    // "call".
    if (auto r = parse_bridge_message(text, self->key_))
      name = (r->kind == BridgeRequest::Listen ? "listen " : "invoke ") + r->name;
  }
  route_bridge_message(self->permissions_, self->key_, source, text, self->handler_,
                       page_reply(reply, jsc_value_get_context(value), name, trace));
  // TRUE tells WebKit that the message is taken, even if the reply is given later.
  return TRUE;
}

namespace {

// Shared end of both ways of sending an event: takes over the name, the result and the error, and
// frees them whether or not tracing is on.
void event_delivered(std::unique_ptr<std::string> event, JSCValue* v, GError* error) {
  if (bridge_trace_enabled()) {
    if (v) {
      log::get("corvenal")->info("bridge: event {} -> {} listener(s)", *event, jsc_value_to_int32(v));
    } else {
      log::get("corvenal")->info("bridge: event {} not delivered", *event);
    }
  }
  if (v) g_object_unref(v);
  if (error) g_error_free(error);
}

void function_done(GObject* view, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* v =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  event_delivered(std::unique_ptr<std::string>(static_cast<std::string*>(data)), v, error);
}

void script_done(GObject* view, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  event_delivered(std::unique_ptr<std::string>(static_cast<std::string*>(data)), v, error);
}

}  // namespace

// True means the event was handed to WebKit, not that a listener got it; a later failure shows up
// only in the trace.
bool PageBridge::emit(const std::string& event, const std::string& payload_json) {
  if (!view_) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri || !permissions_.is_own_page(uri) || !permissions_.allows_event(event)) return false;
  // On the heap because the callback runs after emit has returned; function_done or script_done
  // takes it back.
  auto* name = new std::string(event);
  // The payload goes over as a string argument: a snapshot of megabytes is
  // then neither escaped here nor read by the script compiler there, only by
  // JSON.parse. Text that a GVariant cannot carry takes the script path.
  if (g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr) &&
      g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr)) {
    // With an explicit length, g_utf8_validate also rejects an embedded NUL, so the c_str() calls
    // below cannot cut the text short.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    webkit_web_view_call_async_javascript_function(view_, kEventFunction, -1,
                                                   g_variant_builder_end(&args), nullptr, nullptr,
                                                   nullptr, function_done, name);
    return true;
  }
  std::string script = event_script(event, payload_json);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, script_done, name);
  return true;
}

}  // namespace corvenal::platform
