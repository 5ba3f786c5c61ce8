/*
 * Tests the history of agent counts: how record_history folds each cycle into per-minute samples
 * and drops old ones, and how the history is saved, parsed and loaded. The recording tests pass
 * the time in as an argument, so results do not depend on the clock. The file tests each work in a
 * temporary folder and check both the bytes and what else is left there. Loading is held to a
 * strict rule: a file is taken whole or not at all.
 */
#include "corvenal/agents/history.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvenal/agents/wendra_summary.hpp"
#include "support/temp_dir.hpp"

using namespace corvenal;

namespace {

// 2025-03-01T12:34:56.789Z
constexpr int64_t kT = 1740832496789;
// kT with its 56,789 ms past the minute taken off.
constexpr int64_t kMinute = 1740832440000;  // 12:34:00.000
constexpr int64_t kDay = 86'400'000;

// total comes last here but third in the struct, and the false marks a node without an error.
HistoryCounts counts(const std::string& node, uint64_t working, uint64_t background, uint64_t input,
                     uint64_t total) {
  return HistoryCounts{node, false, total, working, background, input};
}

}  // namespace

TEST(History, BucketsFloorToTheMinute) {
  WendraHistory h;
  record_history(h, kT, {counts("a", 1, 0, 0, 1)});
  ASSERT_EQ(h.nodes["a"].size(), 1u);
  EXPECT_EQ(h.nodes["a"][0].t, kMinute);

  WendraHistory before;
  // Division that truncates would put -1 in bucket 0; flooring puts it in the minute that starts
  // at -60000.
  record_history(before, -1, {counts("a", 1, 0, 0, 1)});  // 1969-12-31T23:59:59.999
  EXPECT_EQ(before.nodes["a"][0].t, -60000);
}

TEST(History, CyclesWithinOneMinuteMerge) {
  WendraHistory h;
  record_history(h, kT, {counts("a", 2, 1, 0, 5)});
  record_history(h, kT + 1000, {counts("a", 1, 0, 3, 4)});
  record_history(h, kT + 2000, {counts("a", 0, 0, 1, 6)});
  ASSERT_EQ(h.nodes["a"].size(), 1u);
  // Working and background are added, giving 3, 1 and 0 over the three cycles, and the highest, 3,
  // is kept. Input keeps its highest too, 3 of 0, 3 and 1. open is the last total, 6.
  EXPECT_EQ(h.nodes["a"][0], (Sample{kMinute, 3, 3, 6}));

  // The next minute appends even with equal counts.
  record_history(h, kT + 60000, {counts("a", 0, 0, 1, 6)});
  ASSERT_EQ(h.nodes["a"].size(), 2u);
  // The peaks start afresh: nothing of the previous minute's 3 and 3 carries over.
  EXPECT_EQ(h.nodes["a"][1], (Sample{kMinute + 60000, 0, 1, 6}));

  // open is the minute's latest count, also when it fell.
  record_history(h, kT + 61000, {counts("a", 0, 0, 0, 2)});
  ASSERT_EQ(h.nodes["a"].size(), 2u);
  // Input stays at its peak of 1 while open follows the total from 6 down to 2.
  EXPECT_EQ(h.nodes["a"][1], (Sample{kMinute + 60000, 0, 1, 2}));
}

TEST(History, CountsNarrowToLow32Bits) {
  WendraHistory h;
  // 0xFFFFFFFF + 2 is 2^32 + 1, which leaves 1; the other two lose their multiple of 2^32 and
  // leave 7 and 9.
  record_history(h, kT, {counts("a", 0xFFFFFFFFull, 2, (1ull << 32) + 7, (1ull << 33) + 9)});
  EXPECT_EQ(h.nodes["a"][0], (Sample{kMinute, 1, 7, 9}));
}

