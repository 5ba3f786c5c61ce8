/*
 * Exercises the enrolment of a node with Wendra, from the pairing task on Semaphore to the stored
 * token, against the fakes of the Link fixture. Most tests script the servers' replies, call
 * enrol, which starts an attempt and joins its thread, and then inspect the enrolment entry, the
 * token store, the request logs and the captured log. Success leaves no entry behind, while a
 * failure leaves one with its error text. Tests about concurrency call enrollment_status directly
 * and hold the update gate or the pairing turn, so that an attempt stays in progress while they
 * look at it.
 */
#include <gtest/gtest.h>

#include "agentlink/wendra_fixture.hpp"
#include "support/child_process.hpp"

using namespace corvenal;
using namespace std::chrono_literals;
using corvenal::test::kConnecting;
using corvenal::test::Link;
using corvenal::test::Reply;

TEST_F(Link, EnrolsStoresAndWakesThePoller) {
  EXPECT_EQ(enrol(), kConnecting);
  // No entry and a stored token together mean success; a missing entry alone could also mean that
  // nothing was started.
  EXPECT_FALSE(app_.enrollment->entry("alpha"));
  auto stored = read_token(*store_, "alpha");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->base, wendra_.base());
  EXPECT_EQ(stored->token, "acc");
  EXPECT_EQ(store_->entries().at("wendra-alpha"), wendra::token_json(*stored));
  EXPECT_NE(log_->str().find("info corvenal::wendralink: Wendra on alpha: enrolled"),
            std::string::npos);
  // Neither the link, the bootstrap token nor the access token is logged.
  EXPECT_EQ(log_->str().find("boot"), std::string::npos);
  EXPECT_EQ(log_->str().find("acc"), std::string::npos);
  EXPECT_TRUE(woken());
  auto start = semaphore_.requests_to("/api/project/9/tasks");
  ASSERT_EQ(start.size(), 1u);
  // The task must be limited to this one node, or the template would run on other hosts as well.
  EXPECT_NE(start[0].body.find(R"("limit":["alpha"])"), std::string::npos);
}

// A 200 reply that cannot be decoded is retried. Five requests leave four pauses, each 5 s longer
// than the last, with none after the final attempt.
TEST_F(Link, ExchangeRetrySchedule) {
  wendra_.on("POST", "/oauth/token", Reply{200, "not json"});
  enrol();
  EXPECT_EQ(wendra_.count("/oauth/token"), 5u);
  EXPECT_EQ(exchange_sleeps(), (std::vector<std::chrono::nanoseconds>{5s, 10s, 15s, 20s}));
  auto entry = app_.enrollment->entry("alpha");
  ASSERT_TRUE(entry && entry->error);
  EXPECT_EQ(*entry->error, "error decoding response body");
  EXPECT_EQ(entry->at, clock_->now_mono());
  EXPECT_NE(log_->str().find("warning corvenal::wendralink: Wendra on alpha: enrollment failed: "
                             "error decoding response body"),
            std::string::npos);
  // A failure wakes the poller just as a success does.
  EXPECT_TRUE(woken());
}

// The path is /pairing where the fixture's good link has /pair. The attempt goes through the same
// four pauses, but no request reaches Wendra, as there is no usable link to exchange.
TEST_F(Link, BadLinkIsRetriedToo) {
  set_link("https://alpha.test/pairing#t");
  enrol();
  EXPECT_EQ(app_.enrollment->entry("alpha")->error, "unexpected pairing link format");
  EXPECT_EQ(exchange_sleeps(), (std::vector<std::chrono::nanoseconds>{5s, 10s, 15s, 20s}));
  EXPECT_EQ(wendra_.requests().size(), 0u);
}

// Unlike an unreadable reply, a 403 is final: one request and no pause.
TEST_F(Link, RefusalEndsAtOnce) {
  wendra_.on("POST", "/oauth/token", Reply{403, "{}"});
  enrol();
  EXPECT_EQ(app_.enrollment->entry("alpha")->error, "Wendra refused the pairing link (HTTP 403)");
  EXPECT_EQ(wendra_.count("/oauth/token"), 1u);
  EXPECT_TRUE(exchange_sleeps().empty());
}

TEST_F(Link, TokenTooShortLivedCountsAsFailure) {
  // 259200 s is 3 * 86400, exactly three days, so the test pins the boundary itself as too short.
  wendra_.on("POST", "/oauth/token", Reply{200, R"({"access_token":"acc","expires_in":259200})"});
  enrol();
  EXPECT_EQ(app_.enrollment->entry("alpha")->error, "Wendra's token expires within three days");
  EXPECT_FALSE(read_token(*store_, "alpha"));
  // The back-off holds: the next poll does not start another quick task.
  EXPECT_EQ(enrollment_status(app_, "alpha"), "Wendra's token expires within three days");
  EXPECT_EQ(app_.enrollment->tasks_started(), 1u);
}

