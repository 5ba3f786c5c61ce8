/*
 * Computes the benchmarks' lab from its size and a variant number alone, with no clock and no
 * random numbers, so equal arguments give equal data in every run. The inputs of one poll become a
 * snapshot, the day of history is attached, and the result is turned into JSON, all for the same
 * variant and so for the same moment.
 */
#include "lab.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

namespace corvenal::bench {

namespace {

constexpr int64_t kBaseSecs = 1797508800;  // 2026-12-17 12:00:00 UTC

std::string node_name(int i) { return fmt::format("node-{:02}", i); }

// Hub time text ("2026-12-17 11:05:00.000Z").
std::string hub_time(int64_t secs) {
  std::time_t t = secs;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(text) + ".000Z";
}

// The remainder keeps the figure from 0 to below 100, as a percentage: base 50, node 39, variant 2
// and step 1 give 103.6, which wraps to 3.6.
double wave(double base, int i, int variant, double step) {
  return std::fmod(base + i * step + variant * 7.3, 100.0);
}

}  // namespace

// The base time is a whole minute, so variants 0 to 2 share a minute and variant 3 begins the
// next.
UtcTime lab_time(int variant) { return UtcTime{kBaseSecs + int64_t(variant) * 20, 0}; }

PollInputs lab_inputs(LabSize size, int variant) {
  PollInputs in;
  const UtcTime now = lab_time(variant);
  std::vector<beszel::System> systems;
  for (int i = 0; i < size.nodes; ++i) {
    beszel::Info info;
    info.cpu = wave(10, i, variant, 2.5);
    info.mp = wave(50, i, variant, 1.0);
    info.dp = 40 + i % 50;
    info.dt = 40 + (i + variant) % 30;
    info.la = {0.5 + variant * 0.1, 0.4, 0.3};
    info.sv = {10, uint32_t((i + variant) % 3)};
    info.u = 86400 + uint64_t(variant) * 20;
    info.v = "0.12.3";
    // Nodes 8, 17, 26 and 35 of 40 are down. The thread loop further on skips nodes by the same i
    // % 9 rule, so the two must change together.
    systems.push_back({fmt::format("n{}", i), node_name(i), fmt::format("10.0.1.{}", i + 1),
                       i % 9 == 8 ? "down" : "up", info});
  }
  // The last hour of per-minute statistics of every node, as the poller reads them.
  const int64_t minute = now.secs / 60 * 60;
  for (int i = 0; i < size.nodes; ++i) {
    for (int m = 0; m < 60; ++m) {
      // Oldest first: m = 0 is 59 minutes back and m = 59 is the current minute itself.
      beszel::StatRecord r{fmt::format("n{}", i), hub_time(minute - (59 - m) * 60), {}};
      r.stats.cpu = wave(m, i, variant, 3.1);
      r.stats.mp = 40 + (m + variant) % 20;
      r.stats.b = {1000.0 * (m + variant), 2000.0 * m};
      r.stats.dio = {10.0 * m, 20.0 * (m + variant)};
      r.stats.t = {{"cpu", 40 + (m + i) % 15}, {"nvme", 45}};
      r.stats.la = {0.5 + (m % 7) * 0.1};
      in.stats.push_back(std::move(r));
    }
  }
  in.systems = std::move(systems);

  std::vector<semaphore::Task> tasks;
  for (int i = 0; i < size.runs; ++i) {
    semaphore::Task t;
    t.id = 1000 + uint64_t(i);
    t.template_id = uint64_t(i % 25);
    // A remainder of zero means error, so one run in seven fails, and which ones shifts with the
    // variant.
    t.status = (i + variant) % 7 ? "success" : "error";
    if (i == 0 && variant % 2) t.status = "running";
    // Runs start 170 s apart, so 500 of them reach back 84830 s, just under a day.
    t.start = UtcTime{now.secs - int64_t(i) * 170, 0};
    t.end = UtcTime{now.secs - int64_t(i) * 170 + 60, 0};
    t.tpl_alias = fmt::format("Template {}", i % 25);
    t.message = "run";
    tasks.push_back(std::move(t));
  }
  in.tasks = std::move(tasks);
  in.schedules = std::vector<semaphore::Schedule>{{"nightly", "0 3 * * *", true, "Backup"}};
  std::vector<forgejo::Runner> runners;
  for (uint64_t i = 0; i < 10; ++i)
    runners.push_back(
        {i, fmt::format("r{}", i), "linux", "online", {"linux"}, (i + variant) % 2 == 0});
  in.runners = RunnersResult::listed(std::move(runners));

  // Whole division: 400 threads on 40 nodes give 10 each, and a remainder is dropped. Down nodes
  // get none, so that lab lists 360 threads. The test for zero nodes avoids a division by zero.
  const int per_node = size.nodes ? size.threads / size.nodes : 0;
  for (int n = 0; n < size.nodes; ++n) {
    if (n % 9 == 8) continue;  // down nodes are not asked
    wendra::Shell shell;
    shell.projects = {{"p1", "corvenal"}, {"p2", "lab"}};
    for (int k = 0; k < per_node; ++k) {
      wendra::Thread t;
      t.id = fmt::format("t{}-{}", n, k);
      t.title = fmt::format("Poll {}: thread {} of {}, a title of ordinary length", variant, k,
                            node_name(n));
      t.projectId = k % 2 ? "p1" : "p2";
      t.updatedAt = UtcTime{now.secs - (k + variant) * 600, 0};
      // The five phases take turns over threads, nodes and variants: 0 is idle, 3 failed, the
      // others running, and 4 also waits for the user.
      const int phase = (k + n + variant) % 5;
      t.status = phase == 0 ? "idle" : phase == 3 ? "failed" : "running";
      t.hasPendingUserInput = phase == 4;
      t.modelSelection = json::Value::object({{"model", "gpt-5"}});
      t.branch = "main";
      t.latestRunStartedAt = UtcTime{now.secs - 300 - variant * 20, 0};
      if (k % 3 == 0) t.planProgress = wendra::PlanProgress{"step", uint32_t((k + variant) % 5), 5};
      shell.threads.push_back(std::move(t));
    }
    in.shells.push_back({node_name(n), std::move(shell)});
  }
  return in;
}

WendraHistory full_day_history(LabSize size, int variant) {
  WendraHistory h;
  const int64_t last = lab_time(variant).millis() / 60000 * 60000;
  const int per_node = size.nodes ? size.threads / size.nodes : 0;
  for (int n = 0; n < size.nodes; ++n) {
    auto& samples = h.nodes[node_name(n)];
    samples.reserve(1440);
    for (int k = 0; k < 1440; ++k) {
      // The count changes every 32 minutes and runs from 0 to per_node: node 3 at k = 100 has (3 +
      // 3) % 11 = 6 working. The + 1 also keeps the divisor above zero when a node has no threads.
      const uint32_t working = uint32_t(((k >> 5) + n) % (per_node + 1));
      // The last sample, k = 1439, falls on the variant's own minute. The third value is 1 in
      // every 97th sample and 0 otherwise.
      samples.push_back(
          {last - int64_t(1439 - k) * 60000, working, uint32_t(k % 97 == 0), uint32_t(per_node)});
    }
  }
  return h;
}

std::string lab_snapshot_json(LabSize size, int variant) {
  Snapshot s = build_snapshot(lab_inputs(size, variant), Thresholds{}, lab_time(variant));
  s.wendra_history = full_day_history(size, variant);
  return to_json(s);
}

}  // namespace corvenal::bench
