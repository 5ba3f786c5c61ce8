// The enrolment fixture: a fake Semaphore and a fake agent server over
// HTTPS, a fake clock, an in-memory credential store and a captured log.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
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

// What enrollment_status answers while an attempt is under way, including the call that starts it.
inline const std::string kConnecting = "connecting\u2026";

// Builds the reply of a task's output route, one object per line: {"a", "b"} becomes
// [{"output":"a"},{"output":"b"}].
inline std::string output_json(const std::vector<std::string>& lines) {
  json::Writer w;
  w.begin_array();
  for (const auto& l : lines) w.begin_object().key("output").string(l).end_object();
  w.end_array();
  return std::move(w).str();
}

// Semaphore (every version): a template runs one task at a time, later ones
// stay "waiting" until the one before has ended. Each run takes `run` on the
// test's clock and prints the link of the host it was limited to (2.10-2.12
// read the top-level "limit").
struct QueuedTemplate {
  struct Run {
    uint64_t id;
    std::string node;
    std::chrono::steady_clock::time_point created;
  };
  // Guards runs and the counter, which both the request handlers and the test body use.
  std::mutex mu;
  std::chrono::seconds run{15};
  // In order of posting and never shortened, so a run's id is always 1000 plus its index.
  std::vector<Run> runs;
  size_t started_behind_another = 0;  // runs started while one of ours had not ended

  // "waiting", "running" or "success"; mu held.
  std::string status(size_t i, std::chrono::steady_clock::time_point now) const {
    std::chrono::steady_clock::time_point end{};
    // The loop has no bound of its own, so i must be a valid index.
    for (size_t k = 0;; ++k) {
      // A run starts when it was created or when the one before it ended, whichever is later. With
      // 15 s runs and two created at 0, the first covers 0 to 15 and the second 15 to 30; at 20
      // the first is "success" and the second "running".
      const auto start = std::max(runs[k].created, end);
      end = start + run;
      if (k == i) return now < start ? "waiting" : now < end ? "running" : "success";
    }
  }
};

