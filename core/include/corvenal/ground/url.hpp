// URL parsing (libcurl's URL API) and the percent-encodings we need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvenal {

struct UrlParts {
  std::string scheme;  // lower case
  std::string user, password;
  std::string host;              // as written (IPv6 without brackets)
  std::optional<unsigned> port;  // only when written
  std::string path;              // "/" at least
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  unsigned effective_port() const;  // the written port, else the scheme's default
};

// An absolute URL with a scheme and a host; nothing when it does not parse,
// when its user name or password holds an unencoded "\", or when its host
// (decoded) holds a control character.
std::optional<UrlParts> parse_url(std::string_view text);
// Writes parts back (brackets around IPv6 hosts).
std::string format_url(const UrlParts& u);

// The one form in which an address is shown anywhere (tray, log, page,
// notifications): its scheme and host as written, never a user name or
// password, with control characters escaped. The host is the authority's
// (after the scheme and its slashes up to the first "/", "?", "#" or "\",
// then after its last "@"), the one parse_url finds. When an "@" follows
// the authority, the authority may be a user name and the start of a
// password: no host is shown then. A text in front of "://" that is no
// scheme is not shown. Works on any text, parsed or not.
std::string address_for_display(std::string_view url);

// One path segment: C0 controls, space, '"', '#', '%', '/', '<', '>', '?',
// '`', '{', '}' and bytes >= 0x7F become %XX.
std::string percent_encode_path_segment(std::string_view s);
// Standard query-component decoding ("+" is a space).
std::string percent_decode(std::string_view s, bool plus_as_space = false);
// True when the text is a literal IPv4 or IPv6 address.
bool is_ip_address(std::string_view s);

}  // namespace corvenal
