// The Beszel hub client: password login with a cached token, the systems
// list and the per-minute statistics of a recent window.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvenal/ground/clock.hpp"
#include "corvenal/ground/http.hpp"
#include "corvenal/ground/json.hpp"

namespace corvenal {
namespace beszel {

// Current readings of one system; every field has a default.
struct Info {
  double cpu = 0;            // percent
  double mp = 0;             // memory percent
  double dp = 0;             // disk percent
  std::optional<double> dt;  // temperature, °C
  uint64_t u = 0;            // uptime, seconds
  std::vector<double> la;    // load values
  std::vector<uint32_t> sv;  // [services total, services failed]
  std::string v;             // version text
};

struct System {
  std::string id;
  std::string name;
  std::string host;  // empty when missing
  std::string status;
  std::optional<Info> info;  // missing or null: absent
};

// Readings of one statistics record; every field has a default.
struct Stats {
  double cpu = 0;
  double mp = 0;
  std::vector<double> b;            // [net up, net down]
  std::vector<double> dio;          // [disk read, disk write]
  std::map<std::string, double> t;  // temperatures by sensor (a repeated name keeps its last value)
  std::vector<double> la;
};

struct StatRecord {
  std::string system;   // System::id
  std::string created;  // hub time text, e.g. "2026-03-01 13:05:09.123Z"
  Stats stats;
};

struct Auth {
  std::string token;
};

// What each answer can hold, with room to spare: a login is one record, a
// systems answer at most 200 systems, a statistics answer at most 1000
// records. A larger body is refused as it arrives ("unexpected response").
inline constexpr size_t kLoginBodyCap = 1u << 20;
inline constexpr size_t kSystemsBodyCap = 4u << 20;
inline constexpr size_t kStatsBodyCap = 16u << 20;
// PocketBase serves at most 1000 records a page; the statistics read stops
// after ten pages.
inline constexpr size_t kStatsPageSize = 1000;
inline constexpr size_t kStatsMaxPages = 10;

inline constexpr const char* kSecondFactorText =
    "Beszel asks for a second sign-in factor; Corvenal signs in with a password only: use a hub "
    "user without MFA";
inline constexpr const char* kPasswordSignInOffText =
    "Beszel's password sign-in is switched off on the hub; Corvenal needs a hub user who signs in "
    "with a password";

template <class T>
struct List {
  std::vector<T> items;
};

bool decode_value(const json::Value& v, Info& out, std::string& err);
bool decode_value(const json::Value& v, System& out, std::string& err);
bool decode_value(const json::Value& v, Stats& out, std::string& err);
bool decode_value(const json::Value& v, StatRecord& out, std::string& err);
bool decode_value(const json::Value& v, Auth& out, std::string& err);

template <class T>
bool decode_value(const json::Value& v, List<T>& out, std::string& err) {
  json::ObjectReader r(v, err);
  r.required("items", out.items);
  return r.ok();
}

}  // namespace beszel

namespace json {
template <class T>
struct ListOf<beszel::List<T>> {
  static constexpr bool streamed = true;
  using Item = T;
  static constexpr const char* path = "items.[]";
  static std::vector<T>& items(beszel::List<T>& l) { return l.items; }
};
}  // namespace json

namespace beszel {

// Parse options for a statistics answer: sensor maps keep the last of two
// equal names, while every record still refuses a repeated key.
json::ParseOptions stats_parse_options();

// The statistics filter for records created at or after `since`:
// type='1m' && created>='YYYY-MM-DD HH:MM:SS' (fraction dropped).
std::string stats_filter(UtcTime since);

}  // namespace beszel

class BeszelClient {
 public:
  // Trailing '/' are removed from url; cannot fail.
  BeszelClient(HttpClientPtr client, std::string url,
               std::shared_ptr<Clock> clock = system_clock());
  static BeszelClient make(HttpClientPtr client, std::string url,
                           std::shared_ptr<Clock> clock = system_clock()) {
    return BeszelClient(std::move(client), std::move(url), std::move(clock));
  }
  BeszelClient(BeszelClient&& o) noexcept;
  BeszelClient(const BeszelClient&) = delete;
  BeszelClient& operator=(const BeszelClient&) = delete;

  const std::string& base() const { return base_; }

  // The cached login token while it is younger than 1800 s, else a new
  // login; force always logs in. The cache lock is held through the login.
  // A user with MFA on fails with kSecondFactorText, and a hub with password
  // sign-in switched off with kPasswordSignInOffText, not as a refused login.
  Result<std::string, HttpError> token(const std::string& identity, const std::string& password,
                                       bool force);

  // Up to 200 systems, sorted by name by the hub. A refused or empty first
  // read is tried once more after a forced login.
  Result<std::vector<beszel::System>, HttpError> systems(const std::string& identity,
                                                         const std::string& password);

  // Per-minute statistics of the last `minutes` minutes, oldest first: the
  // newest 10 pages of 1000 at most, each record once.
  Result<std::vector<beszel::StatRecord>, HttpError> history(const std::string& identity,
                                                             const std::string& password,
                                                             int64_t minutes);

  static constexpr std::chrono::seconds kTokenMaxAge{1800};

 private:
  struct Cached {
    std::string token;
    std::chrono::steady_clock::time_point at;
  };

  std::string base_;
  HttpClientPtr client_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<std::mutex> cache_mu_;
  std::optional<Cached> cache_;
};

}  // namespace corvenal
