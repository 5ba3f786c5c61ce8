#pragma once

#include <string>

namespace corvenal {

// One desktop notification, built from two successive snapshots.
struct Notification {
  std::string title;
  std::string body;
  bool operator==(const Notification&) const = default;
};

}  // namespace corvenal
