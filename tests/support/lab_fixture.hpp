// A small home lab on loopback for the end-to-end test and the demo: a
// Beszel hub with three nodes and an hour of statistics, a Semaphore server
// with recent runs, schedules and the quick-task project, a Forgejo server
// (HTTPS with the test certificate) with four runners, and an agent server
// for each of the two up nodes.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "corvenal/ground/config.hpp"
#include "support/fake_service.hpp"

namespace corvenal::test {

class LabFixture {
 public:
  LabFixture();
  // config.json text pointing at the fakes; secrets come from the 1Password
  // references "op://lab/NAME" (any value is accepted by the fakes).
  Config config() const;
  std::string config_json() const;

  // The stored agent-server token of an up node ("alpha", "beta"), as the
  // credential entry "wendra-" + node holds it.
  std::string wendra_token_json(const std::string& node) const;

  // Runs and threads are dated from here, so that they keep their times
  // from one poll to the next.
  const std::chrono::system_clock::time_point started = std::chrono::system_clock::now();

  FakeService beszel;
  FakeService semaphore;
  FakeService forgejo{true};
  FakeService wendra_alpha;
  FakeService wendra_beta;
};

// A fake `op` tool: prints "lab-" and the reference's last part.
std::string fake_op_script();

}  // namespace corvenal::test
