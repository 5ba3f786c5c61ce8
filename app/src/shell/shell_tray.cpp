/*
 * Stores the services and the two callbacks that the tray's actions are forwarded to; construction
 * calls none of them.
 */
#include "shell/shell_tray.hpp"

namespace corvenal {

ShellTrayActions::ShellTrayActions(std::shared_ptr<ShellServices> services,
                                   std::function<void()> check_for_updates,
                                   std::function<void(int)> quit)
    : services_(std::move(services)),
      check_for_updates_(std::move(check_for_updates)),
      quit_(std::move(quit)) {}

}  // namespace corvenal
