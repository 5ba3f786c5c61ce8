#include "corvenal/url.hpp"

#include <gtest/gtest.h>

using namespace corvenal;
using namespace std::string_literals;

// libcurl reads a URL up to its first NUL byte: a check made on the parsed
// prefix would pass an address whose remainder is then used elsewhere
// (joined with a path, stored, shown).
TEST(Url, RefusesEmbeddedNul) {
  const std::string cases[] = {
      "https://git.corvenal.test\0/../other"s,
      "https://hub.corvenal.test:8443/api\0"s,
      "https://alpha.test\0@beta.test"s,
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(parse_url(text).has_value()) << "length " << text.size();
  }
  EXPECT_TRUE(parse_url("https://git.corvenal.test/a%00b").has_value());
}

// libcurl decodes the host once: what is left of a "%" escape would be
// decoded again by whoever reads the written address.
TEST(Url, RefusesAHostThatStillHoldsAnEscape) {
  for (const char* text : {"https://%%3888/", "pt:/%1%34", "https://%2541.test/"}) {
    EXPECT_FALSE(parse_url(text).has_value()) << text;
  }
  EXPECT_TRUE(parse_url("https://[fe80::1%25eth0]:8443/").has_value());
}

TEST(Url, WrittenPartsParseBack) {
  const char* cases[] = {
      "https://hub.corvenal.test:8443/api/collections?x=1#top",
      "http://user:pw@[::1]:8080/",
      "https://n.test/w",
      "corvenal://localhost/index.html",
  };
  for (const char* text : cases) {
    auto u = parse_url(text);
    ASSERT_TRUE(u.has_value()) << text;
    auto again = parse_url(format_url(*u));
    ASSERT_TRUE(again.has_value()) << format_url(*u);
    EXPECT_EQ(again->scheme, u->scheme);
    EXPECT_EQ(again->user, u->user);
    EXPECT_EQ(again->password, u->password);
    EXPECT_EQ(again->host, u->host);
    EXPECT_EQ(again->port, u->port);
    EXPECT_EQ(again->path, u->path);
    EXPECT_EQ(again->query, u->query);
    EXPECT_EQ(again->fragment, u->fragment);
  }
}
