// What background tasks need of the desktop shell. The platform layer
// implements it (every call is carried over to the main loop); tests record.
#pragma once

#include <string>

#include "corvenal/health/notification.hpp"

namespace corvenal {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // A desktop notification.
  virtual void notify(const Notification& n) = 0;
  // An event to every window ("snapshot", "update-status", "pair"), with
  // its payload already written as JSON.
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
  // The tray re-reads the state and redraws when its model changed.
  virtual void refresh_tray() = 0;
  // Whether the dashboard window is open; from any thread (may wait briefly
  // for the main loop).
  virtual bool dashboard_open() { return false; }
};

}  // namespace corvenal
