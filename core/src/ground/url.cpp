#include "corvenal/ground/url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "corvenal/ground/utf8.hpp"

namespace corvenal {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

unsigned UrlParts::effective_port() const {
  if (port) return *port;
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

std::optional<UrlParts> parse_url(std::string_view text) {
  // libcurl stops at a NUL byte: the parts would describe a prefix only.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  std::string s(text);
  // No guessing of a scheme: only absolute URLs parse.
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  UrlParts p;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  // The host comes back decoded once; one still holding "%" would be read
  // differently again when written back.
  if (host->find('%') != std::string::npos) return std::nullopt;
  // libcurl lets a decoded DEL through: no name holds one, and the address
  // written back from the parts would not parse.
  if (std::any_of(host->begin(), host->end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
    return std::nullopt;
  p.scheme = *scheme;
  for (auto& c : p.scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  p.host = *host;
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']')
    p.host = p.host.substr(1, p.host.size() - 2);
  p.user = part(u.get(), CURLUPART_USER).value_or("");
  p.password = part(u.get(), CURLUPART_PASSWORD).value_or("");
  // libcurl reads an unencoded "\" in front of an "@" as part of a user
  // name or password, where a browser ends the host at it: the two would name
  // different hosts.
  if (p.user.find('\\') != std::string::npos || p.password.find('\\') != std::string::npos)
    return std::nullopt;
  if (auto port = part(u.get(), CURLUPART_PORT)) p.port = unsigned(std::stoul(*port));
  p.path = part(u.get(), CURLUPART_PATH).value_or("/");
  p.query = part(u.get(), CURLUPART_QUERY);
  p.fragment = part(u.get(), CURLUPART_FRAGMENT);
  return p;
}

std::string format_url(const UrlParts& u) {
  std::string out = u.scheme + "://";
  if (!u.user.empty() || !u.password.empty()) {
    out += u.user;
    if (!u.password.empty()) out += ":" + u.password;
    out += "@";
  }
  out += u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (u.port) out += fmt::format(":{}", *u.port);
  out += u.path.empty() ? "/" : u.path;
  if (u.query) out += "?" + *u.query;
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

std::string percent_encode_path_segment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool enc = c < 0x20 || c >= 0x7F || c == ' ' || c == '"' || c == '#' || c == '%' || c == '/' ||
               c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    if (enc)
      out += fmt::format("%{:02X}", unsigned(c));
    else
      out += char(c);
  }
  return out;
}

std::string percent_decode(std::string_view s, bool plus_as_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (plus_as_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_ip_address(std::string_view s) {
  std::string t(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

namespace {

constexpr std::string_view kAuthorityEnd = "/?#\\";

// What libcurl takes for a scheme: letters, digits, "+", "-" and ".", the
// first one included.
bool is_scheme(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  });
}

}  // namespace

std::string address_for_display(std::string_view url) {
  std::string out;
  std::string_view rest = url;
  // The scheme as written, and every slash after it ("///host" and
  // "https:/host" still show their host, as the parser reads them). A text
  // in front of "://" that is no scheme may be a user name and password:
  // none of it is shown.
  bool shown = true;
  if (size_t colon = url.find(':'); colon != std::string_view::npos &&
                                    is_scheme(url.substr(0, colon)) && colon + 1 < url.size() &&
                                    (url[colon + 1] == '/' || url[colon + 1] == '\\')) {
    out = url.substr(0, colon + 1);
    rest.remove_prefix(colon + 1);
  } else if (size_t sep = url.find("://");
             sep != std::string_view::npos &&
             url.substr(0, sep).find_first_of(kAuthorityEnd) == std::string_view::npos) {
    shown = false;
    rest.remove_prefix(sep + 3);
  }
  size_t slashes = std::min(rest.find_first_not_of("/\\"), rest.size());
  if (shown) out += rest.substr(0, slashes);
  rest.remove_prefix(slashes);
  // The host is the authority's, after its last "@". An "@" further on may
  // end a user name and password holding an unencoded "/", "?", "#" or "\":
  // the authority may then be the user name and the start of the password,
  // so no host is shown.
  std::string_view authority = rest.substr(0, rest.find_first_of(kAuthorityEnd));
  if (rest.find('@', authority.size()) != std::string_view::npos) return escape_for_display(out);
  std::string_view host = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  out += host;
  return escape_for_display(out);
}

}  // namespace corvenal
