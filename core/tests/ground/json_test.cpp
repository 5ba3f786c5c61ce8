#include "corvenal/ground/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvenal::json {
namespace {

using namespace std::string_literals;

struct ParseCase {
  std::string text;  // may hold NUL bytes
  bool ok;
  const char* error_part;  // a piece of the expected error
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class ParseStrict : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseStrict, AcceptsOrRefuses) {
  const auto& c = GetParam();
  auto r = parse_strict(c.text);
  EXPECT_EQ(r.ok(), c.ok);
  if (!c.ok && !r.ok()) {
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("json.exception"), std::string::npos) << r.error();
    for (unsigned char b : r.error()) EXPECT_TRUE(b >= 0x20 && b < 0x7F) << r.error();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseStrict,
    ::testing::Values(
        ParseCase{"{}", true, ""}, ParseCase{"{} \t\r\n", true, ""}, ParseCase{"[1,2]", true, ""},
        ParseCase{"", false, "line 1 column"}, ParseCase{"   ", false, "line 1"},
        ParseCase{"\xEF\xBB\xBF{}", false, "line 1 column 1"},
        ParseCase{"{\"a\":1,\"a\":1}", false, "duplicate field `a`"},
        ParseCase{"{\"x\":{\"a\":1},\"y\":{\"a\":2}}", true, ""},
        ParseCase{"[{\"a\":1},{\"a\":2}]", true, ""},
        ParseCase{"{\"o\":{\"b\":1,\"b\":2}}", false, "duplicate field `b`"},
        ParseCase{"{} {}", false, "trailing characters at line 1 column 4"},
        ParseCase{"{},", false, "trailing characters"},
        ParseCase{"1 x", false, "trailing characters"},
        ParseCase{"{\n\"a\":\n}", false, "line 3 column 1"},
        // A NUL byte is no end of the text.
        ParseCase{"{\"items\":[]}\0garbage"s, false, "trailing characters at line 1 column 13"},
        ParseCase{"{\"poll_seconds\": 7}\0junk"s, false, "trailing characters"},
        ParseCase{"{}\n\0"s, false, "trailing characters at line 2 column 1"},
        ParseCase{"1 \0"s, false, "trailing characters"},
        ParseCase{"\0"s, false, "line 1 column 1"}, ParseCase{"[1,\0 2]"s, false, "line 1"},
        ParseCase{"\"a\0b\""s, false, "line 1"},
        // The library's texts lose their own prefix and never
        // repeat a raw byte.
        ParseCase{"1e400", false, "number overflow parsing '1e400' at line 1"},
        ParseCase{"[\xFF]", false, "\\xFF' at line 1"},
        ParseCase{"{\"a\":tru\xC3}", false, "tru\\xC3' at line 1"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ParseStrict, DuplicateNamesItsPlace) {
  auto r = parse_strict("{\n  \"poll_seconds\": 1,\n  \"poll_seconds\": 1\n}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("duplicate field `poll_seconds` at line 3", 0), 0u) << r.error();
}

TEST(ParseStrict, MapPathsMayRepeatKeys) {
  ParseOptions o;
  o.allow_duplicates = [](std::string_view path) { return path == "items.[].t"; };
  auto r = parse_strict(R"({"items":[{"t":{"a":1,"a":2,"b":3}}]})", o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value()["items"][0]["t"]["a"], 2);
  EXPECT_EQ(r.value()["items"][0]["t"]["b"], 3);
  // Everywhere else a repeated key still fails.
  EXPECT_FALSE(parse_strict(R"({"items":[{"t":{},"t":{}}]})", o).ok());
  EXPECT_FALSE(parse_strict(R"({"items":[{"u":{"a":1,"a":2}}]})", o).ok());
}

TEST(ParseStrict, DepthIsCapped) {
  std::string deep(100, '[');
  deep += std::string(100, ']');
  ParseOptions o;
  o.max_depth = 50;
  EXPECT_FALSE(parse_strict(deep, o).ok());
  o.max_depth = 100;
  EXPECT_TRUE(parse_strict(deep, o).ok());
  o.max_bytes = 10;
  EXPECT_FALSE(parse_strict(deep, o).ok());
}

struct Rec {
  std::string name;
  uint32_t count = 0;
  std::optional<std::string> note;
  bool flag = false;
};
bool decode_value(const Value& v, Rec& r, std::string& e) {
  ObjectReader o(v, e);
  o.required("name", r.name)
      .required("count", r.count)
      .optional("note", r.note)
      .defaulted("flag", r.flag);
  return o.ok();
}

TEST(Decode, RecordRules) {
  struct C {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"name":"a","count":1})", true},
      {R"({"name":"a","count":1,"extra":[1,{"z":null}]})", true},
      {R"({"name":"a","count":1,"note":null})", true},
      {R"({"name":"a"})", false},
      {R"({"name":null,"count":1})", false},
      {R"({"name":"a","count":5.0})", false},
      {R"({"name":"a","count":-1})", false},
      {R"({"name":"a","count":4294967296})", false},
      {R"({"name":"a","count":4294967295})", true},
      {R"({"name":"a","count":1,"flag":null})", false},
      {R"({"name":"a","count":1,"note":3})", false},
      {R"(["a",1])", false},
      // A repeated key inside a member no record declares goes with it.
      {R"({"name":"a","count":1,"extra":{"x":1,"x":2}})", true},
      {R"({"name":"a","count":1,"extra":[{"x":1,"x":2,"x":3}]})", true},
      {R"({"extra":{"x":{"y":1,"y":2},"x":0},"name":"a","count":1})", true},
      // A declared member given twice is refused, even with equal values.
      {R"({"name":"a","count":1,"count":1})", false},
      {R"({"name":"a","name":"a","count":1})", false},
      {R"({"name":"a","count":1,"note":null,"note":"n"})", false},
      {"{\"name\":\"a\",\"count\":1}\0x"s, false},
  };
  for (const auto& c : cases) {
    auto r = decode_text<Rec>(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
  }
  auto r = decode_text<Rec>(R"({"name":"a","count":7,"note":"n","flag":true})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->count, 7u);
  EXPECT_EQ(r->note.value_or(""), "n");
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(decode_text<Rec>(R"({"count":1})").error(), "missing field `name`");
  EXPECT_EQ(decode_text<Rec>("{\"name\":\"a\",\n\"count\":1,\n\"count\":2}").error(),
            "duplicate field `count` at line 3 column 7");
}

struct Holder {
  Rec rec;
  Value raw;
  std::map<std::string, uint32_t> map;
};
bool decode_value(const Value& v, Holder& h, std::string& e) {
  ObjectReader o(v, e);
  o.required("rec", h.rec).defaulted("raw", h.raw).defaulted("map", h.map);
  return o.ok();
}

// Values that are read, whole or as maps, still refuse a repeated key.
TEST(Decode, RepeatedKeysInsideReadValues) {
  const char* rec = R"("rec":{"name":"a","count":1})";
  struct C {
    std::string text;
    bool ok;
  } cases[] = {
      {std::string("{") + rec + R"(,"other":{"a":1,"a":2}})", true},
      {std::string("{") + rec + R"(,"raw":{"a":{"b":1,"b":2}}})", false},
      {std::string("{") + rec + R"(,"raw":[{"b":1,"b":2}]})", false},
      {std::string("{") + rec + R"(,"map":{"a":1,"a":2}})", false},
      {std::string("{") + R"("rec":{"name":"a","count":1,"count":1}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text<Holder>(c.text).ok(), c.ok) << c.text;
  // What a whole value keeps is what the text held.
  auto h = decode_text<Holder>(std::string("{") + rec + R"(,"raw":{"k":[1,{"z":null}]}})");
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_EQ(h->raw.dump(), R"({"k":[1,{"z":null}]})");
}

// A list is decoded item by item as it is read.
TEST(Decode, ListsAreDecodedAsTheyAreRead) {
  auto r = decode_text<std::vector<Rec>>(
      R"([{"name":"a","count":1},{"name":"b","count":2,"x":{"k":1,"k":1}}])");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].name, "b");
  EXPECT_TRUE(decode_text<std::vector<Rec>>("[]").value().empty());
  // The first bad item stops the read, with its place.
  auto bad = decode_text<std::vector<Rec>>("[{\"name\":\"a\",\"count\":1},\n{\"count\":1},\n{]");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "missing field `name` at line 2 column 11");
  EXPECT_FALSE(decode_text<std::vector<Rec>>(R"({})").ok());
  EXPECT_FALSE(decode_text<std::vector<Rec>>(R"([{"name":"a","count":1}] x)").ok());
}

TEST(Write, DoubleTextRule) {
  struct C {
    double v;
    const char* text;
  } cases[] = {
      {42.0, "42.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e21, "1e21"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {1.5e-7, "1.5e-7"},
      {0.001, "0.001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {12345678901234567890.0, "1.2345678901234567e19"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.v), c.text) << c.v;
}

TEST(Write, StringsAreEscapedAndNeverThrow) {
  std::string out;
  append_string(out, std::string("a\"b\\c\n\x01\xff\xc3\xa9", 10));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\u0001\xEF\xBF\xBD\xC3\xA9\"");
}

TEST(Write, WriterPlacesCommas) {
  Writer w;
  w.begin_object()
      .key("a")
      .integer(-1)
      .key("b")
      .begin_array()
      .number(1)
      .null()
      .string("x")
      .end_array();
  w.key("t").time(UtcTime{0, 250'000'000}).key("o").begin_object().end_object().end_object();
  EXPECT_EQ(w.str(), R"({"a":-1,"b":[1.0,null,"x"],"t":"1970-01-01T00:00:00.250Z","o":{}})");
}

}  // namespace
}  // namespace corvenal::json