TEST(History, ErrorsGetNoSampleAndRetentionIsMeasuredFromNow) {
  WendraHistory h;
  // The two sides of the limit: a sample exactly one day old goes, one a millisecond younger
  // stays.
  h.nodes["old"] = {Sample{kT - kDay, 1, 1, 1}, Sample{kT - kDay + 1, 2, 2, 2}};
  h.nodes["gone"] = {Sample{kT - kDay - 5, 1, 1, 1}};
  // Only age removes a sample, so one ten days ahead is kept.
  h.nodes["future"] = {Sample{kT + 10 * kDay, 1, 1, 1}};
  std::vector<WendraSummary> summaries(2);
  summaries[0].node = "old";
  // A node in error adds no sample, yet its old ones are still pruned.
  summaries[0].error = "timed out";
  summaries[1].node = "new";
  summaries[1].total = 4;
  summaries[1].working = 1;
  summaries[1].background = 1;
  summaries[1].input = 2;
  record_history(h, kT, summaries);
  // A node whose last sample is dropped loses its key as well. count is used because operator[]
  // would create the key.
  ASSERT_EQ(h.nodes.count("gone"), 0u);
  ASSERT_EQ(h.nodes["old"].size(), 1u);
  EXPECT_EQ(h.nodes["old"][0].t, kT - kDay + 1);
  EXPECT_EQ(h.nodes["future"].size(), 1u);
  // Working 1 plus background 1 gives 2.
  EXPECT_EQ(h.nodes["new"][0], (Sample{kMinute, 2, 2, 4}));
}

TEST(History, ExtremeTimesFromTheFileDoNotOverflow) {
  WendraHistory h;
  // Taking the smallest value from kT would overflow a signed 64-bit integer, so the age has to be
  // compared in some other way.
  h.nodes["a"] = {Sample{std::numeric_limits<int64_t>::min(), 1, 1, 1},
                  Sample{std::numeric_limits<int64_t>::max(), 2, 2, 2}};
  // The type is spelled out because record_history also accepts summaries. With no counts, the
  // call only prunes.
  record_history(h, kT, std::vector<HistoryCounts>{});
  ASSERT_EQ(h.nodes["a"].size(), 1u);
  EXPECT_EQ(h.nodes["a"][0].t, std::numeric_limits<int64_t>::max());
  // With now at the smallest value, both flooring to the minute and stepping back a day would
  // leave the 64-bit range.
  record_history(h, std::numeric_limits<int64_t>::min(), {counts("b", 1, 0, 0, 1)});
  EXPECT_EQ(h.nodes["b"].size(), 1u);
}

TEST(History, ClockSetBackAppendsWithoutSorting) {
  WendraHistory h;
  record_history(h, kT, {counts("a", 1, 0, 0, 1)});
  // Five minutes earlier than the sample already held: it goes to the end of the list, so a list
  // need not be in time order.
  record_history(h, kT - 5 * 60000, {counts("a", 2, 0, 0, 2)});
  ASSERT_EQ(h.nodes["a"].size(), 2u);
  EXPECT_EQ(h.nodes["a"][0].t, kMinute);
  EXPECT_EQ(h.nodes["a"][1].t, kMinute - 5 * 60000);
}

TEST(History, SavedBytesAndNodeOrder) {
  test::TempDir dir;
  auto path = dir / "wendra-history.json";
  WendraHistory empty;
  ASSERT_TRUE(save_history(empty, path).ok());
  EXPECT_EQ(dir.read("wendra-history.json"), R"({"nodes":{}})");
  // Twelve bytes means no newline at the end.
  EXPECT_EQ(dir.read("wendra-history.json").size(), 12u);

  WendraHistory h;
  // Given out of order on purpose. Nodes are saved in byte order, so "Zulu" comes before "alpha"
  // and "beta", and the quote in a name is escaped.
  record_history(
      h, kT,
      {counts("beta", 1, 2, 3, 4), counts("Zulu", 0, 0, 0, 1), counts("alpha\"x", 5, 0, 0, 5)});
  ASSERT_TRUE(save_history(h, path).ok());
  EXPECT_EQ(dir.read("wendra-history.json"),
            R"({"nodes":{"Zulu":[{"t":1740832440000,"working":0,"input":0,"open":1}],)"
            R"("alpha\"x":[{"t":1740832440000,"working":5,"input":0,"open":5}],)"
            R"("beta":[{"t":1740832440000,"working":3,"input":3,"open":4}]}})");
  // What was saved loads back equal, including the name with the quote.
  EXPECT_EQ(load_history(path), h);
  // Only the file itself is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(History, FailedSaveKeepsTheOldFile) {
  test::TempDir dir;
  auto path = dir / "wendra-history.json";
  WendraHistory h;
  record_history(h, kT, {counts("a", 1, 0, 0, 1)});
  ASSERT_TRUE(save_history(h, path).ok());
  // Holds one sample. The history gets a second before the failing save, so a partial or new write
  // would show as a difference.
  const std::string before = dir.read("wendra-history.json");
  // The temporary file cannot be made: the save fails before touching the file.
  std::filesystem::create_directory(dir / "wendra-history.json.tmp");
  record_history(h, kT + 60000, {counts("a", 2, 0, 0, 2)});
  EXPECT_FALSE(save_history(h, path).ok());
  EXPECT_EQ(dir.read("wendra-history.json"), before);
}

