// Beszel hub answers: the login reply, the systems list and a statistics
// page, as the client decodes them; decoded systems and records become the
// page's rows, which our writer must write as JSON that reads back.
#include "corvenal/health/snapshot.hpp"
#include "corvenal/health/summary.hpp"
#include "corvenal/services/beszel.hpp"
#include "fuzz_support.hpp"

using namespace corvenal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = fuzz::text(data, size);
  (void)decode_json<beszel::Auth>(s);
  Thresholds thresholds;
  if (auto systems = decode_json<beszel::List<beszel::System>>(s)) {
    std::vector<NodeRow> rows;
    for (const auto& system : systems->items) {
      rows.push_back(node_row(system, thresholds));
      fuzz::check_row(rows.back(), "a node row is JSON");
    }
    std::vector<Problem> problems;
    fuzz::check_utf8(headline(problems, rows), "the headline is UTF-8");
  }
  if (auto stats =
          decode_json<beszel::List<beszel::StatRecord>>(s, beszel::stats_parse_options())) {
    for (const auto& record : stats->items)
      if (auto point = history_point(record)) fuzz::check_row(*point, "a history point is JSON");
    std::vector<NodeRow> nodes(1);
    if (!stats->items.empty()) nodes[0].id = stats->items[0].system;
    for (const auto& series : history_series(nodes, stats->items))
      fuzz::check_row(series, "a history series is JSON");
  }
  return 0;
}
