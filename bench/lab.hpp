// A made-up lab of a given size for the benchmarks: the inputs of one poll
// cycle and the agent-thread history the poller keeps (one sample per node
// and minute for 24 hours). A different variant changes the metrics, the
// thread rows and the task states, as successive polls do.
#pragma once

#include <string>

#include "corvenal/agents/history.hpp"
#include "corvenal/health/summary.hpp"

namespace corvenal::bench {

struct LabSize {
  int nodes = 40;
  int threads = 400;
  int runs = 500;
};

// The cycle time of a variant (20 s apart, as the default poll).
UtcTime lab_time(int variant);

PollInputs lab_inputs(LabSize size, int variant);

// 1440 per-minute samples for every node, ending at the variant's minute.
WendraHistory full_day_history(LabSize size, int variant);

// The snapshot JSON the page receives for the variant, built as the poll
// loop does (summary, then the history attached).
std::string lab_snapshot_json(LabSize size, int variant);

}  // namespace corvenal::bench
