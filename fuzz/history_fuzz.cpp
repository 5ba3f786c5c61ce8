// The thread-count history file: whatever reads is written back and reads to
// the same history; recording a cycle on it keeps it readable.
#include "corvenal/agents/history.hpp"
#include "fuzz_support.hpp"

using namespace corvenal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = fuzz::text(data, size);
  auto h = parse_history(s);
  if (!h) return 0;
  std::string written = history_json(*h);
  auto back = parse_history(written);
  fuzz::check(back.has_value(), "a written history reads back", written);
  fuzz::check(*back == *h, "a written history keeps its samples", written);

  // One more cycle a minute after the newest sample, for every node.
  int64_t newest = 0;
  std::vector<HistoryCounts> counts;
  for (const auto& [node, samples] : h->nodes) {
    for (const auto& x : samples) newest = std::max(newest, x.t);
    counts.push_back({node, false, 3, 1, 1, 1});
  }
  WendraHistory next = *h;
  record_history(next, newest > INT64_MAX - 60'000 ? newest : newest + 60'000, counts);
  auto again = parse_history(history_json(next));
  fuzz::check(again.has_value() && *again == next, "a recorded history reads back",
              history_json(next));
  return 0;
}
