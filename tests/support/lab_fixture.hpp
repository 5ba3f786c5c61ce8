// A small home lab on loopback for the end-to-end test and the demo: a
// Beszel hub with three nodes and an hour of statistics, and a Semaphore
// server with recent runs, schedules and the quick-task project.
#pragma once

#include <memory>
#include <string>

#include "corvenal/config.hpp"
#include "support/fake_service.hpp"

namespace corvenal::test {

class LabFixture {
 public:
  LabFixture();
  // config.json text pointing at the fakes; secrets come from the 1Password
  // references "op://lab/NAME" (any value is accepted by the fakes).
  Config config() const;
  std::string config_json() const;

  FakeService beszel;
  FakeService semaphore;
};

// A fake `op` tool: prints "lab-" and the reference's last part.
std::string fake_op_script();

}  // namespace corvenal::test
