// The tray as the desktop shell uses it: the StatusNotifierItem on the
// session bus driven by the tray logic. Construct and install on the main
// thread; keep it alive as long as the program runs.
//
//   TrayHost tray(actions, autostart, state, clock);
//   if (auto r = tray.install(); !r.ok()) ...   // setup step fails with r.error()
//   tray.refresh();                              // after each poll cycle, any thread
#pragma once

#include <memory>

#include "tray/tray.hpp"

namespace corvenal {

class TrayHost {
 public:
  TrayHost(TrayActions& actions, Autostart& autostart, std::shared_ptr<State> state,
           std::shared_ptr<Clock> clock);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // Creates the icon, its tooltip and menu from the current state.
  Status<> install();
  // Re-reads the state and redraws what changed. From another thread the
  // work is handed to the main loop (this call does not wait for it).
  void refresh();

  // The model shown now (empty before install and the first refresh).
  std::optional<TrayModel> shown() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvenal
