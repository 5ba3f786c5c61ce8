// Memory soak: poll cycles against the demo's fake services, with the
// secrets and agent-server tokens in the real Secret Service of this
// session (run it inside scripts/test-env). The cycles run against a clock
// that moves one poll interval per cycle (5 s in the lab), so a run passes
// more than a day: the thread-count history keeps 24 hours and grows until
// then (17,280 cycles), which a shorter run cannot tell from a leak. It
// prints RssAnon and malloc's bytes in use every 1,000 cycles, and the growth
// per 100 cycles once the history is full; goal: under 10 kB of RssAnon. The
// yardstick is the same cycles with an in-memory credential store, run in
// this process first (so what it leaves is the poller's own).
//   scripts/test-env build/bench/secrets_soak [CYCLES]
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentlink/wendralink.hpp"
#include "corvenal/ground/clock.hpp"
#include "corvenal/ground/http.hpp"
#include "corvenal/ground/log.hpp"
#include "corvenal/health/snapshot.hpp"
#include "demo_lab_services.hpp"
#include "ground/state.hpp"
#include "platform/secret_store.hpp"
#include "poller/poller.hpp"
#include "secrets/secrets.hpp"
#include "support/memory_store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

using namespace corvenal;

namespace {

// The history keeps one sample per node and minute for 24 hours.
constexpr size_t kFullHistory = 24 * 60;
constexpr int kPrintEvery = 1000;
constexpr int kSampleEvery = 100;

long rss_anon_kb() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
}

// malloc's bytes in use, all arenas: what is left behind, apart from the
// free memory the arenas keep (which RssAnon counts too).
double heap_in_use_kb() { return double(mallinfo2().uordblks) / 1024.0; }

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Moves only when told to (one poll interval after each cycle); a sleep asked
// for moves it at once. Beszel and Semaphore read it from threads of their own.
class StepClock final : public Clock {
 public:
  UtcTime now_utc() override {
    std::lock_guard lock(mu_);
    return utc_;
  }
  std::chrono::steady_clock::time_point now_mono() override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  void sleep_for(std::chrono::nanoseconds d) override { advance(d); }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    mono_ += d;
    const int64_t ns = int64_t(utc_.nanos) + d.count();  // d is never negative here
    utc_.secs += ns / 1'000'000'000;
    utc_.nanos = uint32_t(ns % 1'000'000'000);
  }

 private:
  std::mutex mu_;
  // From the real time, so the fakes' runs and statistics start out recent.
  UtcTime utc_ = UtcTime::from_system(std::chrono::system_clock::now());
  std::chrono::steady_clock::time_point mono_ = std::chrono::steady_clock::now();
};

struct Point {
  int cycle;
  long rss_kb;
  double heap_kb;
};

// Least-squares slope of y over the cycles, per 100 cycles.
template <class Y>
double slope_per_100(const std::vector<Point>& points, Y y) {
  const double n = double(points.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const Point& p : points) {
    sx += p.cycle;
    sy += y(p);
    sxx += double(p.cycle) * p.cycle;
    sxy += double(p.cycle) * y(p);
  }
  const double d = n * sxx - sx * sx;
  return d > 0 ? (n * sxy - sx * sy) / d * 100.0 : 0;
}

struct Soak {
  int full_at = -1;     // the cycle after which every node's history was full
  int tail_cycles = 0;  // cycles measured after that
  double kb_per_100 = 0, heap_kb_per_100 = 0;          // first to last point
  double fit_kb_per_100 = 0, fit_heap_kb_per_100 = 0;  // least squares
  double ms_per_cycle = 0;
  double minutes = 0;  // run time
};

// The fakes keep every request they answer: emptied after each cycle, so
// that what grows is the program's.
void clear_logs(demo::DemoLab& lab) {
  for (test::FakeService* f :
       {&lab.lab.beszel, &lab.lab.semaphore, &lab.lab.forgejo, &lab.lab.wendra_alpha,
        &lab.lab.wendra_beta, &lab.agent, &lab.updates})
    f->clear_log();
}

// The samples of the node with the fewest (none without any node).
size_t history_samples(const Snapshot& s) {
  if (s.wendra_history.nodes.empty()) return 0;
  size_t fewest = SIZE_MAX;
  for (const auto& [node, samples] : s.wendra_history.nodes)
    fewest = std::min(fewest, samples.size());
  return fewest;
}

