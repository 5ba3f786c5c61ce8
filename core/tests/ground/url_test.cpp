#include "corvenal/ground/url.hpp"

#include <gtest/gtest.h>

#include "corvenal/ground/utf8.hpp"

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

// libcurl decodes the host and passes a control character through: the
// address written back from the parts would then not parse, and a host
// holding one is no name anyone can reach.
TEST(Url, RefusesAControlCharacterInTheHost) {
  const std::string refused[] = {
      "https:///1%7fle16htt-/7..",
      "https://hub%7f.example/",
      "https://hub%00.example/",
      "https://hub%0a.example/",
      "https://hub%0D.example/",
      "https://hub%09.example/",
      "https://hub%1f.example:8443/",
      "https://%01/",
      "https://u:p@hub%7f/",
      "corvenal://%7f/index.html",
      "https://hub\x7f.example/"s,
      "https://hub\x01.example/"s,
      "https://hub\x1f/"s,
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(parse_url(text).has_value()) << escape_for_display(text);
  }
  // Elsewhere an escaped control character is the caller's business.
  for (const char* text : {"https://hub.example/a%7fb", "https://hub.example/?q=%0a",
                           "https://u%7f:p%00@hub.example/", "https://hub%2Dexample/"}) {
    EXPECT_TRUE(parse_url(text).has_value()) << text;
  }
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

// Every address the program shows goes through one function: whatever a
// password holds, only the scheme and host are left.
TEST(Url, ShownAddressNeverHoldsUserInformation) {
  const struct {
    std::string url, shown, secret;
  } cases[] = {
      {"https://admin:pa/ss@hub:8443", "https://hub:8443", "pa/ss"},
      {"https://admin:pa/ss@hub:8443/api/x?y=1#z", "https://hub:8443", "pa/ss"},
      {"https://admin:p?ss@hub:8443/api", "https://hub:8443", "p?ss"},
      {"https://admin:p#ss@hub", "https://hub", "p#ss"},
      {"https://admin:p@ss@hub:9443/", "https://hub:9443", "p@ss"},
      {"https://admin:p:s:s@hub", "https://hub", "p:s:s"},
      {"https://ad%40min:p%2Fs%3F%23%40s@hub:8443/x", "https://hub:8443", "p%2Fs"},
      {"https://admin:pa%2Fss@[::1]:8443/", "https://[::1]:8443", "pa%2Fss"},
      {"http://:pa/ss@hub/", "http://hub", "pa/ss"},
      {"HTTPS://admin:pa\\ss@hub\\x", "HTTPS://hub", "pa\\ss"},
      {"ftp://admin:pa/ss@hub/x", "ftp://hub", "pa/ss"},
      {"admin:pa/ss@hub:8443/x", "hub:8443", "pa/ss"},
      {"//admin:pa/ss@hub/x", "//hub", "pa/ss"},
      {"///hub/x", "///hub", ""},
      {"https:///hub/x", "https:///hub", ""},
      {"https://hub.corvenal.test:8443/api?x=1#top", "https://hub.corvenal.test:8443", ""},
      {"hub:8443/api", "hub:8443", ""},
      {"hub\n:1/x", "hub\\n:1", ""},
      {"", "", ""},
      {"admin:hunter2://x@hub.example", "hub.example", "hunter2"},
      {"admin:hunter2://x@hub.example/p?e=a@evil.example", "hub.example", "hunter2"},
      {"ad min://admin:pa/ss@hub/x", "hub", "pa/ss"},
      {"HTTPS://admin:pa@hub/x@evil", "HTTPS://hub", "pa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string shown = address_for_display(c.url);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(shown.find("admin"), std::string::npos);
    EXPECT_EQ(shown.find("ad%40min"), std::string::npos);
    if (!c.secret.empty()) {
      EXPECT_EQ(shown.find(c.secret), std::string::npos);
    }
  }
}

// The host is the authority's: what follows the scheme and its slashes up to
// the first "/", "?", "#" or "\", then its last "@". An "@" further on (a
// query, a path) names no host, and the shown address names the host and
// port the parser finds.
TEST(Url, ShownHostIsTheAuthoritys) {
  const struct {
    std::string url, shown;
  } cases[] = {
      {"https://hub.example/p?e=a@evil.example", "https://hub.example"},
      {"https://192.0.2.10/x@127.0.0.1/feed.json", "https://192.0.2.10"},
      {"https://hub.example?e=a@evil.example", "https://hub.example"},
      {"https://hub.example#a@evil.example", "https://hub.example"},
      {"https://hub.example:8443/x@evil.example:9443/", "https://hub.example:8443"},
      {"https://u:p@[::1]:8443/x@evil/", "https://[::1]:8443"},
      {"https://hub.example\\x@evil.example/", "https://hub.example"},
      // Unencoded, the "/" in what was meant as a password ends the
      // authority: these name the host "admin", and the parser agrees.
      {"https://admin:/?#@:x@hub/", "https://admin:"},
      {"https://admin:1234/ss@hub", "https://admin:1234"},
      // One slash is enough for the parser.
      {"https:/hub/x@evil", "https:/hub"},
      {"t:/%3880", "t:/%3880"},
      {"4xt:/43@evil/", "4xt:/evil"},
      {"https:/a:b@hub/x@evil", "https:/hub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(address_for_display(c.url), c.shown);
    auto parsed = parse_url(c.url);
    if (!parsed) continue;
    auto again = parse_url(c.shown);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->host, parsed->host);
    EXPECT_EQ(again->port, parsed->port);
  }
}

// libcurl reads a "\" in front of an "@" as part of a user name, where a
// browser ends the host at it: the two would name different hosts.
TEST(Url, RefusesABackslashInUserInformation) {
  for (const char* text :
       {"https://hub.example\\x@evil.example/", "https://a\\b:c@hub/", "https://a:b\\c@hub/"}) {
    EXPECT_FALSE(parse_url(text).has_value()) << text;
  }
  for (const char* text :
       {"https://a%5Cb:c%5C@hub/", "https://hub/\\@evil", "https://hub/x?y=\\"}) {
    EXPECT_TRUE(parse_url(text).has_value()) << text;
  }
  EXPECT_EQ(parse_url("https://hub/\\@evil")->host, "hub");
}
