// The page bridge of one window: the injected bridge object, the script
// message handler with reply that answers it, and events sent to the page.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "page/bridge_protocol.hpp"
#include "shell/app_context.hpp"

namespace corvenal::platform {

// Logs bridge traffic (names and outcomes only, never payloads) when the
// environment variable CORVENAL_BRIDGE_TRACE is "1"; for tests.
bool bridge_trace_enabled();

class PageBridge {
 public:
  // label: the window's label; handler: the command handler (main loop).
  PageBridge(std::string label, PagePermissions permissions, std::string script,
             CommandHandlerFn handler);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // The content manager to build the web view with.
  WebKitUserContentManager* manager() const { return manager_; }
  // The view whose address is checked for every message; not owned.
  void attach(WebKitWebView* view);
  // Hands an event to the page's listeners; main loop only.
  bool emit(const std::string& event, const std::string& payload_json);

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);

  std::string label_;
  PagePermissions permissions_;
  std::string key_;
  CommandHandlerFn handler_;
  WebKitUserContentManager* manager_ = nullptr;
  WebKitWebView* view_ = nullptr;
  gulong signal_ = 0;
};

}  // namespace corvenal::platform
