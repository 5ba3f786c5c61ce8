// The tray icon as a freedesktop StatusNotifierItem of our own over GDBus:
// icon pixels, tooltip and a left click that the host sends as Activate;
// the menu goes out through libdbusmenu. The item registers with the
// StatusNotifierWatcher whenever one is (or comes) on the session bus.
// Everything here runs on the main loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tray/tray.hpp"

namespace corvenal {

struct TrayEvents {
  std::function<void(const std::string& id)> on_menu;  // an enabled item was clicked
  std::function<void()> on_activate;                   // the icon was left-clicked
};

class SniTray final : public TrayView {
 public:
  explicit SniTray(TrayEvents events);
  ~SniTray() override;
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  Status<> create(const TrayIconImage& icon, const std::string& tooltip, const Menu& menu) override;
  Status<> set_menu(const Menu& menu) override;
  Status<> set_tooltip(const std::string& tooltip) override;
  Status<> set_icon(const TrayIconImage& icon) override;
  void show_check(const std::string& id, bool checked) override;

  // The bus name the item owns ("org.kde.StatusNotifierItem-{pid}-{n}").
  std::string bus_name() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvenal
