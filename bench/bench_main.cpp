// Runs the benchmarks, then prints the snapshot figures as ratios against
// the yardstick measured in the same run, with the machine's load.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "corvenal/ground/log.hpp"
#include "figures.hpp"

int main(int argc, char** argv) {
  // Logging is off before anything is measured, so that writing log lines adds nothing to the
  // timings.
  corvenal::log::configure({}, spdlog::level::off);
  benchmark::Initialize(&argc, argv);
  // Initialize() has removed the flags it knows from argv, so whatever is left is a mistake.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto& m = corvenal::bench::medians_ms();
  // A filter can leave the yardstick out of the run, and without it there is nothing to divide by.
  if (!m.count("yardstick")) return 0;
  const double y = m["yardstick"];
  std::printf("\nload average: %s (%u cores)\n", corvenal::bench::load_average().c_str(),
              std::thread::hardware_concurrency());
  std::printf("yardstick: parse of a fixed 3 MB JSON text: %.2f ms (median)\n", y);
  auto line = [&](const char* key, const char* what, const char* bytes_key) {
    // A benchmark that didn't run gets no line. Looking first also matters because m[key] would
    // add a zero entry.
    if (!m.count(key)) return;
    std::printf("%-46s %8.2f ms  %6.2fx yardstick", what, m[key], m[key] / y);
    // The byte counts lie in the same map as the times, under keys of their own.
    if (bytes_key && m.count(bytes_key)) std::printf("  (%.0f bytes)", m[bytes_key]);
    std::printf("\n");
  };
  line("snapshot_without_history", "snapshot build + JSON, no history:", "bytes_without_history");
  line("snapshot_with_history", "snapshot build + JSON, 24 h history:", "bytes_with_history");
  line("save_history", "save_history of the 24 h history:", "history_file_bytes");
  return 0;
}
