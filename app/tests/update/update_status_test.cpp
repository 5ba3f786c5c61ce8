/*
 * Pins the exact text an update status turns into: the JSON with its key order and nulls, the word
 * for each phase, the messages shown to the user and the form of the check time. Whole strings are
 * compared, so a reordered key, a reworded message or a changed program version fails here until
 * the expected text changes with it.
 */
#include "update/update_status.hpp"

#include <gtest/gtest.h>

namespace corvenal {
namespace {

TEST(UpdateStatus, InitialJsonIsExact) {
  EXPECT_EQ(to_json(UpdateStatus{}),
            "{\"currentVersion\":\"0.4.4\",\"phase\":\"idle\",\"version\":null,"
            "\"message\":\"Checks every 15 minutes; updates install and restart automatically.\","
            "\"checkedAt\":null}");
}

TEST(UpdateStatus, JsonCarriesEveryFieldInOrderWithUtf8) {
  UpdateStatus s;
  s.phase = UpdatePhase::Downloading;
  s.version = "0.5.0-\"rc\"";
  s.message = update_text::downloading("0.5.0", 45);
  s.checked_at = "2026-01-02T03:04:05.123+00:00";
  EXPECT_EQ(
      to_json(s),
      "{\"currentVersion\":\"0.4.4\",\"phase\":\"downloading\",\"version\":\"0.5.0-\\\"rc\\\"\","
      "\"message\":\"Downloading Corvenal 0.5.0 \xC2\xB7 45%\","
      "\"checkedAt\":\"2026-01-02T03:04:05.123+00:00\"}");
}

TEST(UpdateStatus, PhaseWordsAndMessages) {
  const std::pair<UpdatePhase, const char*> words[] = {
      {UpdatePhase::Idle, "idle"},
      {UpdatePhase::Checking, "checking"},
      {UpdatePhase::Current, "current"},
      {UpdatePhase::Downloading, "downloading"},
      {UpdatePhase::Verifying, "verifying"},
      {UpdatePhase::Waiting, "waiting"},
      {UpdatePhase::Installing, "installing"},
      {UpdatePhase::Error, "error"},
  };
  for (auto& [p, w] : words) EXPECT_STREQ(phase_word(p), w);

  // E2 80 A6 is the ellipsis in UTF-8. A hex escape in C++ runs on for as long as hex digits
  // follow, so check the next character when editing these texts: "\x99t" below ends properly
  // because t is not a hex digit.
  EXPECT_STREQ(update_text::kChecking, "Checking for updates\xE2\x80\xA6");
  EXPECT_EQ(update_text::up_to_date(), "Corvenal 0.4.4 is up to date.");
  EXPECT_EQ(update_text::downloading("0.4.10"), "Downloading Corvenal 0.4.10\xE2\x80\xA6");
  EXPECT_EQ(update_text::downloading("0.4.10", 5), "Downloading Corvenal 0.4.10 \xC2\xB7 5%");
  EXPECT_EQ(update_text::downloading("0.4.10", 100), "Downloading Corvenal 0.4.10 \xC2\xB7 100%");
  EXPECT_STREQ(update_text::kVerifying, "Verifying the signed update\xE2\x80\xA6");
  EXPECT_STREQ(update_text::kWaiting,
               "Update verified. Waiting for pairing and history saves to finish\xE2\x80\xA6");
  EXPECT_EQ(update_text::installing("0.4.10"),
            "Installing Corvenal 0.4.10 and restarting\xE2\x80\xA6");
  EXPECT_STREQ(update_text::kError,
               "Couldn\xE2\x80\x99t update Corvenal. Check your connection and try again.");
}

TEST(UpdateStatus, CheckedAtFormats) {
  struct Case {
    UtcTime t;
    const char* text;
  };
  // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 120'000'000 ns gives
  // .120, but 123'456'700 ns needs all nine.
  const Case cases[] = {
      {{1'767'323'045, 0}, "2026-01-02T03:04:05+00:00"},
      {{1'767'323'045, 120'000'000}, "2026-01-02T03:04:05.120+00:00"},
      {{1'767'323'045, 123'456'000}, "2026-01-02T03:04:05.123456+00:00"},
      {{1'767'323'045, 123'456'700}, "2026-01-02T03:04:05.123456700+00:00"},
      {{1'767'323'045, 1}, "2026-01-02T03:04:05.000000001+00:00"},
      {{0, 0}, "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_checked_at(c.t), c.text);
}

}  // namespace
}  // namespace corvenal
