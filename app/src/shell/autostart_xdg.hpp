// Launch at log-on through an XDG autostart entry. The entry's command
// carries "--autostart"; its enabled state lives inside the file
// (X-GNOME-Autostart-enabled, Hidden), so switching it off keeps the file.
#pragma once

#include <filesystem>
#include <string>

#include "ground/autostart.hpp"

namespace corvenal {

class XdgAutostart final : public Autostart {
 public:
  // entry: the .desktop file; program: the absolute path of the executable.
  XdgAutostart(std::filesystem::path entry, std::string program);

  Result<bool> is_enabled() override;
  Status<> enable() override;
  Status<> disable() override;

  const std::filesystem::path& entry() const { return entry_; }

 private:
  Status<> write(bool enabled);
  std::filesystem::path entry_;
  std::string program_;
};

// $XDG_CONFIG_HOME/autostart/corvenal.desktop (default ~/.config/...).
std::filesystem::path default_autostart_entry();

// The Exec value: the program quoted for a desktop entry, then "--autostart".
std::string autostart_exec(const std::string& program);

}  // namespace corvenal