// Whatever stands at the temporary's or the file's name (a stale
// temporary, a link to a file outside the folder, a dangling link), the
// save writes a regular file in the folder and nothing through a link.
TEST(History, SaveWritesNothingThroughALinkAndGetsPastAStaleTemporary) {
  namespace fs = std::filesystem;
  // LinkToOutside points at a file that exists, DanglingLink at one that does not. The first shows
  // an overwrite, the second a file created through the link.
  enum class Planted { StaleFile, LinkToOutside, DanglingLink };
  struct Case {
    const char* name;  // the entry planted in the folder
    Planted planted;
  };
  const Case cases[] = {
      {"wendra-history.json.tmp", Planted::StaleFile},
      {"wendra-history.json.tmp", Planted::LinkToOutside},
      {"wendra-history.json.tmp", Planted::DanglingLink},
      {"wendra-history.json", Planted::LinkToOutside},
      {"wendra-history.json", Planted::DanglingLink},
  };
  // Any text would do; it only has to come back unchanged.
  const char* kOutside = "root:x:0:0:root:/root:/bin/bash\n";
  WendraHistory h;
  record_history(h, kT, {counts("a", 1, 0, 0, 1)});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " planted as " +
                 (c.planted == Planted::StaleFile       ? "a stale file"
                  : c.planted == Planted::LinkToOutside ? "a link outside"
                                                        : "a dangling link"));
    // A new folder for each case, so nothing planted earlier remains.
    test::TempDir dir;
    // The history lives in a subfolder so that the link's target lies outside it and the final
    // listing shows only what the save left behind.
    fs::create_directory(dir / "data");
    const auto outside = dir / "outside";
    if (c.planted == Planted::LinkToOutside) dir.write("outside", kOutside);
    const auto planted = dir / "data" / c.name;
    if (c.planted == Planted::StaleFile)
      dir.write(std::string("data/") + c.name, "{\"half a write");
    else
      fs::create_symlink(outside, planted);

    const auto path = dir / "data/wendra-history.json";
    auto saved = save_history(h, path);
    ASSERT_TRUE(saved.ok()) << saved.error();
    // symlink_status does not follow links. Asking about the path directly would also accept a
    // link to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(load_history(path), h);
    if (c.planted == Planted::LinkToOutside)
      EXPECT_EQ(dir.read("outside"), kOutside) << "written through the link";
    else
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << "created through the link";
    // Only the history itself is left in the folder.
    EXPECT_EQ(test::entry_names(dir / "data"), std::vector<std::string>{"wendra-history.json"});
  }
}

