// The script put into our page before its own scripts run: the global
// bridge object window.__CORVENAL__ with core.invoke and event.listen.
#pragma once

#include <string>

namespace corvenal {

inline constexpr const char* kBridgeHandlerName = "corvenal";
inline constexpr const char* kBridgeKeyPlaceholder = "@BRIDGE_KEY@";

// The script text; the platform replaces the key placeholder with the
// window's own random key, which every message must carry.
std::string bridge_script();

// The script with the key filled in.
std::string bridge_script_with_key(const std::string& key);

}  // namespace corvenal
