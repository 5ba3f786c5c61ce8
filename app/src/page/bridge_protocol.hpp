// The native end of the page bridge, without the web view: which messages
// are accepted, how they reach the command handler, and how answers and
// events are written for the page.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "corvenal/ground/json.hpp"
#include "page/commands.hpp"
#include "page/page_permissions.hpp"

namespace corvenal {

struct BridgeRequest {
  enum Kind { Invoke, Listen } kind = Invoke;
  std::string name;
  json::Value args = json::Value::object();
};

// Reads one message; fails when it is not ours (wrong key) or malformed.
Result<BridgeRequest> parse_bridge_message(std::string_view text, std::string_view key);

// {"ok":true,"value":…} or {"ok":false,"error":"text"}.
std::string bridge_answer(const CommandReply& reply);

// A call that hands an event with its JSON payload to the page's listeners.
std::string event_script(const std::string& event, const std::string& payload_json);
// The same as a function body of two string arguments, `name` and `payload`.
inline constexpr const char* kEventFunction =
    "var b=window.__CORVENAL__;return b?b.event.__deliver(name,JSON.parse(payload)):-1;";

inline constexpr const char* kForeignCallText = "the bridge answers only the program's own page";

// Where a message came from: the web view's address and its window label.
struct BridgeSource {
  std::string uri;
  std::string window;
};

using CommandHandlerFn =
    std::function<bool(const std::string& name, const json::Value& args, ReplyFn reply)>;

// Checks the source and the message against the permission set, then
// answers at once or passes an invoke to the command handler. The reply is
// given exactly once. Returns the request's name for tracing ("" if refused).
std::string route_bridge_message(const PagePermissions& permissions, const std::string& key,
                                 const BridgeSource& source, std::string_view text,
                                 const CommandHandlerFn& handler, ReplyFn reply);

// A random key for one window's bridge (32 hexadecimal digits).
std::string random_bridge_key();

}  // namespace corvenal
