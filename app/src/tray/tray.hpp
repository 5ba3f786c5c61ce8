// The tray's logic: builds the model, keeps the model last shown (`Shown`)
// and touches the tray only when that model changes. The drawing itself is
// behind TrayView, so this runs without a desktop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvenal/ground/result.hpp"
#include "tray/tray_icon.hpp"
#include "tray/tray_menu.hpp"
#include "tray/tray_model.hpp"

namespace corvenal {

class State;
class Clock;

// The tray icon on screen (the platform implements it). Called on the
// main loop only.
class TrayView {
 public:
  virtual ~TrayView() = default;
  virtual Status<> create(const TrayIconImage& icon, const std::string& tooltip,
                          const Menu& menu) = 0;
  virtual Status<> set_menu(const Menu& menu) = 0;
  virtual Status<> set_tooltip(const std::string& tooltip) = 0;
  virtual Status<> set_icon(const TrayIconImage& icon) = 0;
  // Shows a check item's state again (after a click whose switch failed,
  // the desktop may have drawn it flipped).
  virtual void show_check(const std::string& id, bool checked) = 0;
};

class Tray {
 public:
  Tray(TrayView& view, TrayActions& actions, Autostart& autostart, std::shared_ptr<State> state,
       std::shared_ptr<Clock> clock);

  // Creates the icon with the first model; its error is the view's.
  Status<> install();
  // Brings the tray up to date; does nothing when the model is unchanged.
  void refresh();
  // A click on an enabled menu item.
  void on_menu(const std::string& id);
  // A left click on the icon.
  void on_activate();

  TrayModel build_model();
  std::optional<TrayModel> shown() const;

 private:
  TrayView& view_;
  TrayActions& actions_;
  Autostart& autostart_;
  std::shared_ptr<State> state_;
  std::shared_ptr<Clock> clock_;
  bool installed_ = false;
  mutable std::mutex shown_mu_;
  std::optional<TrayModel> shown_;
};

}  // namespace corvenal
