/*
 * Checks which JSON answers decode into lists of System and StatRecord, what absent members turn
 * into, and how the stats filter text is written. System cases are rows of a table that one
 * parameterised test wraps in a list answer and decodes with default options. Stat records are
 * decoded with stats_parse_options() instead, which lets their sensor map repeat a name. The
 * filter test needs no JSON and compares whole strings.
 */
#include <gtest/gtest.h>

#include <functional>

#include "corvenal/services/beszel.hpp"

namespace corvenal {
namespace {

using beszel::List;
using beszel::StatRecord;
using beszel::System;

// One systems answer holding a single system object; check is run on it
// when the answer decodes, want_ok says whether it should.
struct SystemCase {
  // Also becomes the last part of the gtest name, so it has to be unique in the table and hold
  // just letters, digits or underscores.
  const char* name;
  std::string system;  // the object inside "items"
  bool want_ok;
  std::function<void(const System&)> check = [](const System&) {};
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of SystemCase.
void PrintTo(const SystemCase& c, std::ostream* os) { *os << c.name; }

class BeszelSystemRecord : public ::testing::TestWithParam<SystemCase> {};

TEST_P(BeszelSystemRecord, Decode) {
  const auto& tc = GetParam();
  auto r = decode_json<List<System>>(R"({"page":1,"totalItems":1,"items":[)" + tc.system + "]}");
  ASSERT_EQ(r.ok(), tc.want_ok) << (r ? "decoded" : r.error().display());
  if (!r) {
    // Refusals share one text, so a row proves that its input is refused but not which member
    // caused it.
    EXPECT_EQ(r.error().display(), "unexpected response");
    return;
  }
  ASSERT_EQ(r->items.size(), 1u);
  tc.check(r->items[0]);
}

const char* kBase = R"("id":"s1","name":"edge","status":"up")";
// `more` is empty or starts with its own comma, as nothing is put between it and kBase.
std::string sys(const std::string& more) { return std::string("{") + kBase + more + "}"; }

// Null counts as absent for info and dt but is refused for status, host, cpu and la. A key given
// twice is refused in the system object and in info, yet ignored inside members the record does
// not declare. u needs an integer token from 0 to 18446744073709551615, so even 5.0 fails, and an
// sv entry of 4294967296, 2 to the 32nd, is already too large.
INSTANTIATE_TEST_SUITE_P(
    Beszel, BeszelSystemRecord,
    ::testing::Values(
        SystemCase{"Minimal", sys(""), true,
                   [](const System& s) {
                     EXPECT_EQ(s.id, "s1");
                     EXPECT_EQ(s.host, "");
                     EXPECT_FALSE(s.info);
                   }},
        SystemCase{"UndeclaredKeysSkipped",
                   sys(R"(,"created":"x","updated":null,"host":"10.0.0.2")"), true,
                   [](const System& s) { EXPECT_EQ(s.host, "10.0.0.2"); }},
        SystemCase{"InfoNull", sys(R"(,"info":null)"), true,
                   [](const System& s) { EXPECT_FALSE(s.info); }},
        SystemCase{"InfoEmpty", sys(R"(,"info":{})"), true,
                   [](const System& s) {
                     ASSERT_TRUE(s.info);
                     EXPECT_EQ(s.info->cpu, 0);
                     EXPECT_EQ(s.info->u, 0u);
                     // dt stays empty when absent, unlike cpu and u, which fall back to 0, so a
                     // missing reading can be told from a real zero.
                     EXPECT_FALSE(s.info->dt);
                     EXPECT_TRUE(s.info->la.empty());
                     EXPECT_TRUE(s.info->sv.empty());
                     EXPECT_EQ(s.info->v, "");
                   }},
        SystemCase{
            "InfoFull",
            sys(R"(,"info":{"cpu":12.5,"mp":40,"dp":8.1e1,"dt":55.5,"u":18446744073709551615,)"
                R"("la":[0.5,1,2],"sv":[4],"v":"0.12.3"})"),
            true,
            [](const System& s) {
              ASSERT_TRUE(s.info);
              EXPECT_EQ(s.info->cpu, 12.5);
              EXPECT_EQ(s.info->mp, 40);
              EXPECT_EQ(s.info->dp, 81);
              EXPECT_EQ(s.info->dt, 55.5);
              // The largest 64-bit value has to arrive exactly; read through a double it would
              // round up to 18446744073709551616 and no longer fit.
              EXPECT_EQ(s.info->u, UINT64_MAX);
              EXPECT_EQ(s.info->la, (std::vector<double>{0.5, 1, 2}));
              EXPECT_EQ(s.info->sv, (std::vector<uint32_t>{4}));
              EXPECT_EQ(s.info->v, "0.12.3");
            }},
        SystemCase{"RepeatedKeyInsideUndeclared",
                   sys(R"(,"expand":{"x":1,"x":2},"other":[{"a":{"b":1,"b":2}}])"), true,
                   [](const System& s) { EXPECT_EQ(s.name, "edge"); }},
        SystemCase{"DtNull", sys(R"(,"info":{"dt":null})"), true,
                   [](const System& s) { EXPECT_FALSE(s.info->dt); }},
        SystemCase{"NoStatus", R"({"id":"s1","name":"edge"})", false},
        SystemCase{"NoId", R"({"name":"edge","status":"up"})", false},
        SystemCase{"IdTwice", R"({"id":"s1","id":"s2","name":"edge","status":"up"})", false},
        SystemCase{"StatusNull", R"({"id":"s1","name":"edge","status":null})", false},
        SystemCase{"HostNull", sys(R"(,"host":null)"), false},
        SystemCase{"IdNumber", R"({"id":1,"name":"edge","status":"up"})", false},
        SystemCase{"CpuNull", sys(R"(,"info":{"cpu":null})"), false},
        SystemCase{"CpuText", sys(R"(,"info":{"cpu":"12"})"), false},
        SystemCase{"UptimeFraction", sys(R"(,"info":{"u":12.5})"), false},
        SystemCase{"UptimeWholeFloat", sys(R"(,"info":{"u":5.0})"), false},
        SystemCase{"UptimeNegative", sys(R"(,"info":{"u":-1})"), false},
        SystemCase{"UptimeTooLarge", sys(R"(,"info":{"u":18446744073709551616})"), false},
        SystemCase{"ServicesNegative", sys(R"(,"info":{"sv":[3,-1]})"), false},
        SystemCase{"ServicesAbove32Bits", sys(R"(,"info":{"sv":[4294967296]})"), false},
        SystemCase{"LoadNull", sys(R"(,"info":{"la":null})"), false},
        SystemCase{"InfoCpuTwice", sys(R"(,"info":{"cpu":1,"cpu":2})"), false},
        SystemCase{"InfoArray", sys(R"(,"info":[])"), false}),
    [](const auto& info) { return std::string(info.param.name); });

// items must be there and be an array, while page may be missing: the last answer decodes without
// it, and with whitespace after its closing brace.
TEST(BeszelRecords, ListAnswerShape) {
  EXPECT_FALSE(decode_json<List<System>>(R"({"page":1})").ok());
  EXPECT_FALSE(decode_json<List<System>>(R"({"items":null})").ok());
  EXPECT_FALSE(decode_json<List<System>>(R"([])").ok());
  EXPECT_FALSE(decode_json<List<System>>("").ok());
  auto ok = decode_json<List<System>>("{\"items\":[]}\r\n\t ");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->items.empty());
}

TEST(BeszelRecords, StatRecords) {
  auto opts = beszel::stats_parse_options();
  // The second record has no id and a created that is no date, and still decodes: created is kept
  // as text and not checked here.
  auto r = decode_json<List<StatRecord>>(
      R"({"items":[{"id":"x","system":"s1","created":"2026-03-01 13:05:00.000Z","stats":{}},
                   {"system":"s2","created":"c","stats":{"cpu":3.5,"mp":20,"b":[1,2],"dio":[3,4],
                    "t":{"cpu":51.5,"cpu":60,"nvme":48},"la":[0.25]}}]})",
      opts);
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(r->items.size(), 2u);
  const auto& empty = r->items[0].stats;
  EXPECT_EQ(empty.cpu, 0);
  EXPECT_TRUE(empty.b.empty() && empty.dio.empty() && empty.t.empty() && empty.la.empty());
  const auto& full = r->items[1].stats;
  EXPECT_EQ(full.cpu, 3.5);
  EXPECT_EQ(full.b, (std::vector<double>{1, 2}));
  EXPECT_EQ(full.dio, (std::vector<double>{3, 4}));
  // The later of two readings with one name wins: cpu is 51.5 first and 60 after it.
  EXPECT_EQ(full.t, (std::map<std::string, double>{{"cpu", 60}, {"nvme", 48}}));
  EXPECT_EQ(full.la, (std::vector<double>{0.25}));

  // Only the sensor map may repeat a name; records may not.
  for (const char* bad : {
           R"({"items":[{"system":"s","created":"c","stats":null}]})",
           R"({"items":[{"system":"s","created":"c"}]})",
           R"({"items":[{"system":"s","created":"c","stats":{"cpu":null}}]})",
           R"({"items":[{"system":"s","created":"c","stats":{"t":{"a":null}}}]})",
           R"({"items":[{"system":"s","created":"c","stats":{"cpu":1,"cpu":2}}]})",
           R"({"items":[{"system":"s","system":"t","created":"c","stats":{}}]})",
           R"({"items":[],"items":[]})",
       }) {
    // Uses the same options as above, so a repeated cpu, system or items is refused even where a
    // repeated sensor name is allowed.
    auto b = decode_json<List<StatRecord>>(bad, opts);
    ASSERT_FALSE(b.ok()) << bad;
    EXPECT_EQ(b.error().display(), "unexpected response");
  }
}

