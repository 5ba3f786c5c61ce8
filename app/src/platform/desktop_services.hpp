// libnotify notifications, the GIO opener, and the Desktop interface for
// background tasks, which carries every call to the main loop.
#pragma once

#include <functional>
#include <memory>

#include "ground/desktop.hpp"
#include "shell/shell_services.hpp"

namespace corvenal::platform {

class LibnotifyNotifier final : public Notifier {
 public:
  LibnotifyNotifier();  // notify_init once per process
  Status<> show(const std::string& title, const std::string& body) override;
};

// Opens http and https addresses with the system's default handler.
class GioOpener final : public Opener {
 public:
  Status<> open_uri(const std::string& url) override;
};

class MainLoopDesktop final : public Desktop {
 public:
  // services and windows are used on the main loop only.
  MainLoopDesktop(std::weak_ptr<ShellServices> services, std::weak_ptr<WindowHost> windows);
  void notify(const Notification& n) override;
  void emit(const std::string& event, const std::string& payload_json) override;
  void refresh_tray() override;
  // Asks the window host on the main loop; no answer within a few seconds,
  // or a loop that has ended, counts as closed.
  bool dashboard_open() override;
  // Set once the tray exists; runs on the main loop.
  void set_tray_refresher(std::function<void()> f);

 private:
  std::weak_ptr<ShellServices> services_;
  std::weak_ptr<WindowHost> windows_;
  std::shared_ptr<std::function<void()>> tray_refresher_;
};

}  // namespace corvenal::platform