// Covers two failures that come before the exchange: a quick task that ends in error, and a
// Semaphore token that cannot be found.
TEST_F(Link, FailedQuickTaskOrMissingSecretSendsNoExchange) {
  semaphore_.on("GET", "/api/project/9/tasks/77",
                Reply{200, R"({"id":77,"template_id":7,"status":"error"})"});
  enrol();
  // The entry keeps the task's output word for word, link included; only the log has it replaced
  // by <link>.
  EXPECT_EQ(app_.enrollment->entry("alpha")->error,
            "Task #77 error: ok: {\"msg\": \"alpha: " + wendra_.base() + "/pair#token=boot\"}");
  EXPECT_EQ(wendra_.requests().size(), 0u);
  // The log names the failure but not the link it printed.
  EXPECT_NE(log_->str().find("enrollment failed: Task #77 error: ok: {\"msg\": \"alpha: <link>\"}"),
            std::string::npos)
      << log_->str();
  EXPECT_EQ(log_->str().find("boot"), std::string::npos);

  // Without the stored token the lookup turns to the op program, whose path in the fixture does
  // not exist.
  store_->remove("semaphore-token");
  semaphore_.clear_log();
  // A second node is used because alpha has just failed and is in its back-off, where a call only
  // repeats the old error.
  enrol("beta");
  auto entry = app_.enrollment->entry("beta");
  ASSERT_TRUE(entry && entry->error);
  EXPECT_EQ(*entry->error, "couldn't run the 1Password CLI (op): No such file or directory");
  EXPECT_EQ(semaphore_.requests().size(), 0u);
  EXPECT_NE(log_->str().find("warning corvenal::wendralink: Wendra on beta: enrollment failed: " +
                             *entry->error),
            std::string::npos);
}

TEST_F(Link, TemplateThatCannotLimitItsHostsStartsNothingAndBacksOff) {
  // Semaphore 2.13+: without the limit prompt the task would run on every host.
  semaphore_.on("GET", "/api/project/9/templates",
                Reply{200, R"([{"id":7,"name":"Pair Wendra device","task_params":{"limit":[]}}])"});
  const std::string text =
      "The \"Pair Wendra device\" template does not let a task limit its hosts; allow overriding "
      "the limit in its Ansible options";
  enrol();
  auto entry = app_.enrollment->entry("alpha");
  ASSERT_TRUE(entry && entry->error);
  EXPECT_EQ(*entry->error, text);
  // The template is examined before any task is posted, so a missing limit prompt is found while
  // nothing has run yet.
  EXPECT_EQ(semaphore_.count("/api/project/9/tasks"), 0u);
  EXPECT_EQ(wendra_.requests().size(), 0u);
  // Like any failure: the next poll inside the back-off starts nothing.
  EXPECT_EQ(enrollment_status(app_, "alpha"), text);
  // This counts the program's own enrolment attempts, not Semaphore tasks: it is 1 although
  // nothing was posted.
  EXPECT_EQ(app_.enrollment->tasks_started(), 1u);
}

// "all" is missing from the node list too, yet the error differs from the one for unlisted names,
// so the name itself is refused first.
TEST_F(Link, EveryHostGroupIsNoNodeName) {
  enrol("all");
  auto entry = app_.enrollment->entry("all");
  ASSERT_TRUE(entry && entry->error);
  EXPECT_EQ(*entry->error, "Not a node name: all");
  EXPECT_EQ(semaphore_.requests().size(), 0u);
}

TEST_F(Link, OneTaskPerNodeWhileRunning) {
  {
    WriteGuard updater(app_.state->update_gate);  // holds every attempt at its start
    EXPECT_EQ(enrollment_status(app_, "alpha"), kConnecting);
    // However long an attempt takes, it still counts as running, and asking again does not start
    // another.
    clock_->advance(10000s);
    EXPECT_EQ(enrollment_status(app_, "alpha"), kConnecting);
    EXPECT_EQ(enrollment_status(app_, "Alpha"), kConnecting);  // its own entry
    // Three calls for "alpha" and one for "Alpha" make two attempts, since names differ by case.
    EXPECT_EQ(app_.enrollment->tasks_started(), 2u);
    EXPECT_EQ(semaphore_.requests().size(), 0u);
  }
  app_.enrollment->join_all();
  EXPECT_FALSE(app_.enrollment->entry("alpha"));
  EXPECT_EQ(semaphore_.requests_to("/api/project/9/tasks").size(), 2u);
}

