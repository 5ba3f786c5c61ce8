// What the demo adds to the end-to-end test's lab: the pairing quick task
// in Semaphore's quick-task project, an agent server that trades a pairing
// link's bootstrap token for an access token, and an update feed that
// offers nothing newer than this build.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "support/fake_service.hpp"
#include "support/lab_fixture.hpp"

namespace corvenal::demo {

class DemoLab {
 private:
  struct QuickTask {
    std::string node;
    std::string bootstrap;  // empty when the run found no host
  };
  // Read and written on the services' request threads until the services
  // stop: declared before them, so they outlive them.
  std::mutex mu_;
  uint64_t next_task_ = 301;
  std::map<uint64_t, QuickTask> tasks_;
  std::map<std::string, std::string> bootstraps_;  // unused bootstrap token -> node
  std::map<std::string, std::string> access_;      // access token -> node

 public:
  DemoLab();
  DemoLab(const DemoLab&) = delete;
  DemoLab& operator=(const DemoLab&) = delete;

  // The feed address the program is pointed at (CORVENAL_TEST_UPDATE_FEED).
  std::string update_feed() const;
  // "Beszel …, Semaphore …, Forgejo …, agent servers …, update feed …"
  std::string addresses() const;

  test::LabFixture lab;
  test::FakeService agent{true};    // where pairing links lead
  test::FakeService updates{true};  // the update feed

 private:
  test::Reply start_task(const test::LoggedRequest& req);
  test::Reply task_route(const test::LoggedRequest& req);
  test::Reply exchange(const test::LoggedRequest& req);
  test::Reply shell(const test::LoggedRequest& req);
};

}  // namespace corvenal::demo
