// The tray menu exported on the session bus with libdbusmenu (the menu
// protocol that freedesktop tray hosts read).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tray/tray_menu.hpp"

namespace corvenal {

class DbusMenuExport {
 public:
  // `on_click` gets the id of a clicked enabled item, later on the main
  // loop (never from inside the menu library's own handler).
  DbusMenuExport(const std::string& object_path, std::function<void(const std::string&)> on_click);
  ~DbusMenuExport();
  DbusMenuExport(const DbusMenuExport&) = delete;
  DbusMenuExport& operator=(const DbusMenuExport&) = delete;

  // Replaces the whole menu with a new one.
  void set(const Menu& menu);
  // Sends a check item's state again.
  void show_check(const std::string& id, bool checked);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "_" marks a mnemonic in menu labels; doubled it shows as itself.
std::string escape_mnemonics(const std::string& caption);

}  // namespace corvenal
