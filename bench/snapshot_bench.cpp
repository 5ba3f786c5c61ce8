// Snapshot figures for a large lab (40 nodes, 400 threads, 500 task runs):
// the summary and JSON of one cycle with and without the 24-hour thread
// history the poller attaches, and one write of that history. The yardstick
// is a fixed piece of work of about the same size: parsing a generated
// 3 MB JSON text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "corvenal/agents/history.hpp"
#include "corvenal/ground/log.hpp"
#include "figures.hpp"
#include "lab.hpp"
#include "support/temp_dir.hpp"

using namespace corvenal;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// 24,000 small records, about 3 MB; the same text on every run and machine.
std::string yardstick_text() {
  std::string s = "[";
  for (int i = 0; i < 24000; ++i) {
    if (i) s += ',';
    s += fmt::format(
        R"({{"id":{0},"name":"row {0} of the yardstick","t":{1},"v":[{2}.25,{3}.5,{4}],"ok":{5},"note":"{6}"}})",
        i, 1797508800000 + int64_t(i) * 60000, i % 100, i % 37, i % 11, i % 2 ? "true" : "false",
        std::string(20 + i % 13, 'x'));
  }
  return s + "]";
}

void BM_Yardstick_ParseJson(benchmark::State& st) {
  const std::string text = yardstick_text();
  std::vector<double> times;
  for (auto _ : st) {
    auto t0 = Clock::now();
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
    times.push_back(ms_since(t0));
  }
  st.counters["bytes"] = double(text.size());
  bench::medians_ms()["yardstick"] = bench::median(times);
}
BENCHMARK(BM_Yardstick_ParseJson)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Arg 0: the summary without the thread history; 1: with it, as the page gets it.
void BM_BuildSnapshotAndJson(benchmark::State& st) {
  const bench::LabSize size;
  const PollInputs inputs = bench::lab_inputs(size, 0);
  const WendraHistory history = bench::full_day_history(size, 0);
  const bool with_history = st.range(0) != 0;
  std::vector<double> times;
  size_t bytes = 0;
  for (auto _ : st) {
    // The poll loop hands its inputs over; the copy is not part of the build.
    st.PauseTiming();
    PollInputs copy = inputs;
    st.ResumeTiming();
    auto t0 = Clock::now();
    Snapshot s = build_snapshot(std::move(copy), Thresholds{}, bench::lab_time(0));
    if (with_history) s.wendra_history = history;  // the poll loop's copy
    std::string json = to_json(s);
    benchmark::DoNotOptimize(json);
    times.push_back(ms_since(t0));
    bytes = json.size();
  }
  st.counters["json_bytes"] = double(bytes);
  bench::medians_ms()[with_history ? "snapshot_with_history" : "snapshot_without_history"] =
      bench::median(times);
  bench::medians_ms()[with_history ? "bytes_with_history" : "bytes_without_history"] =
      double(bytes);
}
BENCHMARK(BM_BuildSnapshotAndJson)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SaveHistory(benchmark::State& st) {
  const WendraHistory history = bench::full_day_history(bench::LabSize{}, 0);
  test::TempDir dir;
  const auto path = dir / kHistoryFileName;
  std::vector<double> times;
  for (auto _ : st) {
    auto t0 = Clock::now();
    if (auto saved = save_history(history, path); !saved) {
      st.SkipWithError(saved.error().c_str());
      return;
    }
    times.push_back(ms_since(t0));
  }
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  st.counters["file_bytes"] = double(f.tellg());
  bench::medians_ms()["save_history"] = bench::median(times);
  bench::medians_ms()["history_file_bytes"] = double(f.tellg());
}
BENCHMARK(BM_SaveHistory)->Unit(benchmark::kMillisecond);

}  // namespace
