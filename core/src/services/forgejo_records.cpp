/*
 * Turns what a Forgejo server sends into the values the runner listing works with. A record is
 * decoded into a Raw and then mapped by from_raw to a Runner with a simplified status and a
 * guessed system; two helpers read numbers from response headers, and display() gives the user's
 * text for each error kind.
 */
#include <fmt/format.h>

#include <limits>

#include "corvenal/services/forgejo.hpp"

namespace corvenal {
namespace forgejo {

bool decode_value(const json::Value& v, Raw& out, std::string& err) {
  json::ObjectReader r(v, err);
  r.required("id", out.id)
      .required("name", out.name)
      .required("status", out.status)
      .defaulted_or_null("labels", out.labels);  // a nil Go slice is written null
  return r.ok();
}

// Takes raw by value so that its strings can be moved out. "active" becomes "online" plus the busy
// flag.
Runner Runner::from_raw(Raw raw) {
  Runner r;
  r.id = raw.id;
  r.name = std::move(raw.name);
  if (raw.status == "idle") {
    r.status = "online";
  } else if (raw.status == "active") {
    r.status = "online";
    r.busy = true;
  } else {
    r.status = std::move(raw.status);  // "offline" and anything unknown, unchanged
  }
  r.os = "unknown";
  // The first label that equals a system name wins, ignoring ASCII case: "docker", "Linux",
  // "windows" gives "linux". A label such as "linux-arm" does not match.
  for (const auto& label : raw.labels) {
    std::string lower = label;
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (lower == "windows" || lower == "linux" || lower == "macos") {
      r.os = lower;
      break;
    }
  }
  // Moved only after the loop above has read the labels.
  r.labels = std::move(raw.labels);
  return r;
}

// The result is never below kMinRetryAfterSecs. A missing header, an HTTP date or other text that
// is no number gives that minimum.
uint64_t retry_after_secs(const Headers& headers) {
  const auto value = find_header(headers, "Retry-After");
  if (!value) return kMinRetryAfterSecs;
  for (char ch : *value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return kMinRetryAfterSecs;
  }
  std::string_view s = *value;
  // One plus sign is allowed: "+120" reads as 120, while "++120" fails at the digit check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kMinRetryAfterSecs;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kMinRetryAfterSecs;
    // 18446744073709551616 is one past the 64-bit range: the last digit overflows the addition,
    // and the minimum is returned instead of a wrapped 0.
    if (__builtin_mul_overflow(n, uint64_t{10}, &n) ||
        __builtin_add_overflow(n, uint64_t(c - '0'), &n))
      return kMinRetryAfterSecs;
  }
  return n > kMinRetryAfterSecs ? n : kMinRetryAfterSecs;
}

std::optional<uint64_t> total_count(const Headers& headers) {
  const auto value = find_header(headers, "X-Total-Count");
  if (!value) return std::nullopt;
  return parse_decimal(*value);
}

}  // namespace forgejo

std::string ForgejoError::display() const {
  switch (kind_) {
    case Kind::Rejected:
      return "Forgejo rejected the token from 1Password";
    case Kind::Scope:
      return "token needs organization owner access with the read:organization scope";
    case Kind::RateLimited:
      return "Forgejo rate limit reached; waiting before retrying";
    case Kind::BadOrg:
      return "set forgejo_org to a Forgejo organization name";
    case Kind::BadUrl:
      return "set forgejo_url to an https:// Forgejo origin";
    case Kind::TooManyRunners:
      return "runner list is too large to read completely";
    case Kind::NoRunnerList:
      return "this Forgejo server has no runner list for the organization (HTTP 404); leave "
             "forgejo_token_ref empty to turn runner monitoring off";
    case Kind::Http:
      return http_ ? http_->display() : std::string("unexpected response");
  }
  return {};
}

}  // namespace corvenal
