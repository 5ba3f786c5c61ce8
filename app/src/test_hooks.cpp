/*
 * Validates an override for the update feed: a null or empty value means no override, and other
 * text must parse as an https URL without credentials whose host is loopback, or an error comes
 * back.
 */
#include "test_hooks.hpp"

#include <arpa/inet.h>

#include "corvenal/url.hpp"

namespace corvenal {
namespace {

bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

Result<std::optional<std::string>> test_update_feed(const char* value) {
  if (!value || !*value) return std::optional<std::string>{};
  auto url = parse_url(value);
  if (!url || url->scheme != "https" || !url->user.empty() || !url->password.empty() ||
      !loopback_host(url->host))
    return err(std::string(kTestUpdateFeedVar) +
               " must be an https address on this machine; the built-in feed stays");
  return std::optional<std::string>{value};
}

}  // namespace corvenal
