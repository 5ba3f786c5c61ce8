#include "corvenal/ground/time.hpp"

#include <gtest/gtest.h>

namespace corvenal {
namespace {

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
  EXPECT_EQ(parse_rfc3339("2025-03-07T09:05:00.1234567891Z"), (UtcTime{1741338300, 123'456'789}));
  for (const char* bad : {"", "2025-03-07", "2025-03-07 09:05:00Z", "2025-13-07T09:05:00Z",
                          "2025-02-30T09:05:00Z", "2025-03-07T09:05:00", "2025-03-07T09:05:00Zx",
                          "2025-03-07T09:05:00.Z", "2025-03-07T09:05:00+1:00"})
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  EXPECT_TRUE(parse_datetime_lenient("2025-03-07 09:05:00.123Z").has_value());
}

TEST(Time, SaturatesInsteadOfOverflowing) {
  UtcTime far{253402300799, 0};
  EXPECT_EQ(add_seconds(far, INT64_MAX).secs, INT64_MAX);
  EXPECT_EQ(seconds_between(UtcTime{INT64_MIN, 0}, far), INT64_MAX);
  EXPECT_EQ(UtcTime::from_millis(-1).secs, -1);
  EXPECT_EQ(UtcTime::from_millis(-1).nanos, 999'000'000u);
  EXPECT_EQ((UtcTime{1, 999'999'999}).millis(), 1999);
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(saturating_add(now, UINT64_MAX), std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(saturating_add(now, 5), now + std::chrono::seconds(5));
}

// Every instant that parses is one that is written back in a form that
// parses again: the offset may not carry it out of years 0000 to 9999.
TEST(Time, OffsetsCannotLeaveTheFourDigitYears) {
  for (const char* bad : {"9999-12-31T23:59:59-23:59", "9999-12-31T23:59:59.5-00:01",
                          "0000-01-01T00:00:00+23:59", "0000-01-01T00:00:59+00:01"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
    std::string spaced = bad;
    spaced[10] = ' ';
    EXPECT_FALSE(parse_datetime_lenient(spaced).has_value()) << spaced;
  }
  struct C {
    const char* text;
    const char* written;
  } edges[] = {
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"0000-01-01T00:01:00+00:01", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"9999-12-31T23:58:59.999-00:01", "9999-12-31T23:59:59.999Z"},
      {"9999-12-31T00:00:00-23:59", "9999-12-31T23:59:00Z"},
  };
  for (const auto& e : edges) {
    auto t = parse_rfc3339(e.text);
    ASSERT_TRUE(t.has_value()) << e.text;
    EXPECT_EQ(format_rfc3339(*t), e.written);
    EXPECT_EQ(parse_rfc3339(format_rfc3339(*t)), t) << e.text;
  }
}

TEST(Time, ExtremeValuesDoNotOverflow) {
  // -9223372036854775808 ms is 192 ms after the second it falls in.
  auto m = UtcTime::from_millis(INT64_MIN);
  EXPECT_EQ(m.secs, -9'223'372'036'854'776);
  EXPECT_EQ(m.nanos, 192'000'000u);
  auto top = UtcTime::from_millis(INT64_MAX);
  EXPECT_EQ(top.secs, 9'223'372'036'854'775);
  EXPECT_EQ(top.nanos, 807'000'000u);
  auto s = UtcTime::from_system(std::chrono::system_clock::time_point::min());
  EXPECT_EQ(s.secs, -9'223'372'037);
  EXPECT_EQ(s.nanos, 145'224'192u);

  UtcTime a{-3'688'678'059'358'278, 0}, b{9'223'154'126'853'558'226, 0};
  EXPECT_DOUBLE_EQ(seconds_between_f(a, b), 9'223'154'126'853'558'226.0 + 3'688'678'059'358'278.0);
  EXPECT_DOUBLE_EQ(seconds_between_f(b, a),
                   -(9'223'154'126'853'558'226.0 + 3'688'678'059'358'278.0));
  EXPECT_DOUBLE_EQ(seconds_between_f(UtcTime{INT64_MIN, 0}, UtcTime{INT64_MAX, 999'999'999}),
                   18446744073709551616.0);
  EXPECT_DOUBLE_EQ(seconds_between_f(UtcTime{5, 750'000'000}, UtcTime{7, 250'000'000}), 1.5);

  // Beyond the years a calendar can name, the date saturates at its ends.
  EXPECT_EQ(format_rfc3339(UtcTime{INT64_MIN, 0}), "-32767-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(UtcTime{INT64_MAX, 999'999'999}), "32767-12-31T23:59:59.999999999Z");
  EXPECT_EQ(to_civil(UtcTime{INT64_MIN, 0}).year, -32767);
}

}  // namespace
}  // namespace corvenal
