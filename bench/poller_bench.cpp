// Poller figures: one poll cycle against three slow fake services (the
// services are read at the same time, so a cycle should take about as long
// as the slowest one), and the summary plus JSON writing for a large lab.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "corvenal/log.hpp"
#include "corvenal/snapshot.hpp"
#include "corvenal/summary.hpp"
#include "poller.hpp"
#include "secrets.hpp"
#include "state.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/memory_store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

using namespace corvenal;
using namespace std::chrono_literals;

namespace {

constexpr auto kServiceDelay = 300ms;

std::string systems_json(int n, const char* status) {
  std::string items;
  for (int i = 0; i < n; ++i) {
    if (i) items += ',';
    items += fmt::format(
        R"({{"id":"n{0}","name":"node-{0:02}","status":"{1}","info":{{"cpu":{2},"mp":50,"dp":60}}}})",
        i, status, 10 + i);
  }
  return "{\"items\":[" + items + "]}";
}

// Three fake services that each take kServiceDelay to answer their main read.
struct SlowLab {
  test::FakeService beszel{false}, semaphore{false}, forgejo{true};
  test::TempDir dir;
  AppHandle app;

  SlowLab() {
    test::trust_test_cert(5000);
    test::Reply auth{200, R"({"token":"t"})"};
    test::Reply systems{200, systems_json(8, "down")};  // no agent-server reads
    systems.delay = kServiceDelay;
    beszel.on("POST", "/api/collections/users/auth-with-password", auth);
    beszel.on("GET", "/api/collections/systems/records", systems);
    beszel.on("GET", "/api/collections/system_stats/records", test::Reply{200, R"({"items":[]})"});
    test::Reply tasks{200, R"([{"id":1,"template_id":1,"status":"success"}])"};
    tasks.delay = kServiceDelay;
    semaphore.on("GET", "/api/project/1/tasks/last", tasks);
    semaphore.on("GET", "/api/project/1/schedules", test::Reply{200, "[]"});
    test::Reply runners{200, R"([{"id":1,"name":"r1","status":"idle"}])"};
    runners.delay = kServiceDelay;
    forgejo.on("GET", "/api/v1/orgs/lab/actions/runners", runners);

    Config c = Config::defaults();
    c.beszel_url = beszel.base();
    c.semaphore_url = semaphore.base();
    c.forgejo_url = forgejo.base();
    c.forgejo_address = "";
    c.forgejo_org = "lab";
    auto store = std::make_shared<test::MemoryStore>();
    for (const char* name :
         {"beszel-identity", "beszel-password", "semaphore-token", "forgejo-token"})
      store->write(name, "secret");
    auto clock = std::make_shared<test::FakeClock>();
    app.state = std::make_shared<State>(c);
    app.store = store;
    app.clock = clock;
    app.secrets = std::make_shared<SecretLookup>(store, clock, "/nonexistent/op");
  }

