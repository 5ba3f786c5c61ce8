// Memory soak: many poll cycles against the demo's fake services, with the
// secrets and agent-server tokens in the real Secret Service of this
// session (run it inside scripts/test-env). After a warm-up it prints the
// growth of the process's anonymous memory (RssAnon) per 100 cycles; goal:
// none beyond noise, under 10 kB per 100 cycles. The yardstick is the same
// number of cycles with an in-memory credential store, run in this process
// first (so what it leaves is the poller's own).
//   scripts/test-env build/bench/secrets_soak [CYCLES]
#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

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

struct Soak {
  double kb_per_100 = 0;
  double heap_kb_per_100 = 0;
  double ms_per_cycle = 0;
};

// The fakes keep every request they answer: emptied after each cycle, so
// that what grows is the program's.
void clear_logs(demo::DemoLab& lab) {
  for (test::FakeService* f :
       {&lab.lab.beszel, &lab.lab.semaphore, &lab.lab.forgejo, &lab.lab.wendra_alpha,
        &lab.lab.wendra_beta, &lab.agent, &lab.updates})
    f->clear_log();
}

// Runs warm-up cycles, then `cycles` more, measuring between them.
Soak soak(demo::DemoLab& lab, std::shared_ptr<CredentialStore> store, int warmup, int cycles) {
  for (const char* name :
       {"beszel-identity", "beszel-password", "semaphore-token", "forgejo-token"})
    write_entry(*store, name, std::string("lab-") + name);
  for (const char* node : {"alpha", "beta"})
    write_entry(*store, token_entry_name(node), lab.lab.wendra_token_json(node));

  test::TempDir dir;
  AppHandle app;
  app.state = std::make_shared<State>(lab.lab.config());
  app.clock = system_clock();
  app.store = store;
  app.secrets = std::make_shared<SecretLookup>(store, app.clock, "/nonexistent/op");
  app.enrollment = std::make_shared<Enrollment>();
  PollerOptions options;
  options.history_path = dir / "wendra-history.json";
  Poller poller(app, options);
  if (!poller.prepare()) {
    std::fprintf(stderr, "secrets_soak: couldn't build the HTTP client\n");
    std::exit(1);
  }
  auto cycle = [&] {
    poller.run_cycle();
    clear_logs(lab);
  };
  for (int i = 0; i < warmup; ++i) cycle();
  const long before = rss_anon_kb();
  const double heap_before = heap_in_use_kb();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < cycles; ++i) cycle();
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  const long after = rss_anon_kb();
  const double heap_after = heap_in_use_kb();
  if (auto s = app.state->last_snapshot(); !s || s->beszel_error || s->semaphore_error) {
    std::fprintf(stderr, "secrets_soak: the cycles failed (%s)\n",
                 s && s->beszel_error ? s->beszel_error->c_str() : "no snapshot");
    std::exit(1);
  }
  for (const char* name : {"beszel-identity", "beszel-password", "semaphore-token", "forgejo-token",
                           "wendra-alpha", "wendra-beta"})
    delete_entry(*store, name);
  return {double(after - before) * 100.0 / cycles, (heap_after - heap_before) * 100.0 / cycles,
          std::chrono::duration<double, std::milli>(elapsed).count() / cycles};
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::max(100, std::atoi(argv[1])) : 1000;
  const int warmup = 200;
  log::configure({}, spdlog::level::off);
  HttpOptions defaults = http_defaults();
  defaults.ca_file = test::test_cert().cert_file;
  set_http_defaults(defaults);
  demo::DemoLab lab;

  std::printf("load average %s\n", loadavg().c_str());
  const Soak memory = soak(lab, std::make_shared<test::MemoryStore>(), warmup, cycles);
  const Soak keyring = soak(lab, std::make_shared<SecretServiceStore>(), warmup, cycles);
  std::printf("load average %s\n", loadavg().c_str());
  std::printf("%d cycles after %d of warm-up\n", cycles, warmup);
  std::printf("per 100 cycles: RssAnon growth, malloc in-use growth; time a cycle\n");
  std::printf("in-memory store (yardstick): %+.1f kB, %+.1f kB; %.1f ms\n", memory.kb_per_100,
              memory.heap_kb_per_100, memory.ms_per_cycle);
  std::printf("Secret Service:              %+.1f kB, %+.1f kB; %.1f ms (%.2fx the yardstick)\n",
              keyring.kb_per_100, keyring.heap_kb_per_100, keyring.ms_per_cycle,
              keyring.ms_per_cycle / memory.ms_per_cycle);
  std::printf("beyond the yardstick: %+.1f kB RssAnon, %+.1f kB in use (goal < 10 kB)\n",
              keyring.kb_per_100 - memory.kb_per_100,
              keyring.heap_kb_per_100 - memory.heap_kb_per_100);
  return 0;
}
