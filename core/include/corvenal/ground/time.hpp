// UTC instants as seconds + nanoseconds: std::chrono's nanosecond clock only
// spans 1677-2262, and servers send dates in the year 9999.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvenal {

struct UtcTime {
  int64_t secs = 0;   // seconds since 1970-01-01T00:00:00Z
  uint32_t nanos = 0;  // 0..999'999'999

  auto operator<=>(const UtcTime&) const = default;

  static UtcTime from_millis(int64_t ms);
  static UtcTime from_system(std::chrono::system_clock::time_point tp);
  // Milliseconds since the epoch, the part below a millisecond dropped
  // (floored); saturates instead of overflowing.
  int64_t millis() const;
};

// Adds seconds, saturating at the representable range.
UtcTime add_seconds(UtcTime t, int64_t secs);
// b - a in whole seconds (floored), saturating.
int64_t seconds_between(UtcTime a, UtcTime b);
// b - a in nanoseconds as double (for sub-second comparisons).
double seconds_between_f(UtcTime a, UtcTime b);

// RFC 3339: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; 't' and 'z'
// accepted as well; fraction of any length (extra digits below a nanosecond
// are dropped).
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z": no fraction when zero,
// else the shortest of 3, 6 or 9 digits that holds it exactly.
std::string format_rfc3339(UtcTime t);

// "YYYY-MM-DD HH:MM:SS[.fraction]Z" and similar fixed forms used by
// services; a space in place of the 'T' is accepted.
std::optional<UtcTime> parse_datetime_lenient(std::string_view text);

// Civil date helpers (UTC).
struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute, second;
  uint32_t nanos;
};
CivilTime to_civil(UtcTime t);
std::optional<UtcTime> from_civil(const CivilTime& c);

// Adds a duration from outside (seconds) to a steady-clock instant,
// saturating rather than overflowing.
std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point tp,
                                                     uint64_t secs);

}  // namespace corvenal
