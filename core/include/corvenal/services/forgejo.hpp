// The Forgejo client: the organisation's Actions runners, paged, over an
// HTTP client whose host may be pinned to a fixed address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvenal/ground/http.hpp"
#include "corvenal/ground/json.hpp"

namespace corvenal {
namespace forgejo {

// One runner as the listing returns it.
struct Raw {
  uint64_t id = 0;
  std::string name;
  std::string status;
  std::vector<std::string> labels;  // empty when missing or null
};

bool decode_value(const json::Value& v, Raw& out, std::string& err);

// One runner as the program keeps it.
struct Runner {
  uint64_t id = 0;
  std::string name;
  std::string os;      // "windows", "linux", "macos" or "unknown"
  std::string status;  // "online", "offline", or the server's text unchanged
  std::vector<std::string> labels;
  bool busy = false;  // reported "active"

  static Runner from_raw(Raw raw);
  bool operator==(const Runner&) const = default;
};

inline constexpr int kPageSize = 50;
inline constexpr int kMaxPages = 10;
// At most this many runners are listed, however the server pages them.
inline constexpr uint64_t kMaxRunners = uint64_t(kPageSize) * kMaxPages;
// Pages read when the answer names its total: the server may cap a page
// below kPageSize (MAX_RESPONSE_ITEMS), down to 10 a page for kMaxRunners.
inline constexpr int kMaxCappedPages = 50;
// One page of at most kPageSize runners, with room to spare; a larger body
// is refused as it arrives ("unexpected response").
inline constexpr size_t kPageBodyCap = 1u << 20;
inline constexpr uint64_t kMinRetryAfterSecs = 300;

// Delay asked for by a 429 answer, in whole seconds, never below 300.
uint64_t retry_after_secs(const Headers& headers);
// The X-Total-Count header as a plain decimal number; none when missing or
// not one.
std::optional<uint64_t> total_count(const Headers& headers);

}  // namespace forgejo

class ForgejoError {
 public:
  // NoRunnerList: the server has no organisation runner list (HTTP 404).
  enum class Kind {
    Rejected,
    Scope,
    RateLimited,
    BadOrg,
    BadUrl,
    TooManyRunners,
    NoRunnerList,
    Http
  };

  static ForgejoError rejected() { return ForgejoError(Kind::Rejected); }
  static ForgejoError scope() { return ForgejoError(Kind::Scope); }
  static ForgejoError rate_limited(uint64_t delay_secs) {
    ForgejoError e(Kind::RateLimited);
    e.delay_secs_ = delay_secs;
    return e;
  }
  static ForgejoError bad_org() { return ForgejoError(Kind::BadOrg); }
  static ForgejoError bad_url() { return ForgejoError(Kind::BadUrl); }
  static ForgejoError too_many_runners() { return ForgejoError(Kind::TooManyRunners); }
  static ForgejoError no_runner_list() { return ForgejoError(Kind::NoRunnerList); }
  static ForgejoError http(HttpError e) {
    ForgejoError f(Kind::Http);
    f.http_ = std::move(e);
    return f;
  }

  Kind kind() const { return kind_; }
  uint64_t delay_secs() const { return delay_secs_; }                   // RateLimited
  const std::optional<HttpError>& http_error() const { return http_; }  // Http
  std::string display() const;

 private:
  explicit ForgejoError(Kind k) : kind_(k) {}
  Kind kind_;
  uint64_t delay_secs_ = 0;
  std::optional<HttpError> http_;
};

// The shared client's settings (http_defaults()) with the url's host pinned
// to `address` when that text is an IP address. Fails only as
// "build HTTP client".
Result<HttpClientPtr> forgejo_http_client(const std::string& url, const std::string& address);
// The pin entry ("host:port:address") for libcurl, when one applies.
std::optional<std::string> forgejo_pin(const std::string& url, const std::string& address);

class ForgejoClient {
 public:
  // Every trailing '/' is removed from url; not validated here.
  ForgejoClient(HttpClientPtr client, std::string url);
  static ForgejoClient make(HttpClientPtr client, std::string url) {
    return ForgejoClient(std::move(client), std::move(url));
  }

  const std::string& base() const { return base_; }

  // Every runner of the organisation, sorted by name then id, each id once.
  // Pages are read until X-Total-Count runners have come (or an empty
  // page); without that header, until a page shorter than kPageSize.
  Result<std::vector<forgejo::Runner>, ForgejoError> runners(const std::string& org,
                                                             const std::string& token) const;

 private:
  std::string base_;
  HttpClientPtr client_;
};

}  // namespace corvenal
