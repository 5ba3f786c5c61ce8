// Stored agent-server tokens through the real Secret Service.
#include <gtest/gtest.h>
#include <unistd.h>

#include "agentlink/wendralink.hpp"
#include "platform/secret_store.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/test_ca.hpp"

using namespace corvenal;

namespace {

// Node names of this process only, so parallel test programs never meet.
std::string node(const std::string& what) {
  return "Test Node " + std::to_string(::getpid()) + "-" + what;
}

}  // namespace

TEST(WendraStore, TokenRoundTripThroughTheSecretService) {
  SecretServiceStore store;
  const std::string n = node("round-trip");
  // The accented letter and the quote need correct JSON escaping and UTF-8, and the nanoseconds
  // must survive being written as text; a loss in either would break the comparison after reading
  // back.
  wendra::WendraToken t{"https://alpha.corvenal.test:8443/w", "acc\u00e9\"tok",
                        UtcTime{1'750'000'000, 123456789}};
  ASSERT_TRUE(store_token(store, n, t).ok());
  EXPECT_EQ(store.read("wendra-" + n), wendra::token_json(t));
  EXPECT_EQ(read_token(store, n), t);

  // A new token replaces the old entry.
  t.token = "second";
  // A whole second is the other form of the expiry, without a fraction, and must read back equal
  // too.
  t.expires.nanos = 0;
  ASSERT_TRUE(store_token(store, n, t).ok());
  EXPECT_EQ(read_token(store, n), t);

  delete_entry(store, token_entry_name(n));
  EXPECT_FALSE(read_token(store, n));
}

TEST(WendraStore, InvalidEntriesYieldNothingAndStay) {
  SecretServiceStore store;
  const std::string n = node("invalid");
  const std::string name = token_entry_name(n);
  // A write returns its error, so false means success here. The entry lacks an expiry: reading it
  // gives nothing, yet the raw text must still be there afterwards.
  ASSERT_FALSE(store.write(name, R"({"base":"b","token":"t"})"));
  EXPECT_FALSE(read_token(store, n));
  EXPECT_EQ(store.read(name), R"({"base":"b","token":"t"})");

  // The offset has to be applied: 16:06:40 at +01:00 is 15:06:40 UTC, which is 1750000000 seconds
  // after the epoch.
  ASSERT_FALSE(
      store.write(name, R"({"base":"b","token":"t","expires":"2025-06-15T16:06:40+01:00"})"));
  auto east = read_token(store, n);
  ASSERT_TRUE(east);
  EXPECT_EQ(east->expires, (UtcTime{1'750'000'000, 0}));
  // The entry lives in the real service and would outlast the process if it were not removed.
  store.remove(name);
}

TEST(WendraStore, ExchangedTokenStoredAndReadBack) {
  test::trust_test_cert();
  test::FakeService wendra(true);
  wendra.on("POST", "/oauth/token",
            test::Reply{200, R"({"access_token":"fresh-access","expires_in":2592000})"});
  // The expiry is this clock plus the lifetime in the reply: 1750000000 + 2592000 = 1752592000,
  // with the clock's nanoseconds carried over unchanged.
  test::FakeClock clock(UtcTime{1'750'000'000, 987654321});
  auto token =
      wendra::exchange_token(*http_client().value(), wendra.base() + "/pair#token=boot", clock);
  ASSERT_TRUE(token.ok()) << token.error();
  SecretServiceStore store;
  const std::string n = node("exchange");
  ASSERT_TRUE(store_token(store, n, token.value()).ok());
  auto back = read_token(store, n);
  EXPECT_EQ(back, token.value());
  EXPECT_EQ(back->expires, (UtcTime{1'752'592'000, 987654321}));
  store.remove(token_entry_name(n));
}
