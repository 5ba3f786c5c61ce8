/*
 * Decides by exact, case-sensitive comparison which page addresses, commands and events the bridge
 * accepts.
 */
#include "page/page_permissions.hpp"

#include "corvenal/ground/url.hpp"

namespace corvenal {

bool PagePermissions::is_own_page(const std::string& uri) const {
  auto parts = parse_url(uri);
  // Only the scheme counts, not host or path; an address that does not parse is refused.
  return parts && parts->scheme == scheme;
}

bool PagePermissions::allows_command(const std::string& name) const {
  for (const auto& c : commands)
    if (c == name) return true;
  return false;
}

bool PagePermissions::allows_event(const std::string& name) const {
  for (const auto& e : events)
    if (e == name) return true;
  return false;
}

}  // namespace corvenal
