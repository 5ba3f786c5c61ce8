// Who may talk to the program through the page bridge.
#pragma once

#include <iterator>
#include <string>
#include <vector>

namespace corvenal {

// The commands the page may call; the command handler answers each.
inline constexpr const char* kCommandNames[] = {
    "snapshot", "refresh", "open_service", "pair", "update_status", "check_for_updates", "keyring"};

// Who may use the bridge: the page of our own scheme in the window labelled
// "dashboard", for the program's commands and four events only.
struct PagePermissions {
  std::string window = "dashboard";
  std::string scheme = "corvenal";
  std::vector<std::string> commands{std::begin(kCommandNames), std::end(kCommandNames)};
  std::vector<std::string> events = {"snapshot", "update-status", "pair", "keyring"};

  // The page's address is one of our scheme's.
  bool is_own_page(const std::string& uri) const;
  bool allows_window(const std::string& label) const { return label == window; }
  bool allows_command(const std::string& name) const;
  bool allows_event(const std::string& name) const;
};

}  // namespace corvenal
