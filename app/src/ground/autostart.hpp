// Launch at log-on. Here: an XDG autostart entry whose command carries
// "--autostart", with its enabled state inside the file.
#pragma once

#include <filesystem>

#include "corvenal/ground/result.hpp"

namespace corvenal {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Status<> enable() = 0;
  virtual Status<> disable() = 0;
};

}  // namespace corvenal
