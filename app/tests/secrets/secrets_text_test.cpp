// Decoding the 1Password tool's output: lossy UTF-8 and trimming.
#include <gtest/gtest.h>

#include "secrets/op_cli.hpp"

namespace corvenal {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(OpOutputText, InvalidSequencesBecomeReplacementCharacters) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // A prefix that could still have become a character turns into one replacement, however many
  // bytes it holds: E2 82 gives one. A byte that cannot follow its lead ends the unit at once.
  // After E0 only A0 to BF may come, so E0 80 AF gives three. ED A0 and F4 90 break the same way.
  // The last literal is split because "\x94a" would read the "a" as a hex digit.
  const std::vector<Case> cases = {
      {"valid text is unchanged", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91"},
      {"lone continuation byte", "a\x80z", "a" + R + "z"},
      {"truncated three-byte sequence is one unit", "x\xE2\x82", "x" + R},
      {"truncated sequence before ASCII", "\xE2\x82z", R + "z"},
      {"overlong two-byte form", "\xC0\xAF", R + R},
      {"overlong three-byte form", "\xE0\x80\xAF", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"bytes that never start a sequence", "\xFE\xFF", R + R},
      {"broken four-byte prefix then valid",
       "\xF0\x9F\x94"
       "a",
       R + "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
}

TEST(OpOutputText, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The euro sign starts with E2, as the line separator does, so trimming has to compare whole
  // characters and not single bytes.
  const std::vector<Case> cases = {
      {"token\n", "token"},
      {"\r\n\t token \v\f", "token"},
      {"\xC2\xA0value\xE3\x80\x80", "value"},          // no-break and ideographic space
      {"\xE2\x80\xA8two words\xC2\x85", "two words"},  // line separator, next line
      {"in  side", "in  side"},
      {" \n\t", ""},
      {"", ""},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},  // a character that is not space stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_white_space(c.in), c.out);
  }
}

TEST(OpOutputText, ArgumentsCarryTheAccountOnlyWhenSet) {
  using V = std::vector<std::string>;
  // The space in the reference stays inside one argument. The parentheses around V keep the macro
  // from splitting at the commas in the braces.
  EXPECT_EQ(op_read_arguments("op", "op://a/b c", ""), (V{"op", "read", "op://a/b c"}));
  EXPECT_EQ(op_read_arguments("op", "op://a/b", "me.1password.com"),
            (V{"op", "read", "op://a/b", "--account", "me.1password.com"}));
}

}  // namespace
}  // namespace corvenal
