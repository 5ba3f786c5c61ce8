// The desktop services of the shell: the dashboard window, the pairing
// page, polling at once, the services' web pages, the browser and desktop
// notifications. Every call runs on the main loop; the platform layer
// supplies the window host, the opener and the notifier.
#pragma once

#include <memory>
#include <string>

#include "corvenal/ground/config.hpp"
#include "corvenal/ground/result.hpp"
#include "ground/state.hpp"

namespace corvenal {

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual bool dashboard_exists() = 0;
  // Restores, shows and focuses the existing dashboard. A page that stopped
  // is loaded again at `page`, so what the caller asked for is what shows.
  virtual void present_dashboard(const std::string& page) = 0;
  // Builds the dashboard window at a page of the embedded assets.
  virtual Status<> open_dashboard(const std::string& page) = 0;
  // An event to the dashboard's page only; false when it could not be sent.
  virtual bool emit_to_dashboard(const std::string& event, const std::string& payload_json) = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status<> open_uri(const std::string& url) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Status<> show(const std::string& title, const std::string& body) = 0;
};

// The page address of a service name, or "unknown service {}".
Result<std::string> service_url(const Config& config, const std::string& service);

// Only http and https addresses go to the system's handler.
Status<> check_web_address(const std::string& url);

class ShellServices {
 public:
  ShellServices(AppHandle app, std::shared_ptr<WindowHost> windows, std::shared_ptr<Opener> opener,
                std::shared_ptr<Notifier> notifier);

  void show_dashboard(const std::string& page);
  void open_pair(const std::string& node);
  // Forgets the secret lookup's failure (may wait for a running 1Password
  // lookup, so it runs off the main loop) and wakes the poller.
  void refresh_now();
  Status<> open_service(const std::string& service);
  void open_in_browser(const std::string& url);
  void notify(const std::string& title, const std::string& body);

  const AppHandle& app() const { return app_; }

 private:
  AppHandle app_;
  std::shared_ptr<WindowHost> windows_;
  std::shared_ptr<Opener> opener_;
  std::shared_ptr<Notifier> notifier_;
};

}  // namespace corvenal
