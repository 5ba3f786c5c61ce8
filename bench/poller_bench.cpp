// Poller figures: one poll cycle against three slow fake services (the
// services are read at the same time, so a cycle should take about as long
// as the slowest one). The snapshot figures are in snapshot_bench.cpp.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "corvenal/ground/log.hpp"
#include "corvenal/health/snapshot.hpp"
#include "corvenal/health/summary.hpp"
#include "ground/state.hpp"
#include "poller/poller.hpp"
#include "secrets/secrets.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/memory_store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

using namespace corvenal;
using namespace std::chrono_literals;

namespace {

// Times whole poll cycles against three local fake services and compares their mean with the
// slowest service read on its own. SlowLab sets up the services, a config pointing at them, an
// in-memory secret store and a fake clock; BM_PollCycle then warms a Poller, times each service
// through clients of its own, and runs the timed cycles. Poller and clients share the lab's
// config, secrets and clock. With equal delays, a ratio near 1 means the reads overlap, while
// reads made one after another would come out near 3.
constexpr auto kServiceDelay = 300ms;

// Builds n systems that share one status, with cpu counting up from 10: n = 8 gives n0 to n7,
// node-00 to node-07 and cpu 10 to 17. The status goes in unescaped, so it must not need JSON
// quoting; n = 0 gives an empty items list.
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
  // Declared after the services and the directory, so it is destroyed before them.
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
    // Must match the organisation in the runners path registered above.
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
  // These clients are separate from the poller's, so its warm-up does not help them; this untimed
  // read keeps the Beszel login out of the figure below.
  fetch_beszel(c, *lab.app.secrets, *clients.beszel);
  // A braced list is evaluated left to right, so the three reads run one after another and none
  // overlaps the next.
  double slowest = std::max(
      {seconds_of([&] { fetch_beszel(c, *lab.app.secrets, *clients.beszel); }),
       seconds_of([&] { fetch_semaphore(c, *lab.app.secrets, *clients.semaphore); }),
       seconds_of([&] {
         // Made due now, so that the timed call includes the delayed runners read.
         schedule.next_due = lab.app.clock->now_mono();
         fetch_forgejo(c, *lab.app.secrets, *clients.forgejo, *lab.app.clock, schedule, false);
       })});

  auto* clock = static_cast<test::FakeClock*>(lab.app.clock.get());
  double total = 0;
  for (auto _ : st) {
    clock->advance(61s);  // Forgejo is due on every cycle
    double s = seconds_of([&] { poller.run_cycle(); });
    // Manual timing needs this on every iteration; the clock step above stays outside it.
    st.SetIterationTime(s);
    total += s;
  }
  // Mean seconds per cycle: 1.6 s over 5 cycles is 0.32 s, and against a slowest read of 0.30 s
  // the ratio is 1.067.
  const double cycle = total / double(st.iterations());
  st.counters["cycle_ms"] = cycle * 1000;
  st.counters["slowest_ms"] = slowest * 1000;
  st.counters["ratio"] = cycle / slowest;
  std::printf("poll cycle: %.1f ms, slowest service alone: %.1f ms, ratio %.3f (target <= 1.15)\n",
              cycle * 1000, slowest * 1000, cycle / slowest);
}
// The fixed count avoids trial runs to choose one, which would each repeat the setup and warm-up.
BENCHMARK(BM_PollCycle)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
