// The per-node agent-thread counts of the last 24 hours, one sample per node
// and minute, kept in "wendra-history.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvenal/ground/json.hpp"
#include "corvenal/ground/result.hpp"

namespace corvenal {

struct Sample {
  int64_t t = 0;  // start of the minute, milliseconds since the epoch
  uint32_t working = 0;
  uint32_t input = 0;
  uint32_t open = 0;
  bool operator==(const Sample&) const = default;
};

struct WendraHistory {
  // Ordered by the bytes of the node name; each list in recording order.
  std::map<std::string, std::vector<Sample>> nodes;
  bool operator==(const WendraHistory&) const = default;
};

bool decode_value(const json::Value& v, Sample& out, std::string& err);
bool decode_value(const json::Value& v, WendraHistory& out, std::string& err);

inline constexpr const char* kHistoryFileName = "wendra-history.json";

// One node's counts of a poll cycle, as the summary gives them.
struct HistoryCounts {
  std::string node;
  bool failed = false;  // the node's summary carries an error: no sample
  uint64_t total = 0;
  uint64_t working = 0;
  uint64_t background = 0;
  uint64_t input = 0;
};

// Adds one sample per node without an error for the minute of now_ms (a
// second poll in the same minute keeps the larger working and input and the
// latest open count), then drops samples 24 hours old or older and nodes left
// without samples.
void record_history(WendraHistory& h, int64_t now_ms, const std::vector<HistoryCounts>& counts);

// The same from the cycle's summary records (members node, error, total,
// working, background, input).
template <class Summary>
void record_history(WendraHistory& h, int64_t now_ms, const std::vector<Summary>& summaries) {
  std::vector<HistoryCounts> counts;
  counts.reserve(summaries.size());
  for (const auto& s : summaries) {
    counts.push_back(HistoryCounts{s.node, bool(s.error), uint64_t(s.total), uint64_t(s.working),
                                   uint64_t(s.background), uint64_t(s.input)});
  }
  record_history(h, now_ms, counts);
}

// A missing, unreadable or invalid file gives an empty history; never fails.
WendraHistory load_history(const std::filesystem::path& path);
// Reads the file's text (object form or positional form); nothing on any fault.
std::optional<WendraHistory> parse_history(std::string_view text);

// Compact JSON {"nodes":{...}}, node names in byte order.
std::string history_json(const WendraHistory& h);
void write_history(json::Writer& w, const WendraHistory& h);

// Replaces the file (through a temporary file in the same folder, so a crash
// mid-write keeps the old history); the error is the system's text.
Status<> save_history(const WendraHistory& h, const std::filesystem::path& path);

}  // namespace corvenal
