// The tests' and the demo's update feed override: only an https address on
// this machine replaces the built-in feed.
#include <gtest/gtest.h>

#include "test_hooks.hpp"

using namespace corvenal;

TEST(UpdateFeedHook, OnlyHttpsOnThisMachineReplacesTheFeed) {
  const struct {
    const char* value;
    bool accepted;
  } cases[] = {
      {"https://localhost:8443/update/latest.json", true},
      {"https://127.0.0.1:1/latest.json", true},
      {"https://127.8.9.10/feed", true},
      {"https://[::1]:9443/feed", true},
      {"http://localhost:8443/update/latest.json", false},
      {"https://updates.example.org/latest.json", false},
      {"https://localhost.example.org/latest.json", false},
      {"https://user:pw@localhost/latest.json", false},
      {"https://128.0.0.1/latest.json", false},
      {"https://0x7f000001/latest.json", true},   // libcurl reads 127.0.0.1
      {"https://0x0a000001/latest.json", false},  // and 10.0.0.1
      {"https://10.0.0.1/latest.json", false},
      {"localhost:8443/latest.json", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    auto feed = test_update_feed(c.value);
    // ASSERT ends the test on a wrong verdict, so value() and error() below are read only from a
    // result that holds them.
    ASSERT_EQ(feed.ok(), c.accepted) << c.value;
    if (c.accepted) {
      EXPECT_EQ(feed.value(), std::optional<std::string>(c.value));
    } else {
      EXPECT_EQ(feed.error(),
                "CORVENAL_TEST_UPDATE_FEED must be an https address on this machine; the "
                "built-in feed stays");
    }
  }
  // Null and empty both count as unset, which is a success holding no address rather than an
  // error. The cast gives both list items the type const char*, without which the loop would not
  // compile.
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    auto feed = test_update_feed(unset);
    ASSERT_TRUE(feed.ok());
    EXPECT_FALSE(feed.value().has_value());
  }
}