// Totals of -1 must not fail the answer, and member order is free: system comes after stats here.
TEST(BeszelRecords, RecordAsPocketBaseWritesIt) {
  // Beszel 0.12-0.18 on PocketBase 0.23+: collection members, type, and created/updated
  // written "2006-01-02 15:04:05.000Z".
  auto r = decode_json<List<StatRecord>>(
      R"({"items":[{"collectionId":"pbc_3360437447","collectionName":"system_stats",)"
      R"("created":"2026-03-01 13:05:00.123Z","id":"xk2m9q1w8e7r6t5","stats":{"b":[1024.5,2048.25],)"
      R"("cpu":3.71,"d":120.5,"dio":[0,40960],"dp":41.2,"dr":0.01,"du":40.5,"dw":0.2,"la":[0.12,0.2,0.18],)"
      R"("m":15.5,"mb":2.1,"mp":48.4,"mu":7.5,"nr":0.5,"ns":0.2,"t":{"cpu_thermal":48.5}},)"
      R"("system":"4g1v5qfp2xm8c3a","type":"1m","updated":"2026-03-01 13:05:00.123Z"}],)"
      R"("page":1,"perPage":1000,"totalItems":-1,"totalPages":-1})",
      beszel::stats_parse_options());
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].system, "4g1v5qfp2xm8c3a");
  EXPECT_EQ(r->items[0].created, "2026-03-01 13:05:00.123Z");
  EXPECT_EQ(r->items[0].stats.mp, 48.4);
  EXPECT_EQ(r->items[0].stats.la, (std::vector<double>{0.12, 0.2, 0.18}));
}

TEST(BeszelRecords, FilterText) {
  // The fraction is cut, not rounded: 09.734 becomes 09. As text, the bound then sorts before a
  // created value later in that second, such as 13:05:09.123Z, so >= keeps it.
  EXPECT_EQ(beszel::stats_filter(*parse_rfc3339("2026-03-01T13:05:09.734Z")),
            "type='1m' && created>='2026-03-01 13:05:09'");
  // Times beyond years 1 to 9999 are clamped, which keeps the year at four digits: INT64_MIN
  // seconds lands on the first second of year 1.
  EXPECT_EQ(beszel::stats_filter(UtcTime{INT64_MIN, 0}),
            "type='1m' && created>='0001-01-01 00:00:00'");
  EXPECT_EQ(beszel::stats_filter(UtcTime{INT64_MAX, 999'999'999}),
            "type='1m' && created>='9999-12-31 23:59:59'");
}

}  // namespace
}  // namespace corvenal