Soak soak(const char* title, demo::DemoLab& lab, std::shared_ptr<CredentialStore> store,
          int cycles) {
  for (const char* name :
       {"beszel-identity", "beszel-password", "semaphore-token", "forgejo-token"})
    write_entry(*store, name, std::string("lab-") + name);
  for (const char* node : {"alpha", "beta"})
    write_entry(*store, token_entry_name(node), lab.lab.wendra_token_json(node));

  test::TempDir dir;
  auto clock = std::make_shared<StepClock>();
  AppHandle app;
  app.state = std::make_shared<State>(lab.lab.config());
  app.clock = clock;
  app.store = store;
  app.secrets = std::make_shared<SecretLookup>(store, app.clock, "/nonexistent/op");
  app.enrollment = std::make_shared<Enrollment>();
  const auto interval = std::chrono::seconds(poll_interval_secs(app.state->config().poll_seconds));
  PollerOptions options;
  options.history_path = dir / "wendra-history.json";
  Poller poller(app, options);
  if (!poller.prepare()) {
    std::fprintf(stderr, "secrets_soak: couldn't build the HTTP client\n");
    std::exit(1);
  }

  std::printf("\n%s, a cycle every %lld s of the clock\n", title, (long long)interval.count());
  std::printf("%7s %8s %8s %10s %11s  %s\n", "cycle", "clock h", "history", "RssAnon kB",
              "in use kB", "load average");
  Soak out;
  std::vector<Point> tail;
  tail.reserve(size_t(cycles / kSampleEvery) + 1);  // so the soak's own list does not grow
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= cycles; ++i) {
    poller.run_cycle();
    clear_logs(lab);
    clock->advance(interval);
    auto s = app.state->last_snapshot();
    if (!s || s->beszel_error || s->semaphore_error) {
      std::fprintf(stderr, "secrets_soak: cycle %d failed (%s)\n", i,
                   s && s->beszel_error      ? s->beszel_error->c_str()
                   : s && s->semaphore_error ? s->semaphore_error->c_str()
                                             : "no snapshot");
      std::exit(1);
    }
    const size_t samples = history_samples(*s);
    if (out.full_at < 0 && samples >= kFullHistory) out.full_at = i;
    // Measured from a hundred cycles after the history filled.
    if (out.full_at >= 0 && i >= out.full_at + kSampleEvery && i % kSampleEvery == 0)
      tail.push_back({i, rss_anon_kb(), heap_in_use_kb()});
    if (i % kPrintEvery == 0 || i == cycles)
      std::printf("%7d %8.1f %8zu %10ld %11.0f  %s\n", i,
                  double(i) * double(interval.count()) / 3600.0, samples, rss_anon_kb(),
                  heap_in_use_kb(), loadavg().c_str());
    std::fflush(stdout);
  }
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  out.ms_per_cycle = std::chrono::duration<double, std::milli>(elapsed).count() / cycles;
  out.minutes = std::chrono::duration<double>(elapsed).count() / 60.0;
  if (tail.size() >= 2) {
    const Point& a = tail.front();
    const Point& b = tail.back();
    out.tail_cycles = b.cycle - a.cycle;
    out.kb_per_100 = double(b.rss_kb - a.rss_kb) * 100.0 / out.tail_cycles;
    out.heap_kb_per_100 = (b.heap_kb - a.heap_kb) * 100.0 / out.tail_cycles;
    out.fit_kb_per_100 = slope_per_100(tail, [](const Point& p) { return double(p.rss_kb); });
    out.fit_heap_kb_per_100 = slope_per_100(tail, [](const Point& p) { return p.heap_kb; });
  }
  for (const char* name : {"beszel-identity", "beszel-password", "semaphore-token", "forgejo-token",
                           "wendra-alpha", "wendra-beta"})
    delete_entry(*store, name);
  return out;
}

void print(const char* what, const Soak& s) {
  std::printf("%-28s %+7.1f kB %+7.1f kB  (fit %+7.1f kB %+7.1f kB)  %.1f ms\n", what, s.kb_per_100,
              s.heap_kb_per_100, s.fit_kb_per_100, s.fit_heap_kb_per_100, s.ms_per_cycle);
}

}  // namespace

int main(int argc, char** argv) {
  // A day of history at the lab's 5 s poll is 17,280 cycles; then a few
  // thousand more with it full.
  const int cycles = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 21000;
  log::configure({}, spdlog::level::off);
  HttpOptions defaults = http_defaults();
  defaults.ca_file = test::test_cert().cert_file;
  set_http_defaults(defaults);
  demo::DemoLab lab;

  std::printf("load average %s\n", loadavg().c_str());
  const Soak memory =
      soak("in-memory store (yardstick)", lab, std::make_shared<test::MemoryStore>(), cycles);
  const Soak keyring = soak("Secret Service", lab, std::make_shared<SecretServiceStore>(), cycles);
  std::printf("\nload average %s\n", loadavg().c_str());
  std::printf("%d cycles each; the yardstick took %.1f min, the Secret Service %.1f min\n", cycles,
              memory.minutes, keyring.minutes);
  if (memory.tail_cycles == 0 || keyring.tail_cycles == 0) {
    std::printf("the history was not full for long enough to measure: run more cycles\n");
    return 1;
  }
  std::printf("the history was full after cycle %d (yardstick) and %d; measured over the last %d\n",
              memory.full_at, keyring.full_at, keyring.tail_cycles);
  std::printf("per 100 cycles: RssAnon growth, malloc in-use growth; time a cycle\n");
  print("in-memory store (yardstick):", memory);
  print("Secret Service:", keyring);
  std::printf("Secret Service against the yardstick: %.2fx the time a cycle\n",
              keyring.ms_per_cycle / memory.ms_per_cycle);
  std::printf("beyond the yardstick: %+.1f kB RssAnon, %+.1f kB in use per 100 cycles\n",
              keyring.kb_per_100 - memory.kb_per_100,
              keyring.heap_kb_per_100 - memory.heap_kb_per_100);
  std::printf(
      "Secret Service with a full history: %+.1f kB RssAnon per 100 cycles (goal < 10 kB)\n",
      keyring.kb_per_100);
  return 0;
}
