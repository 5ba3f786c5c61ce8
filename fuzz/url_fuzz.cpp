// Addresses from config.json, feeds and pairing links: a parsed URL written
// back parses to the same parts, the percent-encodings undo exactly, and a
// shown address never holds user information and names the host and port
// the parser finds, or no host where an "@" follows the authority.
#include <algorithm>

#include "corvenal/agents/wendra.hpp"
#include "corvenal/ground/url.hpp"
#include "corvenal/ground/utf8.hpp"
#include "fuzz_support.hpp"

using namespace corvenal;

namespace {

// libcurl reads a host escaped as "%3880" as the text "880", and the written
// "880" as the IPv4 number it spells ("0.0.3.112").
bool same_host(const std::string& a, const std::string& b) {
  return a == b || (is_ip_address(b) && !is_ip_address(a));
}

bool same(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.user == b.user && a.password == b.password &&
         same_host(a.host, b.host) && a.port == b.port && a.path == b.path && a.query == b.query &&
         a.fragment == b.fragment;
}

// Where the parsed URL's authority starts (after the scheme and its
// slashes) and whether an "@" follows its end: then no host is shown, as
// what is in front of it may be a user name and part of a password.
size_t authority_start(std::string_view s) {
  return std::min(s.find_first_not_of("/\\", s.find(':') + 1), s.size());
}

bool at_after_authority(std::string_view s) {
  size_t end = s.find_first_of("/?#\\", authority_start(s));
  return end != std::string_view::npos && s.find('@', end) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = fuzz::text(data, size);
  if (auto u = parse_url(s)) {
    fuzz::check(s.find('\0') == std::string_view::npos, "a URL with a NUL byte is refused",
                std::string(s.substr(0, s.find('\0'))));
    std::string written = format_url(*u);
    auto again = parse_url(written);
    fuzz::check(again.has_value(), "a written URL parses", written);
    fuzz::check(same(*u, *again), "a written URL keeps its parts", written);
    (void)u->effective_port();
  }
  std::string seg = percent_encode_path_segment(s);
  fuzz::check(seg.find('/') == std::string::npos && seg.find('?') == std::string::npos &&
                  seg.find('#') == std::string::npos,
              "an encoded segment stays one segment", seg);
  fuzz::check(percent_decode(seg) == s, "a path segment decodes back", seg);
  std::string form = wendra::form_encode(s);
  fuzz::check(percent_decode(form, true) == s, "a form value decodes back", form);
  std::string shown = address_for_display(s);
  fuzz::check(shown.find('@') == std::string::npos,
              "a shown address holds nothing in front of an @", shown);
  // Read again, the shown address gives the parsed scheme, host and port
  // (libcurl's own reading of the host, decoded and normalised, on both
  // sides). Only where the display escapes nothing: an escape is no URL.
  if (auto u = parse_url(s); u && escape_for_display(s) == s) {
    if (at_after_authority(s)) {
      fuzz::check(shown == s.substr(0, authority_start(s)),
                  "a shown address names no host when an @ follows the authority",
                  shown + " from " + std::string(s));
    } else {
      auto again = parse_url(shown);
      fuzz::check(again.has_value(), "a parsed URL's shown address parses", shown);
      fuzz::check(again->scheme == u->scheme && again->host == u->host && again->port == u->port,
                  "a shown address names the parsed host", shown + " from " + std::string(s));
      fuzz::check(again->user.empty() && again->password.empty(),
                  "a shown address holds no user information", shown);
    }
  }
  (void)percent_decode(s, true);
  (void)is_ip_address(s);
  return 0;
}
