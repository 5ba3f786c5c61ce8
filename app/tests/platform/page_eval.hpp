// Evaluates JavaScript in a real web view and waits for its value.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "platform/main_loop_wait.hpp"

namespace corvenal::test {

// The expression's value as a string, or "error: …".
inline std::string eval(WebKitWebView* view, const std::string& script) {
  struct Out {
    bool done = false;
    std::string text;
  } out;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* r, gpointer p) {
        auto* o = static_cast<Out*>(p);
        GError* e = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(v), r, &e);
        if (value) {
          char* s = jsc_value_to_string(value);
          o->text = s ? s : "";
          g_free(s);
          g_object_unref(value);
        } else {
          o->text = std::string("error: ") + (e ? e->message : "?");
          if (e) g_error_free(e);
        }
        o->done = true;
      },
      &out);
  spin_until([&] { return out.done; });
  return out.text;
}

}  // namespace corvenal::test
