/*
 * Converts between instants, calendar fields and RFC 3339 text, and does second arithmetic that
 * stops at the int64 limits instead of wrapping. An instant is whole seconds since 1970 plus a
 * non-negative count of nanoseconds, so before 1970 the seconds round down and the nanoseconds
 * still count forward. Both parsers share one routine that reads the fields, lets from_civil check
 * them and then takes off the zone offset; formatting goes the other way through to_civil. Bad
 * text or fields yield no value, while to_civil clamps.
 */
#include "corvenal/ground/time.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace corvenal {
namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// Overflow needs both operands on the same side of zero, so the sign of b alone tells which limit
// was passed.
int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI64Max : kI64Min;
  return r;
}
int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kI64Max : kI64Min;
  return r;
}
constexpr int64_t kFirstSecond = -62'167'219'200;  // 0000-01-01T00:00:00Z
constexpr int64_t kLastSecond = 253'402'300'799;   // 9999-12-31T23:59:59Z
// The instants a calendar date can name (years -32767 to 32767).
constexpr int64_t kCivilFirst = -1'096'193'779'200;
constexpr int64_t kCivilLast = 971'890'963'199;

// Integer division rounds toward zero, but days must round down: -1 / 86400 gives 0 with a rest,
// the signs differ, and the result becomes -1, the day before the epoch.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool digits(std::string_view s, size_t pos, size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  out = v;
  return true;
}

