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
// password holds, only the scheme and host are left, or the scheme alone.
TEST(Url, ShownAddressNeverHoldsUserInformation) {
  const struct {
    std::string url, shown, secret;
  } cases[] = {
      {"https://admin:pa/ss@hub:8443", "https://", "pa/ss"},
      {"https://admin:pa/ss@hub:8443/api/x?y=1#z", "https://", "pa/ss"},
      {"https://admin:p?ss@hub:8443/api", "https://", "p?ss"},
      {"https://admin:p#ss@hub", "https://", "p#ss"},
      {"https://admin:p@ss@hub:9443/", "https://hub:9443", "p@ss"},
      {"https://admin:p:s:s@hub", "https://hub", "p:s:s"},
      {"https://ad%40min:p%2Fs%3F%23%40s@hub:8443/x", "https://hub:8443", "p%2Fs"},
      {"https://admin:pa%2Fss@[::1]:8443/", "https://[::1]:8443", "pa%2Fss"},
      {"http://:pa/ss@hub/", "http://", "pa/ss"},
      {"HTTPS://admin:pa\\ss@hub\\x", "HTTPS://", "pa\\ss"},
      {"ftp://admin:pa/ss@hub/x", "ftp://", "pa/ss"},
      {"admin:pa/ss@hub:8443/x", "", "pa/ss"},
      {"//admin:pa/ss@hub/x", "//", "pa/ss"},
      {"///hub/x", "///hub", ""},
      {"https:///hub/x", "https:///hub", ""},
      {"https://hub.corvenal.test:8443/api?x=1#top", "https://hub.corvenal.test:8443", ""},
      {"hub:8443/api", "hub:8443", ""},
      {"hub\n:1/x", "hub\\n:1", ""},
      {"", "", ""},
      {"admin:hunter2://x@hub.example", "hub.example", "hunter2"},
      {"admin:hunter2://x@hub.example/p?e=a@evil.example", "", "hunter2"},
      {"ad min://admin:pa/ss@hub/x", "", "pa/ss"},
      {"HTTPS://admin:pa@hub/x@evil", "HTTPS://", "pa"},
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
// the first "/", "?", "#" or "\", then its last "@"; the shown address names
// the host and port the parser finds.
TEST(Url, ShownHostIsTheAuthoritys) {
  const struct {
    std::string url, shown;
  } cases[] = {
      {"https://hub.example/p?e=a", "https://hub.example"},
      {"https://u:p@[::1]:8443/x", "https://[::1]:8443"},
      {"https://hub.example\\x/", "https://hub.example"},
      {"https://hub.example:8443?x#y", "https://hub.example:8443"},
      {"https://a:b@c@hub/x", "https://hub"},
      // One slash is enough for the parser.
      {"https:/hub/x", "https:/hub"},
      {"t:/%3880", "t:/%3880"},
      {"4xt:/43@evil/", "4xt:/evil"},
      {"https:/a:b@hub/x", "https:/hub"},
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

// An "@" after the authority may end a user name and password that hold an
// unencoded "/", "?", "#" or "\": what stands in front of it may be either a
// host or a user name and the start of a password, so no host is shown.
TEST(Url, ShownAddressHasNoHostWhenAnAtFollowsTheAuthority) {
  const struct {
    std::string url, shown;
  } cases[] = {
      {"ftp://admin:2024/Kx8@hub.example", "ftp://"},
      {"https://admin:2024/Kx8@hub.example", "https://"},
      {"http://admin:2024?Kx8@hub.example:8443/x", "http://"},
      {"https://admin:2024#Kx8@hub.example/", "https://"},
      {"gopher://admin:2024?K#x/8@hub", "gopher://"},
      {"https://admin:2024\\Kx8@hub.example", "https://"},
      {"https:/admin:2024/Kx8@hub.example", "https:/"},
      {"//admin:2024/Kx8@hub.example", "//"},
      {"admin:2024/Kx8@hub.example", ""},
      {"https://admin:2024@hub.example/Kx8@x", "https://"},
      // An "@" in a path, query or fragment does the same: the text in
      // front of it cannot be told from a password.
      {"https://hub.example/p?e=a@evil.example", "https://"},
      {"https://192.0.2.10/x@127.0.0.1/feed.json", "https://"},
      {"https://hub.example?e=a@evil.example", "https://"},
      {"https://hub.example#a@evil.example", "https://"},
      {"https://hub.example:8443/x@evil.example:9443/", "https://"},
      {"https://u:p@[::1]:8443/x@evil/", "https://"},
      {"https://hub.example\\x@evil.example/", "https://"},
      {"https://admin:/?#@:x@hub/", "https://"},
      {"https:/hub/x@evil", "https:/"},
      {"https:/a:b@hub/x@evil", "https:/"},
      // Nothing after the authority holds an "@": the host stays.
      {"ftp://admin:2024@hub.example/Kx8", "ftp://hub.example"},
      {"https://admin:2024@hub.example:8443/Kx8?a=b#c", "https://hub.example:8443"},
      {"http://admin:20%2F24@hub.example/", "http://hub.example"},
      {"https://admin:2024/Kx8", "https://admin:2024"},
      {"gopher://hub.example/x", "gopher://hub.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string shown = address_for_display(c.url);
    EXPECT_EQ(shown, c.shown);
    if (c.url.find('@') != std::string::npos) {
      EXPECT_EQ(shown.find("admin"), std::string::npos);
      EXPECT_EQ(shown.find("2024"), std::string::npos);
    }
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
