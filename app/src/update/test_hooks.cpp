/*
 * Checks the test feed address and, once it is accepted, puts it into the updater's settings and
 * options. test_update_feed has three outcomes, no value, an accepted address or an error, and
 * apply_test_update_feed touches the settings only for the second.
 */
#include "update/test_hooks.hpp"

#include <arpa/inet.h>

#include "corvenal/ground/http.hpp"
#include "corvenal/ground/url.hpp"

namespace corvenal {

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  // inet_pton takes literal dotted addresses and looks up no names. In host order the top byte is
  // the first number, 127 for 127.0.0.1.
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

Result<std::optional<std::string>> test_update_feed(const char* value) {
  if (!value || !*value) return std::optional<std::string>{};
  auto url = parse_url(value);
  if (!url || url->scheme != "https" || !url->user.empty() || !url->password.empty() ||
      !is_loopback_host(url->host))
    return err(std::string(kTestUpdateFeedVar) +
               " must be an https address on this machine; the built-in feed stays");
  return std::optional<std::string>{value};
}

Status<> apply_test_update_feed(const char* value, UpdaterSettings& settings,
                                UpdaterOptions& options) {
  auto feed = test_update_feed(value);
  if (!feed) return err(feed.error());
  if (!feed.value()) return ok_unit();
  settings.endpoints = {*feed.value()};
  options.ca_file = http_defaults().ca_file;
  // The feed is on this machine, and so is everything it leads to.
  options.loopback_only = true;
  return ok_unit();
}

}  // namespace corvenal
