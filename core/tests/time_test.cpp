/*
 * Checks that UtcTime, seconds plus nanoseconds since 1970, goes to RFC 3339 text and back
 * unchanged, that malformed text is refused, and that arithmetic stops at the limits instead of
 * wrapping.
 */
#include <gtest/gtest.h>

#include "corvenal/time.hpp"

namespace corvenal {
namespace {

// The fraction takes zero, three, six or nine digits, the fewest that lose nothing: 123'456'000
// prints as .123456, but 123'456'700 needs all nine.
TEST(Time, FormatsFractionOnlyWhenNeeded) {
  struct C {
    UtcTime t;
    const char* text;
  } cases[] = {
      {{1741338300, 0}, "2025-03-07T09:05:00Z"},
      {{1741338300, 250'000'000}, "2025-03-07T09:05:00.250Z"},
      {{1741338300, 123'456'000}, "2025-03-07T09:05:00.123456Z"},
      {{1741338300, 123'456'700}, "2025-03-07T09:05:00.123456700Z"},
      {{253402300799, 0}, "9999-12-31T23:59:59Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t), c.text);
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.t);
  }
}

TEST(Time, ParsesOffsetsAndRefusesJunk) {
  EXPECT_EQ(parse_rfc3339("2025-03-07T10:05:00+01:00"), (UtcTime{1741338300, 0}));
  EXPECT_EQ(parse_rfc3339("2025-03-07t09:05:00.5z"), (UtcTime{1741338300, 500'000'000}));
  // nanos has room for nine digits; a tenth is accepted but not kept.
  EXPECT_EQ(parse_rfc3339("2025-03-07T09:05:00.1234567891Z"), (UtcTime{1741338300, 123'456'789}));
  for (const char* bad : {"", "2025-03-07", "2025-03-07 09:05:00Z", "2025-13-07T09:05:00Z",
                          "2025-02-30T09:05:00Z", "2025-03-07T09:05:00", "2025-03-07T09:05:00Zx",
                          "2025-03-07T09:05:00.Z", "2025-03-07T09:05:00+1:00"})
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  // The blank between date and time that the strict parser refuses is allowed here.
  EXPECT_TRUE(parse_datetime_lenient("2025-03-07 09:05:00.123Z").has_value());
}

TEST(Time, SaturatesInsteadOfOverflowing) {
  UtcTime far{253402300799, 0};
  EXPECT_EQ(add_seconds(far, INT64_MAX).secs, INT64_MAX);
  EXPECT_EQ(seconds_between(UtcTime{INT64_MIN, 0}, far), INT64_MAX);
  EXPECT_EQ(UtcTime::from_millis(-1).secs, -1);
  // -1 ms is stored as second -1 plus 999'000'000 ns, so nanos never has to be negative.
  EXPECT_EQ(UtcTime::from_millis(-1).nanos, 999'000'000u);
  // Digits below a millisecond are cut, not rounded up to 2000.
  EXPECT_EQ((UtcTime{1, 999'999'999}).millis(), 1999);
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(saturating_add(now, UINT64_MAX), std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(saturating_add(now, 5), now + std::chrono::seconds(5));
}

}  // namespace
}  // namespace corvenal