// The gate keeps the attempt from finishing before the test has let go of its Enrollment.
TEST_F(Link, TaskMayOutliveEveryOtherHandle) {
  std::weak_ptr<Enrollment> watch = app_.enrollment;
  {
    WriteGuard updater(app_.state->update_gate);
    EXPECT_EQ(enrollment_status(app_, "alpha"), kConnecting);
    // TearDown will join only this new, empty object, so the test has to wait for the old one
    // itself.
    app_.enrollment = std::make_shared<Enrollment>();  // drop the test's reference
  }
  // The task, now the only owner, ends, drops the state it held and wakes
  // the poller; the program is not taken down by a thread ending itself.
  ASSERT_TRUE(app_.state->refresh_signal.wait_until(std::chrono::steady_clock::now() + 30s));
  // The wake can come before the thread has dropped its last reference, hence up to 3000 polls of
  // 10 ms, 30 s of real time.
  for (int i = 0; i < 3000 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(read_token(*store_, "alpha"));
}

// "gamma" could well be a node, but the fixture's list holds only alpha, beta and Alpha.
TEST_F(Link, OnlyNodesOfBeszelsLastListAreEnrolled) {
  // "localhost" is the Semaphore machine to Ansible, "webservers" a group.
  for (const char* other : {"localhost", "webservers", "gamma"}) {
    enrol(other);
    auto entry = app_.enrollment->entry(other);
    ASSERT_TRUE(entry && entry->error) << other;
    EXPECT_EQ(*entry->error, "Not a Beszel node: " + std::string(other));
  }
  EXPECT_EQ(semaphore_.requests().size(), 0u);
}

TEST_F(Link, EnrolmentsStartOnePairingTaskAtATime) {
  // Twenty nodes enrol at once; Semaphore runs one task of the template at
  // a time, 15 s each, so the last one waits almost five minutes in its queue.
  serve_one_task_at_a_time(15s);
  std::vector<std::string> nodes;
  for (int i = 1; i <= 20; ++i) nodes.push_back(fmt::format("node-{:02}", i));
  // Without this the new names would be refused as not being Beszel nodes.
  app_.state->pairings.set_nodes(nodes);
  for (const auto& node : nodes) EXPECT_EQ(enrollment_status(app_, node), kConnecting);
  app_.enrollment->join_all();
  for (const auto& node : nodes) {
    auto entry = app_.enrollment->entry(node);
    EXPECT_FALSE(entry) << node << ": " << (entry && entry->error ? *entry->error : "");
    EXPECT_TRUE(read_token(*store_, node)) << node;
  }
  std::lock_guard lock(queue_->mu);
  // Exactly one run for each node, so no attempt posted a second task while it waited.
  EXPECT_EQ(queue_->runs.size(), 20u);
  // Zero means that each task was posted only after the one before it had ended, so the queueing
  // happens in the program and not in Semaphore.
  EXPECT_EQ(queue_->started_behind_another, 0u);
}

TEST_F(Link, NoSecondTaskForANodeWhileSemaphoreStillHoldsTheOneGivenUpOn) {
  semaphore_.on("GET", "/api/project/9/tasks/77",
                Reply{200, R"({"id":77,"template_id":7,"status":"waiting"})"});
  enrol();
  EXPECT_EQ(app_.enrollment->entry("alpha")->error, "Task #77 is still waiting after 1800s");
  // After the back-off the task is still queued: no second one starts.
  clock_->advance(kEnrollmentBackoff + 1s);
  // The back-off alone would allow a new attempt here; it is the unfinished task 77 that prevents
  // a second post.
  enrol();
  EXPECT_EQ(app_.enrollment->entry("alpha")->error,
            "Task #77 for alpha is still waiting: try again when it has ended");
  EXPECT_EQ(semaphore_.requests_to("/api/project/9/tasks").size(), 1u);
  // Once Semaphore has ended it, the next attempt starts a task of its own.
  semaphore_.on("GET", "/api/project/9/tasks/77",
                Reply{200, R"({"id":77,"template_id":7,"status":"success"})"});
  clock_->advance(kEnrollmentBackoff + 1s);
  EXPECT_EQ(enrol(), kConnecting);
  EXPECT_FALSE(app_.enrollment->entry("alpha"));
  EXPECT_EQ(semaphore_.requests_to("/api/project/9/tasks").size(), 2u);
}

TEST_F(Link, EnrolmentWaitsWhileAPairingHoldsTheTurn) {
  Pairings::Turn user = app_.state->pairings.take_turn(Pairings::Who::User);
  EXPECT_EQ(enrollment_status(app_, "alpha"), kConnecting);
  // Waits until the attempt is really queued for the turn; otherwise the check for no requests
  // could pass merely because its thread had not got that far.
  ASSERT_TRUE(test::wait_until([&] { return app_.state->pairings.waiting() == 1; }, 10s));
  EXPECT_EQ(semaphore_.requests().size(), 0u);
  // Must come before join_all, which would otherwise wait for an attempt that is itself waiting
  // for this turn.
  user.release();
  app_.enrollment->join_all();
  EXPECT_EQ(semaphore_.requests_to("/api/project/9/tasks").size(), 1u);
  EXPECT_TRUE(read_token(*store_, "alpha"));
}
