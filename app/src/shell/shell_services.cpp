/*
 * Turns requests for pages, nodes and services into calls on the window host, opener and notifier
 * it was given. Service names are resolved to addresses and then take the same checked path as
 * other browser requests. Failures move down a chain: a browser problem becomes a notification,
 * and a failed notification becomes a log line.
 */
#include "shell/shell_services.hpp"

#include <thread>

#include "corvenal/ground/json.hpp"
#include "corvenal/ground/log.hpp"
#include "corvenal/ground/url.hpp"
#include "secrets/secrets.hpp"
#include "shell/startup.hpp"

namespace corvenal {

Result<std::string> service_url(const Config& config, const std::string& service) {
  if (service == "beszel") return config.beszel_url;
  if (service == "semaphore") {
    // Trailing slashes are removed so the joined path has exactly one: a base ending in "//" with
    // project 3 ends in "/project/3/history".
    std::string base = config.semaphore_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/project/" + std::to_string(config.semaphore_project) + "/history";
  }
  if (service == "runners") return runners_page_url(config);
  return err("unknown service " + service);
}

Status<> check_web_address(const std::string& url) {
  auto parts = parse_url(url);
  // An address that does not parse is refused like one with a foreign scheme.
  if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
    return err("only http and https addresses are opened: " + address_for_display(url));
  return ok_unit();
}

ShellServices::ShellServices(AppHandle app, std::shared_ptr<WindowHost> windows,
                             std::shared_ptr<Opener> opener, std::shared_ptr<Notifier> notifier)
    : app_(std::move(app)),
      windows_(std::move(windows)),
      opener_(std::move(opener)),
      notifier_(std::move(notifier)) {}

void ShellServices::show_dashboard(const std::string& page) {
  if (windows_->dashboard_exists()) {
    windows_->present_dashboard(page);
    return;
  }
  if (auto opened = windows_->open_dashboard(page); !opened)
    log::get("corvenal")->error("couldn't open the dashboard: {}", opened.error());
}

void ShellServices::open_pair(const std::string& node) {
  // A window built here learns the node from its page address, so no event is sent.
  if (!windows_->dashboard_exists()) {
    show_dashboard(pair_page(node));
    return;
  }
  // A live page takes the event; a stopped one is loaded at the pairing page.
  show_dashboard(pair_page(node));
  std::string payload;
  // The payload must be JSON, so the node is written as a quoted and escaped string.
  json::append_string(payload, node);
  windows_->emit_to_dashboard("pair", payload);
}

void ShellServices::refresh_now() {
  // The thread holds its own copy of the handle and so does not depend on this object's lifetime.
  // The failure is cleared before the signal, so the awakened poll is not answered from the
  // back-off. An exception is swallowed because it would end the process, and the poller is still
  // woken.
  std::thread([app = app_]() {
    try {
      if (app.secrets) app.secrets->clear_secret_failure();
    } catch (...) {
    }
    app.state->refresh_signal.notify();
  }).detach();
}

// Success means only that the name was known; a browser that fails to open is shown as a
// notification, not returned.
Status<> ShellServices::open_service(const std::string& service) {
  auto url = service_url(app_.state->config(), service);
  if (!url) return err(url.error());
  open_in_browser(url.value());
  return ok_unit();
}

void ShellServices::open_in_browser(const std::string& url) {
  Status<> opened = check_web_address(url);
  if (opened) opened = opener_->open_uri(url);
  if (!opened) notify("Couldn't open the browser", opened.error());
}

void ShellServices::notify(const std::string& title, const std::string& body) {
  if (auto shown = notifier_->show(title, body); !shown)
    log::get("corvenal")->warn("notification failed: {}", shown.error());
}

}  // namespace corvenal