std::optional<UtcTime> parse_impl(std::string_view s, bool allow_space) {
  // YYYY-MM-DDTHH:MM:SS
  unsigned y, mo, d, h, mi, se;
  // The length test stands before the first fixed index; once it holds, every separator up to
  // s[16] can be read without a further check.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  char t = s[10];
  if (!(t == 'T' || t == 't' || (allow_space && t == ' '))) return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return std::nullopt;
  size_t pos = 19;
  uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    uint32_t scale = 100'000'000;
    // Each digit is worth a tenth of the one before, so ".5" gives 500000000. After nine digits
    // scale is 0 and later digits add nothing: the fraction is cut, not rounded.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += uint32_t(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  char z = s[pos];
  if (z == 'Z' || z == 'z') {
    ++pos;
  } else if (z == '+' || z == '-') {
    unsigned oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // A "+" zone is ahead of UTC, so the offset is subtracted further down: 12:00:00+02:00 gives
    // 7200 and ends as 10:00:00Z.
    offset = (int64_t(oh) * 3600 + int64_t(om) * 60) * (z == '+' ? 1 : -1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A leap second reads as the last second of its minute.
  if (se == 60) se = 59;
  CivilTime c{int64_t(y), mo, d, h, mi, se, nanos};
  auto base = from_civil(c);
  if (!base) return std::nullopt;
  base->secs -= offset;
  // The instant itself must lie in years 0000 to 9999, or it would be
  // written back in a form that does not parse.
  if (base->secs < kFirstSecond || base->secs > kLastSecond) return std::nullopt;
  return base;
}

// Whole units and the non-negative rest, without forming q * unit (which
// leaves the range for the lowest values).
std::pair<int64_t, int64_t> split(int64_t v, int64_t unit) {
  // With unit 1000, -1 divides to 0 rest -1, which becomes -1 rest 999, so from_millis(-1) holds
  // second -1 and 999000000 ns.
  int64_t q = v / unit, r = v % unit;
  if (r < 0) {
    r += unit;
    --q;
  }
  return {q, r};
}

}  // namespace

UtcTime UtcTime::from_millis(int64_t ms) {
  auto [s, rem] = split(ms, 1000);
  return UtcTime{s, uint32_t(rem) * 1'000'000u};
}

UtcTime UtcTime::from_system(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  auto [s, rem] = split(ns, 1'000'000'000);
  return UtcTime{s, uint32_t(rem)};
}

int64_t UtcTime::millis() const {
  int64_t r;
  if (__builtin_mul_overflow(secs, int64_t(1000), &r)) return secs > 0 ? kI64Max : kI64Min;
  return sat_add(r, int64_t(nanos / 1'000'000));
}

UtcTime add_seconds(UtcTime t, int64_t secs) { return UtcTime{sat_add(t.secs, secs), t.nanos}; }

int64_t seconds_between(UtcTime a, UtcTime b) {
  int64_t d = sat_sub(b.secs, a.secs);
  // Whole seconds round down: from 0.9 s to 2.1 s the seconds differ by 2, and the smaller nanos
  // take one off, giving 1. The lowest value is left alone, as one less would overflow.
  if (b.nanos < a.nanos && d != kI64Min) d -= 1;
  return d;
}

double seconds_between_f(UtcTime a, UtcTime b) {
  // The difference of two int64 needs 65 bits.
  return double(__int128(b.secs) - a.secs) + (double(b.nanos) - double(a.nanos)) / 1e9;
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) { return parse_impl(text, false); }
std::optional<UtcTime> parse_datetime_lenient(std::string_view text) {
  return parse_impl(text, true);
}

CivilTime to_civil(UtcTime t) {
  // Saturates at the ends of the calendar's years.
  t.secs = std::clamp(t.secs, kCivilFirst, kCivilLast);
  int64_t days = floor_div(t.secs, 86400);
  int64_t rem = t.secs - days * 86400;
  date::year_month_day ymd{date::sys_days{date::days{days}}};
  return CivilTime{int64_t(int(ymd.year())),
                   unsigned(ymd.month()),
                   unsigned(ymd.day()),
                   unsigned(rem / 3600),
                   unsigned(rem % 3600 / 60),
                   unsigned(rem % 60),
                   t.nanos};
}

std::optional<UtcTime> from_civil(const CivilTime& c) {
  // The year is tested before it is narrowed to int. After that, ymd.ok() refuses days the month
  // lacks, such as 29 February 2023.
  if (c.year < -32767 || c.year > 32767) return std::nullopt;
  date::year_month_day ymd{date::year{int(c.year)}, date::month{c.month}, date::day{c.day}};
  if (!ymd.ok() || c.hour > 23 || c.minute > 59 || c.second > 59 || c.nanos > 999'999'999)
    return std::nullopt;
  int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  return UtcTime{days * 86400 + int64_t(c.hour) * 3600 + int64_t(c.minute) * 60 + int64_t(c.second),
                 c.nanos};
}

std::string format_rfc3339(UtcTime t) {
  CivilTime c = to_civil(t);
  // Digits by hand: this runs for every date of every snapshot.
  char buf[40];
  size_t n = 0;
  auto put = [&](uint64_t v, int width) {
    for (int k = width - 1; k >= 0; --k) {
      buf[n + size_t(k)] = char('0' + v % 10);
      v /= 10;
    }
    n += size_t(width);
  };
  std::string out;
  if (c.year >= 0 && c.year <= 9999) {
    put(uint64_t(c.year), 4);
  } else {
    out = fmt::format("{:04}", c.year);
  }
  buf[n++] = '-';
  put(c.month, 2);
  buf[n++] = '-';
  put(c.day, 2);
  buf[n++] = 'T';
  put(c.hour, 2);
  buf[n++] = ':';
  put(c.minute, 2);
  buf[n++] = ':';
  put(c.second, 2);
  // The fraction takes 3, 6 or 9 digits, the shortest of these that loses nothing: 500000000 gives
  // ".500" and 1500 gives ".000001500".
  if (t.nanos != 0) {
    buf[n++] = '.';
    if (t.nanos % 1'000'000 == 0)
      put(t.nanos / 1'000'000, 3);
    else if (t.nanos % 1'000 == 0)
      put(t.nanos / 1'000, 6);
    else
      put(t.nanos, 9);
  }
  buf[n++] = 'Z';
  out.append(buf, n);
  return out;
}

std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point tp,
                                                     uint64_t secs) {
  using namespace std::chrono;
  auto max = steady_clock::time_point::max();
  auto room = duration_cast<seconds>(max - tp).count();
  // room is what is left in whole seconds. Testing it for zero or less first keeps the unsigned
  // cast from turning a negative into a huge value, and a secs below room also fits int64_t.
  if (room <= 0 || secs >= uint64_t(room)) return max;
  return tp + seconds(int64_t(secs));
}

}  // namespace corvenal
