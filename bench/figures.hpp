// Median times the benchmarks leave behind, so that the program can print
// them once at the end as ratios against the yardstick of the same run.
#pragma once

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace corvenal::bench {

inline std::map<std::string, double>& medians_ms() {
  static std::map<std::string, double> m;
  return m;
}

inline double median(std::vector<double> xs) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  const size_t n = xs.size();
  return (xs[(n - 1) / 2] + xs[n / 2]) / 2;
}

// The machine's load, printed beside every figure.
inline std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace corvenal::bench
