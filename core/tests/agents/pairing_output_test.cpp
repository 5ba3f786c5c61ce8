/*
 * Checks how command output becomes pairing links. Each test builds printed lines, hands them to
 * one of the free functions for parsing, lookup, escape removal or tail building, and compares the
 * result with fixed text. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "corvenal/agents/pairing.hpp"

using namespace corvenal;

namespace {

// The message goes in unescaped. The quote before the final brace is the last one in the line, and
// the parser takes that quote as the end of the message.
std::string line(const std::string& message) {
  return R"(ok: [node] => {"changed": false, "msg": ")" + message + R"("})";
}

std::optional<UtcTime> at(const char* text) { return parse_rfc3339(text); }

}  // namespace

// A bad expiry doesn't reject the line: the link is still returned and its expiry is empty.
// Offsets are converted, so 12:00:00+02:00 must equal 10:00:00Z. In the row with a later quote,
// the message runs on to the final quote and no longer ends in a parenthesis, so the expiry is
// lost.
TEST(PairingOutput, LineTable) {
  const std::string url = "https://alpha.corvenal.test:8443/pair#token=abc";
  struct Case {
    const char* name;
    std::string line;
    // When this is false, the node and expiry in the row are not compared.
    bool link;
    std::string node;
    std::optional<UtcTime> expires;
  } cases[] = {
      {"Z expiry", line("alpha: " + url + " (expires 2025-03-01T10:00:00Z)"), true, "alpha",
       at("2025-03-01T10:00:00Z")},
      {"offset east", "\"msg\": \"alpha: " + url + " (expires 2025-03-01T12:00:00+02:00)\"", true,
       "alpha", at("2025-03-01T10:00:00Z")},
      {"space for T and fraction", line("alpha: " + url + " (expires 2025-03-01 10:00:00.5Z)"),
       true, "alpha", UtcTime{at("2025-03-01T10:00:00Z")->secs, 500000000}},
      {"lower-case t and UTC", line("alpha: " + url + " (expires 2025-03-01t10:00:00uTc)"), true,
       "alpha", at("2025-03-01T10:00:00Z")},
      {"white space after the zone", line("alpha: " + url + " (expires 2025-03-01T10:00:00Z \t)"),
       true, "alpha", at("2025-03-01T10:00:00Z")},
      {"no expires", line("alpha: " + url), true, "alpha", std::nullopt},
      {"expiry not a date", line("alpha: " + url + " (expires soon)"), true, "alpha", std::nullopt},
      {"space before the date", line("alpha: " + url + " (expires  2025-03-01T10:00:00Z)"), true,
       "alpha", std::nullopt},
      {"text after the parenthesis", line("alpha: " + url + " (expires 2025-03-01T10:00:00Z) x"),
       true, "alpha", std::nullopt},
      {"space after the parenthesis", line("alpha: " + url + " (expires 2025-03-01T10:00:00Z) "),
       true, "alpha", std::nullopt},
      {"several parentheses", line("alpha: " + url + " (expires 2025-03-01T10:00:00Z)))"), true,
       "alpha", at("2025-03-01T10:00:00Z")},
      {"later quote ends the message",
       "\"msg\": \"alpha: " + url + " (expires 2025-03-01T10:00:00Z)\", \"x\": \"y\"", true,
       "alpha", std::nullopt},
      {"several spaces before the link", line("alpha:    " + url), true, "alpha", std::nullopt},
      {"no-break space before the link", line("alpha: \u00A0\u3000" + url), true, "alpha",
       std::nullopt},
      {"empty node", line(": " + url), true, "", std::nullopt},
      {"node kept as printed", line(" Alpha : " + url), true, " Alpha ", std::nullopt},
      {"plain http", line("alpha: http://x/pair#t https://y/pair#t"), false, "", std::nullopt},
      {"scheme in capitals", line("alpha: HTTPS://x/pair#t"), false, "", std::nullopt},
      {"colon without space", R"("msg": "alpha:https://x/pair#t")", false, "", std::nullopt},
      {"no word after the colon", line("alpha:  "), false, "", std::nullopt},
      {"no marker", R"("message": "alpha: https://x/pair#t")", false, "", std::nullopt},
      {"marker without space", R"("msg":"alpha: https://x/pair#t")", false, "", std::nullopt},
      {"no closing quote", "\"msg\": \"alpha: https://x/pair#t", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto link = parse_pairing_line(c.line);
    ASSERT_EQ(link.has_value(), c.link) << c.name;
    if (!link) continue;
    EXPECT_EQ(link->node, c.node) << c.name;
    EXPECT_EQ(link->expires, c.expires) << c.name;
    EXPECT_EQ(link->url.substr(0, 8), "https://") << c.name;
  }
  // The whole URL is compared for the first row, which shows that the expiry text is cut off and
  // the fragment after # is kept.
  EXPECT_EQ(parse_pairing_line(cases[0].line)->url, url);
}

TEST(PairingOutput, LinkForNodeTakesTheFirstExactMatch) {
  // Six lines give four links. The first has no marker, and in the noise line the quote that opens
  // the message is also the last one, so nothing closes it.
  std::vector<std::string> lines{
      "starting",          line("Alpha: https://a/pair#1"), line("alpha: https://b/pair#2"),
      "noise \"msg\": \"", line("alpha: https://c/pair#3"), line("beta: https://d/pair#4")};
  auto links = parse_pairing_output(lines);
  ASSERT_EQ(links.size(), 4u);
  EXPECT_EQ(link_for_node(links, "alpha")->url, "https://b/pair#2");
  EXPECT_EQ(link_for_node(links, "Alpha")->url, "https://a/pair#1");
  // Case and trailing spaces both count in the comparison, so neither spelling finds a node.
  EXPECT_FALSE(link_for_node(links, "ALPHA"));
  EXPECT_FALSE(link_for_node(links, "alpha "));
  EXPECT_TRUE(parse_pairing_output({}).empty());
}

// A sequence with no ASCII letter runs to the end of the text, so "cut \x1b[1;2" leaves "cut ".
// The bytes of an accented letter don't end one, and a bell character outside a sequence stays.
TEST(PairingOutput, StripAnsi) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\x1b[32mok\x1b[0m", "ok"},
      {"plain\ttext\x07", "plain\ttext\x07"},
      {"cut \x1b[1;2", "cut "},
      {"a\x1b]0;\xC3\xA9title\x07z", "aitle\x07z"},  // the sequence ends at the first letter
      {"\x1b", ""},
      {"caf\xC3\xA9 \x1b[1mbold", "caf\xC3\xA9 bold"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.in), c.out) << c.in;
}

// The last four lines are kept, so "1" and "2" drop out of the six. Trimming covers Unicode spaces
// as well as ASCII ones.
TEST(PairingOutput, Tail) {
  EXPECT_EQ(output_tail({}), "");
  EXPECT_EQ(output_tail({"1", "2", "  3 ", "4", "\x1b[31m5\x1b[0m", "\u3000six\u00A0"}),
            "3 \u00B7 4 \u00B7 5 \u00B7 six");
  // An empty line keeps its place between two separators.
  EXPECT_EQ(output_tail({"a", "", "b"}), "a \u00B7  \u00B7 b");
  // Escapes are removed line by line before joining. After a join, the unfinished sequence would
  // run on and swallow the "x".
  EXPECT_EQ(output_tail({"end \x1b[", "x"}), "end \u00B7 x");
}