TEST(History, SaveFailureIsTheSystemText) {
  test::TempDir dir;
  // The parent folder is not created by the save, and the error is the system's own message with
  // nothing added.
  auto r = save_history(WendraHistory{}, dir / "missing-folder" / "wendra-history.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(History, LoadTable) {
  // The one sample that nearly every valid case spells out in its own form, so they can share a
  // single expected result.
  const std::string sample = R"({"t":60000,"working":1,"input":2,"open":3})";
  struct Case {
    const char* name;
    // A std::string, not a C string, so that the cases with a NUL byte keep their full length.
    std::string text;
    bool valid;
  } cases[] = {
      {"object form", R"({"nodes":{"a":[)" + sample + "]}}", true},
      {"array form", R"([{"a":[[60000,1,2,3]]}])", true},
      {"other members skipped",
       R"({"x":[1,{"y":2}],"nodes":{"a":[{"t":60000,"working":1,"input":2,"open":3,"extra":{"k":1,"k":2}}]}})",
       true},
      {"trailing white space",
       R"({"nodes":{}})"
       "\r\n\t ",
       true},
      {"repeated node name: later wins", R"({"nodes":{"a":[[1,1,1,1]],"a":[[60000,1,2,3]]}})",
       true},
      {"empty file", "", false},
      {"text after the brace", R"({"nodes":{}}x)", false},
      {"NUL after the brace", std::string("{\"nodes\":{}}\0x", 14), false},
      {"NUL alone after the brace", std::string("{\"nodes\":{}}\0", 13), false},
      {"working 1.0", R"({"nodes":{"a":[{"t":60000,"working":1.0,"input":2,"open":3}]}})", false},
      {"negative count", R"({"nodes":{"a":[{"t":60000,"working":-1,"input":2,"open":3}]}})", false},
      {"count 2^32", R"({"nodes":{"a":[[60000,4294967296,2,3]]}})", false},
      {"t 1e3", R"({"nodes":{"a":[[1e3,1,2,3]]}})", false},
      {"t beyond i64", R"({"nodes":{"a":[[9223372036854775808,1,2,3]]}})", false},
      {"second t", R"({"nodes":{"a":[{"t":60000,"t":60000,"working":1,"input":2,"open":3}]}})",
       false},
      {"missing open", R"({"nodes":{"a":[{"t":60000,"working":1,"input":2}]}})", false},
      {"sample of three", R"({"nodes":{"a":[[60000,1,2]]}})", false},
      {"sample of five", R"({"nodes":{"a":[[60000,1,2,3,4]]}})", false},
      {"missing nodes", R"({"other":{}})", false},
      {"repeated nodes", R"({"nodes":{},"nodes":{}})", false},
      {"nodes an array", R"({"nodes":[]})", false},
      {"array of two", R"([{},{}])", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"nodes\":{}}", false},
      {"not UTF-8", "{\"nodes\":{\"\xFF\":[]}}", false},
  };
  WendraHistory expected;
  expected.nodes["a"] = {Sample{60000, 1, 2, 3}};
  for (const auto& c : cases) {
    // The accepted cases show the tolerance: samples as objects or as arrays of four, and unknown
    // members skipped even when they repeat a key inside. A repeated member of a sample, or of the
    // top level's nodes, is refused.
    auto h = parse_history(c.text);
    EXPECT_EQ(h.has_value(), c.valid) << c.name;
    // The white space case is valid but holds no node, so it cannot equal the shared result.
    if (h && c.valid && std::string(c.name) != "trailing white space") {
      EXPECT_EQ(*h, expected) << c.name;
    }
  }
}

TEST(History, LoadGivesEmptyOnAnyFault) {
  test::TempDir dir;
  EXPECT_TRUE(load_history(dir / "absent.json").nodes.empty());
  // Node "a" is fine, but the sample of two numbers under "b" voids the whole file, "a" included.
  auto bad = dir.write("bad.json", R"({"nodes":{"a":[[60000,1,2,3]],"b":[[1,2]]}})");
  EXPECT_TRUE(load_history(bad).nodes.empty());
  // Old, unsorted and empty lists load as they stand.
  auto raw = dir.write("raw.json", R"([{"a":[[120000,1,1,1],[60000,2,2,2]],"e":[]}])");
  auto h = load_history(raw);
  // Loading neither prunes by age nor sorts: both samples from 1970 remain, the later one first.
  EXPECT_EQ(h.nodes["a"].size(), 2u);
  // An empty list keeps its node.
  EXPECT_EQ(h.nodes.count("e"), 1u);
  EXPECT_TRUE(load_history(dir.path()).nodes.empty());  // a folder
}
