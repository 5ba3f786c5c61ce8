// The enrolment fixture: a fake Semaphore and a fake agent server over
// HTTPS, a fake clock, an in-memory credential store and a captured log.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "agentlink/wendralink.hpp"
#include "corvenal/agents/pairing.hpp"
#include "corvenal/ground/log.hpp"
#include "secrets/secrets.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/memory_store.hpp"
#include "support/test_ca.hpp"

namespace corvenal::test {

using namespace std::chrono_literals;

inline const std::string kConnecting = "connecting\u2026";

inline std::string output_json(const std::vector<std::string>& lines) {
  json::Writer w;
  w.begin_array();
  for (const auto& l : lines) w.begin_object().key("output").string(l).end_object();
  w.end_array();
  return std::move(w).str();
}

class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    test::trust_test_cert();
    log_ = std::make_shared<std::ostringstream>();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*log_);
    sink->set_pattern("%l %n: %v");
    log::configure({sink}, spdlog::level::info);

    Config c = Config::defaults();
    c.semaphore_url = semaphore_.base();
    c.semaphore_project = 1;
    app_.state = std::make_shared<State>(c);
    app_.enrollment = std::make_shared<Enrollment>();
    app_.store = store_;
    app_.clock = clock_;
    app_.secrets = std::make_shared<SecretLookup>(store_, clock_, "/nonexistent/op");
    store_->write("semaphore-token", "sem-token");

    semaphore_.on("GET", "/api/projects", Reply{200, R"([{"id":9,"name":"Drumal quick tasks"}])"});
    semaphore_.on("GET", "/api/project/9/templates",
                  Reply{200, R"([{"id":7,"name":"Pair Wendra device"}])"});
    semaphore_.on("POST", "/api/project/9/tasks",
                  Reply{201, R"({"id":77,"template_id":7,"status":"waiting"})"});
    semaphore_.on("GET", "/api/project/9/tasks/77",
                  Reply{200, R"({"id":77,"template_id":7,"status":"success"})"});
    set_link(wendra_.base() + "/pair#token=boot");
    wendra_.on("POST", "/oauth/token",
               Reply{200, R"({"access_token":"acc","expires_in":2592000})"});
  }
  void TearDown() override {
    app_.enrollment->join_all();
    log::configure({}, spdlog::level::info);
  }
  void set_link(const std::string& link) {
    semaphore_.on("GET", "/api/project/9/tasks/77/output",
                  Reply{200, output_json({"ok: {\"msg\": \"alpha: " + link + "\"}"})});
  }
  std::string enrol(const std::string& node = "alpha") {
    auto text = enrollment_status(app_, node);
    app_.enrollment->join_all();
    return text;
  }
  std::vector<std::chrono::nanoseconds> exchange_sleeps() const {
    std::vector<std::chrono::nanoseconds> out;
    for (auto d : clock_->sleeps())
      if (d != 1500ms) out.push_back(d);
    return out;
  }
  bool woken() { return app_.state->refresh_signal.wait_until(std::chrono::steady_clock::now()); }

  test::FakeService semaphore_{true};
  test::FakeService wendra_{true};
  std::shared_ptr<test::FakeClock> clock_ = std::make_shared<test::FakeClock>();
  std::shared_ptr<test::MemoryStore> store_ = std::make_shared<test::MemoryStore>();
  std::shared_ptr<std::ostringstream> log_;
  AppHandle app_;
};

}  // namespace corvenal::test