// Tests change single replies after SetUp has prepared an enrolment that succeeds. Attempts run on
// threads of their own, so results are read after join_all.
class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    test::trust_test_cert();
    log_ = std::make_shared<std::ostringstream>();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*log_);
    // Level, logger name, then message, which is the form the tests search for, as in "info
    // corvenal::wendralink: ...".
    sink->set_pattern("%l %n: %v");
    log::configure({sink}, spdlog::level::info);

    Config c = Config::defaults();
    c.semaphore_url = semaphore_.base();
    // Differs on purpose from the quick-task project, whose id 9 appears in the /api/projects
    // reply and in the task routes below.
    c.semaphore_project = 1;
    app_.state = std::make_shared<State>(c);
    app_.enrollment = std::make_shared<Enrollment>();
    app_.store = store_;
    app_.clock = clock_;
    // The path does not exist, so a secret missing from the store fails the lookup instead of
    // reaching a real op program.
    app_.secrets = std::make_shared<SecretLookup>(store_, clock_, "/nonexistent/op");
    store_->write("semaphore-token", "sem-token");

    // "alpha" and "Alpha" differ only in case, which lets a test show that they are separate
    // nodes.
    app_.state->pairings.set_nodes({"alpha", "beta", "Alpha"});

    // Semaphore 2.12: the version in /api/info, templates without task_params.
    semaphore_.on("GET", "/api/info", Reply{200, R"({"version":"2.12.4-1c5e2b4-1724159422"})"});
    semaphore_.on("GET", "/api/projects", Reply{200, R"([{"id":9,"name":"Drumal quick tasks"}])"});
    semaphore_.on("GET", "/api/project/9/templates",
                  Reply{200, R"([{"id":7,"name":"Pair Wendra device"}])"});
    semaphore_.on("POST", "/api/project/9/tasks",
                  Reply{201, R"({"id":77,"template_id":7,"status":"waiting"})"});
    semaphore_.on("GET", "/api/project/9/tasks/77",
                  Reply{200, R"({"id":77,"template_id":7,"status":"success"})"});
    set_link(wendra_.base() + "/pair#token=boot");
    // 2592000 s is 30 days, well past the three-day minimum for a token.
    wendra_.on("POST", "/oauth/token",
               Reply{200, R"({"access_token":"acc","expires_in":2592000})"});
  }
  void TearDown() override {
    // Joined first, so that no attempt is still logging when the capturing sink is taken away.
    app_.enrollment->join_all();
    log::configure({}, spdlog::level::info);
  }
  // The link is wrapped as Ansible prints a message, so the code under test has to pick it out of
  // the line.
  void set_link(const std::string& link) {
    semaphore_.on("GET", "/api/project/9/tasks/77/output",
                  Reply{200, output_json({"ok: {\"msg\": \"alpha: " + link + "\"}"})});
  }
  // The quick-task project answers as QueuedTemplate; every run succeeds.
  void serve_one_task_at_a_time(std::chrono::seconds run) {
    queue_->run = run;
    semaphore_.on("POST", "/api/project/9/tasks", [this](const LoggedRequest& req) {
      auto body = nlohmann::json::parse(req.body);
      std::lock_guard lock(queue_->mu);
      const auto now = clock_->now_mono();
      // Looks for an earlier run that has not ended. The break makes a post count once, however
      // many are still open.
      for (size_t i = 0; i < queue_->runs.size(); ++i)
        if (queue_->status(i, now) != "success") {
          ++queue_->started_behind_another;
          break;
        }
      // Taken before the push, so the first id is 1000, clear of the fixed task 77.
      const uint64_t id = 1000 + queue_->runs.size();
      queue_->runs.push_back({id, body.value("limit", ""), now});
      return Reply{201, fmt::format(R"({{"id":{},"template_id":7,"status":"waiting"}})", id)};
    });
    // The ids are not known in advance, so the status and output routes are answered here by
    // taking the path apart.
    semaphore_.fallback([this](const LoggedRequest& req) {
      const std::string prefix = "/api/project/9/tasks/";
      if (req.path.rfind(prefix, 0) != 0) return Reply{404, "{}"};
      std::string rest = req.path.substr(prefix.size());
      // The suffix is 7 characters long: "1003/output" is cut to "1003", which gives index 3.
      const bool output = rest.size() > 7 && rest.substr(rest.size() - 7) == "/output";
      if (output) rest.resize(rest.size() - 7);
      std::lock_guard lock(queue_->mu);
      // An id below 1000 wraps round to a huge index, which the next check turns into a 404.
      const size_t i = std::stoull(rest) - 1000;
      if (i >= queue_->runs.size()) return Reply{404, "{}"};
      const std::string status = queue_->status(i, clock_->now_mono());
      if (!output)
        return Reply{200, fmt::format(R"({{"id":{},"template_id":7,"status":"{}"}})",
                                      queue_->runs[i].id, status)};
      // Each node gets a token of its own, such as boot-node-03.
      const std::string& node = queue_->runs[i].node;
      return Reply{200, output_json({"ok: {\"msg\": \"" + node + ": " + wendra_.base() +
                                     "/pair#token=boot-" + node + "\"}"})};
    });
  }
  // Returns the answer given when the attempt began, not its outcome: a failing attempt also
  // yields kConnecting, and its error is found in the entry.
  std::string enrol(const std::string& node = "alpha") {
    auto text = enrollment_status(app_, node);
    app_.enrollment->join_all();
    return text;
  }
  // Drops the 1500 ms sleeps, so an exchange pause of exactly that length would go unnoticed here.
  std::vector<std::chrono::nanoseconds> exchange_sleeps() const {
    std::vector<std::chrono::nanoseconds> out;
    for (auto d : clock_->sleeps())
      if (d != 1500ms) out.push_back(d);
    return out;
  }
  // The deadline is the present moment, so this tests the signal without waiting for it.
  bool woken() { return app_.state->refresh_signal.wait_until(std::chrono::steady_clock::now()); }

  test::FakeService semaphore_{true};
  test::FakeService wendra_{true};
  std::shared_ptr<test::FakeClock> clock_ = std::make_shared<test::FakeClock>();
  std::shared_ptr<test::MemoryStore> store_ = std::make_shared<test::MemoryStore>();
  std::shared_ptr<std::ostringstream> log_;
  std::shared_ptr<QueuedTemplate> queue_ = std::make_shared<QueuedTemplate>();
  // Declared last and so destroyed first, while the fakes it was set up with still exist.
  AppHandle app_;
};

}  // namespace corvenal::test
