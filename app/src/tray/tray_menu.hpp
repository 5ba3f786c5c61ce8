// The tray menu as a plain description (ids, captions, states), and what
// each item does.
#pragma once

#include <string>
#include <vector>

#include "tray/tray_model.hpp"

namespace corvenal {

struct Config;
class Autostart;

struct MenuItem {
  enum class Kind { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string caption;  // shown as is: no mnemonics
  bool enabled = true;
  bool checked = false;            // check items only
  std::vector<MenuItem> children;  // submenus only

  bool operator==(const MenuItem&) const = default;
};
using Menu = std::vector<MenuItem>;

// "Quit Corvenal v" and the version fixed at build time.
std::string quit_label();

Menu build_tray_menu(const TrayModel& model);

// What the menu items and the icon ask of the desktop shell. Called on the
// main loop; the shell implements it.
class TrayActions {
 public:
  virtual ~TrayActions() = default;
  // Shows the dashboard window, or creates it with `page` ("index.html").
  virtual void show_dashboard(const std::string& page) = 0;
  // Opens the pairing page for a node.
  virtual void open_pair(const std::string& node) = 0;
  // Forgets the remembered secret-lookup failure and wakes the poller.
  virtual void refresh_now() = 0;
  // Opens a URL with the system's default handler.
  virtual void open_in_browser(const std::string& url) = 0;
  // Starts one update check in the background.
  virtual void check_for_updates() = 0;
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // Ends the application with this exit code.
  virtual void quit(int exit_code) = 0;
};

// The action of a clicked menu item. The launch-at-log-on switch is done
// here with `autostart`; the caller refreshes the tray afterwards when this
// returns true.
bool handle_tray_menu(const std::string& id, const Config& config, Autostart& autostart,
                      TrayActions& actions);

// "{semaphore_url without trailing '/'}/project/{project}/history".
std::string semaphore_history_url(const Config& config);

}  // namespace corvenal
