// Runs the default main context until a condition holds, within a limit.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace corvenal::test {

inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

}  // namespace corvenal::test
