/*
 * Supplies the JavaScript end of the bridge. Each call is sent as JSON with the window's key, and
 * the promise resolves with the answer's value or rejects with its error. Listeners are held per
 * event in the script's closure, where the native side reaches them through event.__deliver.
 */
#include "page/bridge_script.hpp"

namespace corvenal {

std::string bridge_script() {
  // The script does nothing if the bridge already exists or the message handler is missing. A
  // listener is stored only after the native side agrees, so events delivered before that do not
  // reach it. A handler that throws is logged and still counted, and the others still run.
  return R"JS((function () {
  'use strict';
  if (window.__CORVENAL__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.corvenal;
  if (!channel) return;
  var KEY = '@BRIDGE_KEY@';
  var listeners = {};
  var nextId = 1;
  function send(message) {
    message.key = KEY;
    return channel.postMessage(JSON.stringify(message)).then(function (text) {
      var answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
  function invoke(cmd, args) {
    return send({ kind: 'invoke', name: String(cmd), args: args === undefined ? {} : args });
  }
  function listen(event, handler) {
    event = String(event);
    return send({ kind: 'listen', name: event, args: {} }).then(function () {
      var id = nextId++;
      (listeners[event] = listeners[event] || {})[id] = handler;
      return function unlisten() {
        if (listeners[event]) delete listeners[event][id];
      };
    });
  }
  function deliver(event, payload) {
    var list = listeners[event];
    var count = 0;
    if (!list) return 0;
    Object.keys(list).forEach(function (id) {
      try {
        list[id]({ event: event, id: Number(id), payload: payload });
      } catch (e) {
        console.error(e);
      }
      count++;
    });
    return count;
  }
  var eventApi = { listen: listen };
  Object.defineProperty(eventApi, '__deliver', { value: deliver });
  Object.defineProperty(window, '__CORVENAL__', {
    value: Object.freeze({ core: Object.freeze({ invoke: invoke }), event: Object.freeze(eventApi) }),
    writable: false,
    configurable: false
  });
})();
)JS";
}

std::string bridge_script_with_key(const std::string& key) {
  std::string s = bridge_script();
  std::string placeholder = kBridgeKeyPlaceholder;
  // The key lands inside a single-quoted JavaScript string without escaping, so it must hold no
  // quote, backslash or line break; hexadecimal digits meet this.
  if (auto at = s.find(placeholder); at != std::string::npos)
    s.replace(at, placeholder.size(), key);
  return s;
}

}  // namespace corvenal