  PollerOptions options() {
    PollerOptions o;
    o.history_path = dir / "wendra-history.json";
    return o;
  }
};

double seconds_of(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_PollCycle(benchmark::State& st) {
  log::configure({}, spdlog::level::off);
  SlowLab lab;
  Poller poller(lab.app, lab.options());
  if (!poller.prepare()) {
    st.SkipWithError("build HTTP client");
    return;
  }
  poller.run_cycle();  // warm up: login token, connections

  // Each service read on its own, to find the slowest.
  Config c = lab.app.state->config();
  ServiceClients clients;
  auto http = http_client().value();
  clients.beszel = std::make_shared<BeszelClient>(http, c.beszel_url, lab.app.clock);
  clients.semaphore = std::make_shared<SemaphoreClient>(http, c.semaphore_url, c.semaphore_project);
  clients.forgejo = std::make_shared<ForgejoClient>(http_client().value(), c.forgejo_url);
  ForgejoSchedule schedule{lab.app.clock->now_mono(), false, {}};
  fetch_beszel(c, *lab.app.secrets, *clients.beszel);
  double slowest = std::max(
      {seconds_of([&] { fetch_beszel(c, *lab.app.secrets, *clients.beszel); }),
       seconds_of([&] { fetch_semaphore(c, *lab.app.secrets, *clients.semaphore); }),
       seconds_of([&] {
         schedule.next_due = lab.app.clock->now_mono();
         fetch_forgejo(c, *lab.app.secrets, *clients.forgejo, *lab.app.clock, schedule, false);
       })});

  auto* clock = static_cast<test::FakeClock*>(lab.app.clock.get());
  double total = 0;
  for (auto _ : st) {
    clock->advance(61s);  // Forgejo is due on every cycle
    double s = seconds_of([&] { poller.run_cycle(); });
    st.SetIterationTime(s);
    total += s;
  }
  const double cycle = total / double(st.iterations());
  st.counters["cycle_ms"] = cycle * 1000;
  st.counters["slowest_ms"] = slowest * 1000;
  st.counters["ratio"] = cycle / slowest;
  std::printf("poll cycle: %.1f ms, slowest service alone: %.1f ms, ratio %.3f (target <= 1.15)\n",
              cycle * 1000, slowest * 1000, cycle / slowest);
}
BENCHMARK(BM_PollCycle)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

PollInputs large_lab(bool with_stats) {
  PollInputs in;
  const UtcTime now{1741338300, 0};
  std::vector<beszel::System> systems;
  for (int i = 0; i < 40; ++i) {
    beszel::Info info;
    info.cpu = 10 + i * 2.5;
    info.mp = 50 + i;
    info.dp = 40 + i * 1.5;
    info.dt = 40 + i;
    info.la = {0.5, 0.4, 0.3};
    info.sv = {10, uint32_t(i % 3)};
    info.u = 86400;
    info.v = "0.12.3";
    systems.push_back({fmt::format("n{}", i), fmt::format("node-{:02}", i), "10.0.0.1",
                       i % 9 ? "up" : "down", info});
  }
  for (int i = 0; i < (with_stats ? 40 : 0); ++i) {
    for (int m = 0; m < 60; ++m) {
      beszel::StatRecord r{
          fmt::format("n{}", i), fmt::format("2025-03-07 08:{:02}:00.000Z", m), {}};
      r.stats.cpu = m;
      r.stats.mp = 40;
      r.stats.b = {1000, 2000};
      r.stats.dio = {1, 2};
      r.stats.t = {{"cpu", 40}, {"nvme", 45}};
      r.stats.la = {0.5};
      in.stats.push_back(std::move(r));
    }
  }
  in.systems = std::move(systems);
  std::vector<semaphore::Task> tasks;
  for (uint64_t i = 0; i < 500; ++i) {
    semaphore::Task t;
    t.id = 1000 + i;
    t.template_id = i % 25;
    t.status = i % 7 ? "success" : "error";
    t.start = UtcTime{now.secs - int64_t(i) * 600, 0};
    t.end = UtcTime{now.secs - int64_t(i) * 600 + 60, 0};
    t.tpl_alias = fmt::format("Template {}", i % 25);
    t.message = "run";
    tasks.push_back(std::move(t));
  }
  in.tasks = std::move(tasks);
  in.schedules = std::vector<semaphore::Schedule>{{"nightly", "0 3 * * *", true, "Backup"}};
  std::vector<forgejo::Runner> runners;
  for (uint64_t i = 0; i < 10; ++i)
    runners.push_back({i, fmt::format("r{}", i), "linux", "online", {"linux"}, i % 2 == 0});
  in.runners = RunnersResult::listed(std::move(runners));
  for (int n = 0; n < 40; ++n) {
    wendra::Shell shell;
    shell.projects = {{"p1", "corvenal"}, {"p2", "lab"}};
    for (int k = 0; k < 10; ++k) {
      wendra::Thread t;
      t.id = fmt::format("t{}-{}", n, k);
      t.title = "A thread title of ordinary length";
      t.projectId = k % 2 ? "p1" : "p2";
      t.updatedAt = UtcTime{now.secs - k * 3600, 0};
      t.status = k % 3 ? "running" : "idle";
      t.hasPendingUserInput = k == 4;
      t.modelSelection = json::Value::object({{"model", "gpt-5"}});
      t.planProgress = wendra::PlanProgress{"step", 1, 3};
      shell.threads.push_back(std::move(t));
    }
    in.shells.push_back({fmt::format("node-{:02}", n), std::move(shell)});
  }
  return in;
}

// 40 nodes, 400 threads, 500 task runs; with st.range(0) also an hour of
// per-minute statistics for every node (2400 records).
void BM_BuildSnapshotAndJson(benchmark::State& st) {
  const PollInputs inputs = large_lab(st.range(0) != 0);
  const Thresholds th;
  size_t bytes = 0;
  for (auto _ : st) {
    // The poll loop hands its inputs over; the copy is not part of the build.
    st.PauseTiming();
    PollInputs copy = inputs;
    st.ResumeTiming();
    Snapshot s = build_snapshot(std::move(copy), th, UtcTime{1741338300, 0});
    std::string json = to_json(s);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  st.counters["json_bytes"] = double(bytes);
}
BENCHMARK(BM_BuildSnapshotAndJson)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
