// The tray's actions carried out with the shell's desktop services.
#pragma once

#include <functional>
#include <memory>

#include "shell/shell_services.hpp"
#include "tray/tray_menu.hpp"

namespace corvenal {

// Adapts the tray's interface to the shell: window, browser, polling and notification requests go
// to the shared services, while update checks and quitting go to callbacks. The services pointer
// is used without a null check.
class ShellTrayActions final : public TrayActions {
 public:
  ShellTrayActions(std::shared_ptr<ShellServices> services, std::function<void()> check_for_updates,
                   std::function<void(int)> quit);

  void show_dashboard(const std::string& page) override { services_->show_dashboard(page); }
  void open_pair(const std::string& node) override { services_->open_pair(node); }
  void refresh_now() override { services_->refresh_now(); }
  void open_in_browser(const std::string& url) override { services_->open_in_browser(url); }
  void check_for_updates() override { check_for_updates_(); }
  void notify(const std::string& title, const std::string& body) override {
    services_->notify(title, body);
  }
  void quit(int exit_code) override { quit_(exit_code); }

 private:
  std::shared_ptr<ShellServices> services_;
  // Both callbacks must hold a target, because calling an empty std::function throws
  // std::bad_function_call.
  std::function<void()> check_for_updates_;
  std::function<void(int)> quit_;
};

}  // namespace corvenal
