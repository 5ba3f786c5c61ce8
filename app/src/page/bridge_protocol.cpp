/*
 * Carries a page's message to the command handler and writes what goes back. route_bridge_message
 * checks the source first, then has parse_bridge_message check the key and shape, and only then
 * consults the permissions for the name. Replies and events travel as text: bridge_answer wraps a
 * reply, event_script builds a script that calls the page's deliver function.
 */
#include "page/bridge_protocol.hpp"

#include <sodium.h>

namespace corvenal {

Result<BridgeRequest> parse_bridge_message(std::string_view text, std::string_view key) {
  json::ParseOptions opts;
  opts.max_bytes = 1u << 20;
  auto parsed = json::parse_strict(text, opts);
  if (!parsed || !parsed->is_object()) return err("bad bridge message");
  const json::Value& v = parsed.value();
  auto k = v.find("key");
  // An empty expected key refuses every message; otherwise one with "key":"" would match. The key
  // is tested before kind and name, so a foreign caller learns nothing about those.
  if (k == v.end() || !k->is_string() || key.empty() || k->get<std::string>() != key)
    return err(std::string(kForeignCallText));
  auto kind = v.find("kind");
  auto name = v.find("name");
  if (kind == v.end() || !kind->is_string() || name == v.end() || !name->is_string())
    return err("bad bridge message");
  BridgeRequest r;
  if (*kind == "invoke") {
    r.kind = BridgeRequest::Invoke;
  } else if (*kind == "listen") {
    r.kind = BridgeRequest::Listen;
  } else {
    return err("bad bridge message");
  }
  r.name = name->get<std::string>();
  // Any JSON type is accepted here, so handlers must check that args is an object before looking
  // into it.
  if (auto a = v.find("args"); a != v.end()) r.args = *a;
  return r;
}

std::string bridge_answer(const CommandReply& reply) {
  // reply.json is pasted in unescaped and must already be valid JSON; reply_error quotes its text
  // for this reason.
  if (reply.ok) return "{\"ok\":true,\"value\":" + reply.json + "}";
  return "{\"ok\":false,\"error\":" + reply.json + "}";
}

std::string event_script(const std::string& event, const std::string& payload_json) {
  std::string name;
  json::append_string(name, event);
  // As a string for JSON.parse: a snapshot of megabytes is read several times
  // faster so than compiled as an object literal.
  std::string payload;
  // Room for the two quotes and one escape per eight bytes: 8000 bytes reserve 9002. More escapes
  // only cost a reallocation.
  payload.reserve(payload_json.size() + payload_json.size() / 8 + 2);
  json::append_string(payload, payload_json);
  // The script yields -1 when the page has no bridge, otherwise the number of listeners called.
  return "(function(){var b=window.__CORVENAL__;return b?b.event.__deliver(" + name +
         ",JSON.parse(" + payload + ")):-1;})()";
}

std::string route_bridge_message(const PagePermissions& permissions, const std::string& key,
                                 const BridgeSource& source, std::string_view text,
                                 const CommandHandlerFn& handler, ReplyFn reply) {
  if (!permissions.is_own_page(source.uri) || !permissions.allows_window(source.window)) {
    reply(reply_error(kForeignCallText));
    return {};
  }
  auto request = parse_bridge_message(text, key);
  if (!request) {
    reply(reply_error(request.error()));
    return {};
  }
  const BridgeRequest& r = request.value();
  if (r.kind == BridgeRequest::Listen) {
    // Nothing is recorded natively for a listen; the page's script keeps the handler once this
    // reply arrives.
    if (permissions.allows_event(r.name)) {
      reply(reply_value("null"));
    } else {
      reply(reply_error("event " + r.name + " is not allowed"));
    }
    return r.name;
  }
  // The handler runs only for an allowed command and gets a copy of reply. It may return false
  // only if it has not replied, or the page would be answered twice.
  if (!permissions.allows_command(r.name) || !handler(r.name, r.args, reply)) {
    reply(reply_error(unknown_command_text(r.name)));
  }
  return r.name;
}

std::string random_bridge_key() {
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

}  // namespace corvenal
