// The fetch step against fake services: credential retry per service, the
// Forgejo schedule and the texts each failure becomes.
#include <gtest/gtest.h>

#include "poller/poller_lab.hpp"
#include "support/refusing_proxy.hpp"

using namespace corvenal;
using namespace corvenal::test;
using namespace std::chrono_literals;

namespace {

// Runs the poller's fetch functions against fake HTTP services, a fake secret store, a fake
// 1Password and a clock that moves only when told. Each test scripts the services' replies, calls
// one fetch function or all three through fetch_services, and then reads the result together with
// the traces left behind: requests received, secrets still stored, 1Password references read. The
// Forgejo tests also carry one ForgejoSchedule from call to call, so the order of fetches and
// clock steps decides whether a call sends a request or returns the cached result.
const char* kAuth = R"({"token":"hub-token","record":{}})";
const char* kSystems = R"({"items":[{"id":"s1","name":"alpha","status":"up"}]})";
// The record's system "s1" is the id of the one system in kSystems, so the two replies belong
// together.
const char* kStats = R"({"items":[{"system":"s1","created":"2025-03-07 09:00:00Z","stats":{}}]})";
const char* kRunner = R"([{"id":3,"name":"r1","status":"online","labels":["linux"]}])";

// A clock over the lab's fake one that throws from now_mono once armed,
// the way any injected part may fail inside the fetch step.
class ThrowingClock final : public Clock {
 public:
  explicit ThrowingClock(std::shared_ptr<FakeClock> inner) : inner_(std::move(inner)) {}
  UtcTime now_utc() override { return inner_->now_utc(); }
  std::chrono::steady_clock::time_point now_mono() override {
    // An empty throw_ lets the call through to the inner clock. Only now_mono can throw; now_utc
    // and sleep_for are forwarded in either state.
    if (throw_) throw_();
    return inner_->now_mono();
  }
  void sleep_for(std::chrono::nanoseconds d) override { inner_->sleep_for(d); }
  std::function<void()> throw_;

 private:
  std::shared_ptr<FakeClock> inner_;
};

// Gives each test its own lab, clients and schedule. The routes scripted in the tests use project
// 1 and the organisation "lab", which have to agree with the clients and the configuration made
// here.
struct FetchFixture : ::testing::Test {
  // Short enough for the time-out case (its reply comes a minute late),
  // long enough for every answered request on a loaded machine.
  Lab lab{5000};
  // Must stay below lab: members are initialised in the order of their declaration, and this one
  // is made from the lab.
  Config config = lab.config();
  ServiceClients clients;
  ForgejoSchedule schedule;

  void SetUp() override {
    auto client = http_client().value();
    clients.beszel = std::make_shared<BeszelClient>(client, config.beszel_url, lab.clock);
    clients.semaphore = std::make_shared<SemaphoreClient>(client, config.semaphore_url, 1);
    clients.forgejo = std::make_shared<ForgejoClient>(http_client().value(), config.forgejo_url);
    // A due time equal to the present counts as due, so the first forgejo() call of a test fetches
    // without a clock step.
    schedule.next_due = lab.clock->now_mono();
    lab.make_app(config);
  }
  // Reads from the app that make_app builds at the end of SetUp, so it can't be used earlier.
  SecretLookup& secrets() { return *lab.app.secrets; }
  // Passes the fixture's one schedule each time. Calls within a test therefore continue the same
  // timetable, and the cached result of one call can be the answer of the next.
  RunnersResult forgejo(bool refresh = false) {
    return fetch_forgejo(config, secrets(), *clients.forgejo, *lab.clock, schedule, refresh);
  }
  size_t forgejo_requests() { return lab.forgejo.count("/api/v1/orgs/lab/actions/runners"); }
};

}  // namespace

// The first login uses the stored secrets. Its refusal deletes both and sends the lookup to
// 1Password, and the second refusal deletes the values that came from there. The error text names
// 1Password because the last values tried were its own.
TEST_F(FetchFixture, BeszelRejectedTwiceForgetsBothSecretsEachTime) {
  lab.store_secrets();
  lab.op_value("beszel-identity", "op-id");
  lab.op_value("beszel-password", "op-pw");
  // HTTP 400 is the answer to every login here, so the fresh values fail just as the stored ones
  // did.
  lab.beszel.on("POST", "/api/collections/users/auth-with-password", Reply{400, "{}"});
  auto r = fetch_beszel(config, secrets(), *clients.beszel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Beszel rejected the login from 1Password");
  // The second attempt read both from 1Password; both were deleted again.
  EXPECT_EQ(lab.op_log(),
            (std::vector<std::string>{"op://test/beszel-identity", "op://test/beszel-password"}));
  auto entries = lab.store->entries();
  EXPECT_FALSE(entries.count("beszel-identity"));
  EXPECT_FALSE(entries.count("beszel-password"));
  // Without a login there is nothing to read statistics with, so that route is never asked.
  EXPECT_EQ(lab.beszel.count("/api/collections/system_stats/records"), 0u);
  auto logins = lab.beszel.requests_to("/api/collections/users/auth-with-password");
  // Only the first and the last login are looked at: the first must carry the stored identity, the
  // last the one from 1Password.
  ASSERT_GE(logins.size(), 2u);
  EXPECT_NE(logins.front().body.find("admin@lab"), std::string::npos);
  EXPECT_NE(logins.back().body.find("op-id"), std::string::npos);
}

// Answers to a right password that no other password would change: the
// secrets stay and 1Password is not asked.
TEST_F(FetchFixture, BeszelLoginRefusalsThatKeepTheSecrets) {
  struct Case {
    const char* name;
    Reply login;
    const char* text;
  };
  const std::vector<Case> cases = {
      // PocketBase 0.23+ with MFA on answers the right password with 401 and an MFA id.
      {"second factor",
       {401, R"({"mfaId":"k3v9x2b7q1m4n8p"})"},
       "Beszel asks for a second sign-in factor; Corvenal signs in with a password only: use a "
       "hub user without MFA"},
      // PocketBase 0.23+ (Beszel 0.9+) with password sign-in switched off for users.
      {"password sign-in off",
       {403,
        R"({"data":{},"message":"The collection is not configured to allow password authentication.","status":403})"},
       "Beszel's password sign-in is switched off on the hub; Corvenal needs a hub user who signs "
       "in with a password"},
  };
  // 1Password has both values ready, so an empty op_log below means that it was not asked, not
  // that it had nothing to give.
  lab.op_value("beszel-identity", "op-id");
  lab.op_value("beszel-password", "op-pw");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lab.store_secrets();
    // Without clearing, the second case would also count the first case's login and find 2 where
    // exactly 1 is expected.
    lab.beszel.clear_log();
    lab.beszel.on("POST", "/api/collections/users/auth-with-password", c.login);
    auto r = fetch_beszel(config, secrets(), *clients.beszel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_TRUE(lab.op_log().empty());
    auto entries = lab.store->entries();
    EXPECT_EQ(entries.count("beszel-identity"), 1u);
    EXPECT_EQ(entries.count("beszel-password"), 1u);
    // A single login shows that these refusals don't start the credential retry.
    EXPECT_EQ(lab.beszel.count("/api/collections/users/auth-with-password"), 1u);
  }
}

TEST_F(FetchFixture, SemaphoreAnswersOfOlderAndForeignProjects) {
  lab.store_secrets();
  lab.semaphore.on("GET", "/api/project/1/tasks/last", Reply{200, "[]"});
  // Semaphore before 2.10.12 writes schedules without name and active.
  lab.semaphore.on(
      "GET", "/api/project/1/schedules",
      Reply{200, R"([{"id":2,"cron_format":"0 3 * * *","project_id":1,"template_id":3}])"});
  auto r = fetch_semaphore(config, secrets(), *clients.semaphore);
  ASSERT_TRUE(r) << r.error();
  // The result is a pair: first holds the task runs, second the schedules.
  ASSERT_EQ(r->second.size(), 1u);
  EXPECT_EQ(r->second[0].name, "");
  // A schedule without the field counts as active, and a missing name becomes an empty string
  // instead of an error.
  EXPECT_TRUE(r->second[0].active);

  // A project the token's user is not a member of answers 404.
  lab.semaphore.on("GET", "/api/project/1/tasks/last",
                   Reply{404, R"({"error":"Project not found"})"});
  r = fetch_semaphore(config, secrets(), *clients.semaphore);
  // On the tasks route this 404 fails the whole fetch but leaves the token in the store, since the
  // token itself was not refused.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Semaphore project 1 not found for this token");
  EXPECT_EQ(lab.store->entries().count("semaphore-token"), 1u);
}

TEST_F(FetchFixture, BeszelStatisticsTimeoutKeepsTheSystems) {
  LogCapture logs;
  lab.store_secrets();
  lab.beszel.on("POST", "/api/collections/users/auth-with-password", Reply{200, kAuth});
  lab.beszel.on("GET", "/api/collections/systems/records", Reply{200, kSystems});
  Reply slow{200, kStats};
  // The delay is far beyond the lab's limit of 5000, so the client gives up long before this reply
  // would come.
  slow.delay = 60s;
  lab.beszel.on("GET", "/api/collections/system_stats/records", slow);
  auto r = fetch_beszel(config, secrets(), *clients.beszel);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->first.size(), 1u);
  // The fetch still succeeds with the one system and an empty history. The time-out is no error of
  // the result, so the warning in the log is its only trace.
  EXPECT_TRUE(r->second.empty());
  EXPECT_EQ(logs.count("warning corvenal::poller: Beszel history: timed out"), 1u) << logs.text();
  EXPECT_EQ(lab.store->entries().count("beszel-identity"), 1u);
}

TEST_F(FetchFixture, BeszelLookupFailureIsTheTextAndForgetsNothing) {
  // The identity is found in the store, but the password lookup goes on to 1Password, which has no
  // such item. The lookup's own text then becomes the error of the fetch.
  lab.store->write("beszel-identity", "admin@lab");  // the password is nowhere
  auto r = fetch_beszel(config, secrets(), *clients.beszel);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no item beszel-password"), std::string::npos) << r.error();
  EXPECT_EQ(lab.store->entries().count("beszel-identity"), 1u);
  // Both secrets are needed before the login, so a failed lookup means that no request is sent at
  // all.
  EXPECT_EQ(lab.beszel.requests().size(), 0u);
}

// A server without the GET schedules route lists no schedules; the task
// runs stay.
TEST_F(FetchFixture, SemaphoreWithoutTheSchedulesRouteKeepsTheTasks) {
  lab.store_secrets();
  lab.semaphore.on("GET", "/api/project/1/tasks/last",
                   Reply{200, R"([{"id":1,"template_id":2,"status":"success"}])"});
  const std::vector<Reply> answers = {
      // Semaphore 2.10.0-2.10.8: the route takes POST only, so the router answers 405.
      {405, "", "text/plain"},
      // A server that does not know the route at all.
      {404, "404 page not found\n", "text/plain"},
  };
  // Each answer replaces the previous one on the schedules route while the tasks route keeps its
  // reply. A 404 here means an empty list, unlike a 404 on the tasks route, which is a failure.
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.status);
    lab.semaphore.on("GET", "/api/project/1/schedules", answer);
    auto r = fetch_semaphore(config, secrets(), *clients.semaphore);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->first.size(), 1u);
    EXPECT_TRUE(r->second.empty());
  }
  EXPECT_EQ(lab.store->entries().count("semaphore-token"), 1u);
  // Neither status may pass for a refused token, which would have led to a 1Password lookup.
  EXPECT_TRUE(lab.op_log().empty());
}

// The task runs were read well, yet an HTTP 500 for the schedules makes the whole result a
// failure. It is not a refusal of the token, so the token stays and the single tasks request shows
// that no second attempt was made.
TEST_F(FetchFixture, SemaphoreSchedulesFailureStandsForBoth) {
  lab.store_secrets();
  lab.semaphore.on("GET", "/api/project/1/tasks/last", Reply{200, "[]"});
  lab.semaphore.on("GET", "/api/project/1/schedules", Reply{500, "oops"});
  auto r = fetch_semaphore(config, secrets(), *clients.semaphore);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unexpected HTTP 500");
  EXPECT_EQ(lab.store->entries().count("semaphore-token"), 1u);
  EXPECT_EQ(lab.semaphore.count("/api/project/1/tasks/last"), 1u);
}

TEST_F(FetchFixture, SemaphoreRefusedTwice) {
  lab.store_secrets();
  lab.op_value("semaphore-token", "op-token");
  // 403 counts as a refusal of the token here. The stored sem-token is tried first, then op-token
  // from 1Password, and after the second refusal the store holds no token.
  lab.semaphore.on("GET", "/api/project/1/tasks/last", Reply{403, ""});
  auto r = fetch_semaphore(config, secrets(), *clients.semaphore);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Semaphore rejected the token from 1Password");
  EXPECT_EQ(lab.op_log(), std::vector<std::string>{"op://test/semaphore-token"});
  EXPECT_FALSE(lab.store->entries().count("semaphore-token"));
  auto reqs = lab.semaphore.requests_to("/api/project/1/tasks/last");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sem-token");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer op-token");
}

TEST_F(FetchFixture, SemaphoreSchedulesRejectedBySignInTakeTheCredentialRetry) {
  lab.store_secrets();
  lab.op_value("semaphore-token", "good");
  lab.semaphore.on("GET", "/api/project/1/tasks/last", Reply{200, "[]"});
  // The tasks route accepts either token, so the refusal first shows at the schedules. The handler
  // judges by the header, which lets only the token read from 1Password through.
  lab.semaphore.on("GET", "/api/project/1/schedules", [](const LoggedRequest& r) {
    return r.header("authorization") == "Bearer good" ? Reply{200, "[]"} : Reply{401, ""};
  });
  auto r = fetch_semaphore(config, secrets(), *clients.semaphore);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(lab.op_log(), std::vector<std::string>{"op://test/semaphore-token"});
  // The token read from 1Password is written to the store, so it replaces the refused one for
  // later lookups.
  EXPECT_EQ(lab.store->entries().at("semaphore-token"), "good");
  auto reqs = lab.semaphore.requests_to("/api/project/1/schedules");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sem-token");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer good");
}

// One cycle reads each Beszel secret once: the statistics use the secrets
// the systems were read with, even when the store lost one meanwhile.
TEST_F(FetchFixture, BeszelSecretsAreReadOncePerCycle) {
  lab.store_secrets();
  lab.beszel.on("POST", "/api/collections/users/auth-with-password", Reply{200, kAuth});
  auto store = lab.store;
  // The password disappears between the login and the statistics request. A second lookup would
  // miss the store and show up in op_log; the read counts of 1 below also rule it out.
  lab.beszel.on("GET", "/api/collections/systems/records", [store](const LoggedRequest&) {
    store->remove("beszel-password");
    return Reply{200, kSystems};
  });
  lab.beszel.on("GET", "/api/collections/system_stats/records", Reply{200, kStats});
  auto r = fetch_beszel(config, secrets(), *clients.beszel);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->first.size(), 1u);
  EXPECT_EQ(r->second.size(), 1u);
  EXPECT_EQ(lab.store->reads("beszel-identity"), 1);
  EXPECT_EQ(lab.store->reads("beszel-password"), 1);
  EXPECT_TRUE(lab.op_log().empty());
}

// Here the first request of the fetch is the one refused, so the retry begins before any schedules
// were read. The result then comes wholly from the attempt with "good".
TEST_F(FetchFixture, SemaphoreSecondAttemptSucceeds) {
  lab.store_secrets();
  lab.op_value("semaphore-token", "good");
  lab.semaphore.on("GET", "/api/project/1/tasks/last", [](const LoggedRequest& r) {
    return r.header("authorization") == "Bearer good"
               ? Reply{200, R"([{"id":1,"template_id":2,"status":"success"}])"}
               : Reply{401, ""};
  });
  lab.semaphore.on("GET", "/api/project/1/schedules", Reply{200, "[]"});
  auto r = fetch_semaphore(config, secrets(), *clients.semaphore);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->first.size(), 1u);
  EXPECT_EQ(lab.store->entries().at("semaphore-token"), "good");
}

TEST_F(FetchFixture, ForgejoReferenceMustBeOp) {
  config.forgejo_token_ref = "OP://Forge/token/credential";
  lab.store_secrets();
  auto r = forgejo();
  EXPECT_EQ(r, RunnersResult::failed(
                   "Set forgejo_token_ref to a 1Password op:// reference, not a token"));
  EXPECT_TRUE(schedule.last_failed);
  // A wrong reference takes the long wait of 300 s and sets last_failed, like a refusal by the
  // server.
  EXPECT_EQ(schedule.next_due, lab.clock->now_mono() + 300s);
  EXPECT_EQ(forgejo_requests(), 0u);
  EXPECT_TRUE(lab.op_log().empty());

  config.forgejo_token_ref = "op:/";
  // Makes the schedule due again. Otherwise the call would fall into the 300 s wait and return the
  // cached failure, which has the same kind and would hide whether "op:/" was examined.
  schedule.next_due = lab.clock->now_mono();
  EXPECT_EQ(forgejo().kind, RunnersResult::Kind::Failed);
}

TEST_F(FetchFixture, ForgejoNotConfigured) {
  // An empty reference is a state of its own and not a failure: last_failed stays false and the
  // next look comes after 60 s, not 300 s.
  config.forgejo_token_ref = "";
  EXPECT_EQ(forgejo(), RunnersResult::not_configured());
  EXPECT_FALSE(schedule.last_failed);
  EXPECT_EQ(schedule.next_due, lab.clock->now_mono() + 60s);
  EXPECT_EQ(forgejo_requests(), 0u);
}

TEST_F(FetchFixture, ForgejoLookupFailureRetriesAfterAMinuteOrOnRefresh) {
  auto r = forgejo();
  ASSERT_EQ(r.kind, RunnersResult::Kind::Failed);
  EXPECT_NE(r.error.find("no item forgejo-token"), std::string::npos);
  // A failed lookup returns Failed but leaves last_failed false. That flag makes the schedule
  // ignore a refresh, and here a refresh has to work, for instance once the item exists.
  EXPECT_FALSE(schedule.last_failed);
  EXPECT_EQ(schedule.next_due, lab.clock->now_mono() + 60s);
  EXPECT_EQ(lab.op_log().size(), 1u);
  lab.clock->advance(10s);
  const auto due = schedule.next_due;
  forgejo(false);  // not due: cached, nothing touched
  EXPECT_EQ(schedule.next_due, due);
  forgejo(true);  // a refresh brings it forward
  // The refresh runs 10 s after the first call, so the due time moves from 60 s to 70 s on the
  // test's time line.
  EXPECT_EQ(schedule.next_due, lab.clock->now_mono() + 60s);
}

TEST_F(FetchFixture, ForgejoScheduleAfterSuccessAndFailure) {
  lab.store_secrets();
  lab.forgejo.on("GET", "/api/v1/orgs/lab/actions/runners",
                 std::vector<Reply>{{200, kRunner}, {200, kRunner}, {500, ""}});
  auto r = forgejo();  // first cycle: always due
  ASSERT_EQ(r.kind, RunnersResult::Kind::Listed) << r.error;
  EXPECT_EQ(r.runners.size(), 1u);
  EXPECT_EQ(forgejo_requests(), 1u);
  lab.clock->advance(30s);
  EXPECT_EQ(forgejo(false), r);  // cached within 60 s
  EXPECT_EQ(forgejo_requests(), 1u);
  // This fetch at 30 s also sets a new due time, 30 + 60 = 90 s, in place of the earlier 60 s.
  forgejo(true);  // refresh after a success fetches again
  EXPECT_EQ(forgejo_requests(), 2u);
  // The clock now stands at exactly 90 s, and a due time that has just been reached counts as due.
  // The third reply, the 500, sets the next one to 90 + 300 = 390 s.
  lab.clock->advance(60s);
  auto failed = forgejo(false);
  EXPECT_EQ(failed, RunnersResult::failed("unexpected HTTP 500"));
  EXPECT_TRUE(schedule.last_failed);
  // At 389 s one second of the back-off is left. Even a refresh returns the cached failure,
  // because last_failed is set.
  lab.clock->advance(299s);
  EXPECT_EQ(forgejo(true), failed);  // refresh ignored during the back-off
  EXPECT_EQ(forgejo_requests(), 3u);
  // At 390 s the wait is over and a plain call fetches without a refresh.
  lab.clock->advance(1s);
  forgejo(false);
  EXPECT_EQ(forgejo_requests(), 4u);
}

TEST_F(FetchFixture, ForgejoNextDueCountsFromTheClockAfterTheFetch) {
  lab.store_secrets();
  auto clock = lab.clock;
  // The request itself takes 40 s on the injected clock.
  lab.forgejo.on("GET", "/api/v1/orgs/lab/actions/runners", [clock](const LoggedRequest&) {
    // The handler moves the clock while the request is under way, so the times before and after
    // the fetch differ by 40 s.
    clock->advance(40s);
    return Reply{200, kRunner};
  });
  const auto before = lab.clock->now_mono();
  forgejo();
  // The minute is added to the time after the reply: 40 + 60 = 100 s after the start. Counting
  // from the start would give 60 s.
  EXPECT_EQ(schedule.next_due, before + 40s + 60s);
  lab.forgejo.on("GET", "/api/v1/orgs/lab/actions/runners", [clock](const LoggedRequest&) {
    clock->advance(40s);
    return Reply{500, ""};
  });
  // The clock stands at 40 s after the first fetch, so this step reaches the due time of 100 s
  // exactly and the next call fetches.
  lab.clock->advance(60s);
  const auto second = lab.clock->now_mono();
  forgejo();
  EXPECT_TRUE(schedule.last_failed);
  // The failure wait is counted the same way: from 100 s, 40 s of request and 300 s of back-off
  // give 440 s.
  EXPECT_EQ(schedule.next_due, second + 40s + 300s);
}

TEST_F(FetchFixture, ForgejoRateLimitWaitsForRetryAfter) {
  lab.store_secrets();
  lab.forgejo.on("GET", "/api/v1/orgs/lab/actions/runners",
                 Reply{429, "", "text/plain", {{"Retry-After", "900"}}});
  auto r = forgejo();
  EXPECT_EQ(r, RunnersResult::failed("Forgejo rate limit reached; waiting before retrying"));
  // The server's 900 s replace the usual 300 s after a failure.
  EXPECT_EQ(schedule.next_due, lab.clock->now_mono() + 900s);
  lab.clock->advance(899s);
  // At 899 s a refresh can't shorten the wait the server asked for; the request count stays at 1.
  forgejo(true);
  EXPECT_EQ(forgejo_requests(), 1u);
  lab.clock->advance(1s);
  forgejo(false);
  EXPECT_EQ(forgejo_requests(), 2u);
}

TEST_F(FetchFixture, ForgejoHugeRetryAfterSaturates) {
  lab.store_secrets();
  lab.forgejo.on("GET", "/api/v1/orgs/lab/actions/runners",
                 Reply{429, "", "text/plain", {{"Retry-After", "18446744073709551615"}}});
  forgejo();
  // The header holds the largest unsigned 64-bit number, which as seconds is far beyond what the
  // clock's time points can hold. The due time must end up far in the future and not wrap into the
  // past, where each cycle would fetch again. The bound of 100 years is about 3.15e18 ns and still
  // fits a signed 64-bit count, which ends near 9.22e18.
  EXPECT_GT(schedule.next_due, lab.clock->now_mono() + 24h * 365 * 100);
  EXPECT_TRUE(schedule.last_failed);
}

TEST_F(FetchFixture, ForgejoRejectedOnceThenListed) {
  lab.store_secrets();
  lab.op_value("forgejo-token", "fresh");
  lab.forgejo.on("GET", "/api/v1/orgs/lab/actions/runners", [](const LoggedRequest& r) {
    // Forgejo gets its secret with the scheme "token", where Semaphore uses "Bearer". The stored
    // token doesn't match and receives the 401 that starts the retry.
    return r.header("authorization") == "token fresh" ? Reply{200, kRunner} : Reply{401, ""};
  });
  auto r = forgejo();
  ASSERT_EQ(r.kind, RunnersResult::Kind::Listed) << r.error;
  // A refusal that the second attempt made good leaves no mark on the schedule.
  EXPECT_FALSE(schedule.last_failed);
  EXPECT_EQ(lab.op_log(), std::vector<std::string>{"op://test/forgejo-token"});
  EXPECT_EQ(lab.store->entries().at("forgejo-token"), "fresh");
}

TEST_F(FetchFixture, ForgejoRejectedTwice) {
  lab.store_secrets();
  lab.op_value("forgejo-token", "also-bad");
  lab.forgejo.on("GET", "/api/v1/orgs/lab/actions/runners", Reply{401, ""});
  EXPECT_EQ(forgejo(), RunnersResult::failed("Forgejo rejected the token from 1Password"));
  EXPECT_TRUE(schedule.last_failed);
  // Two refusals take the 300 s wait, unlike a failed lookup, which is tried again after 60 s.
  EXPECT_EQ(schedule.next_due, lab.clock->now_mono() + 300s);
  EXPECT_FALSE(lab.store->entries().count("forgejo-token"));
}

TEST_F(FetchFixture, AllThreeTogether) {
  lab.store_secrets();
  lab.beszel.on("POST", "/api/collections/users/auth-with-password", Reply{200, kAuth});
  lab.beszel.on("GET", "/api/collections/systems/records", Reply{200, kSystems});
  lab.beszel.on("GET", "/api/collections/system_stats/records", Reply{200, kStats});
  // One service fails while the other two answer: each branch keeps its own result, and the 502
  // must not spill over into Beszel's or Forgejo's.
  lab.semaphore.on("GET", "/api/project/1/tasks/last", Reply{502, ""});
  lab.forgejo.on("GET", "/api/v1/orgs/lab/actions/runners", Reply{200, kRunner});
  auto f = fetch_services(config, secrets(), clients, *lab.clock, schedule, false);
  ASSERT_TRUE(f.beszel);
  EXPECT_EQ(f.beszel->second.size(), 1u);
  ASSERT_FALSE(f.semaphore);
  EXPECT_EQ(f.semaphore.error(), "unexpected HTTP 502");
  EXPECT_EQ(f.forgejo.kind, RunnersResult::Kind::Listed);
}

// A proxy that refuses the tunnel (Squid's default for ports other than
// 443) is a failure to connect: no secret is forgotten and 1Password is not
// asked.
TEST_F(FetchFixture, ProxyRefusingTheTunnelKeepsEverySecret) {
  FakeService beszel(true), semaphore(true);
  lab.store_secrets();
  // Every secret also has a value in 1Password, so a retry started by mistake would find one and
  // show up in op_log.
  lab.op_value("beszel-identity", "op-id");
  lab.op_value("beszel-password", "op-pw");
  lab.op_value("semaphore-token", "op-token");
  lab.op_value("forgejo-token", "op-fj");
  RefusingProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  ProxyEnvironment env(proxy.url());
  auto client = http_client().value();
  // Only these two clients are made anew. The Forgejo client is still the one from SetUp, and its
  // request must meet the proxy as well.
  clients.beszel = std::make_shared<BeszelClient>(client, beszel.base(), lab.clock);
  clients.semaphore = std::make_shared<SemaphoreClient>(client, semaphore.base(), 1);
  auto f = fetch_services(config, secrets(), clients, *lab.clock, schedule, false);
  const std::string refused = "the proxy refused the connection (HTTP 403)";
  ASSERT_FALSE(f.beszel);
  EXPECT_EQ(f.beszel.error(), refused);
  ASSERT_FALSE(f.semaphore);
  EXPECT_EQ(f.semaphore.error(), refused);
  EXPECT_EQ(f.forgejo, RunnersResult::failed(refused));
  // The four are Beszel's identity and password, the Semaphore token and the Forgejo token.
  EXPECT_EQ(lab.store->entries().size(), 4u);
  EXPECT_TRUE(lab.op_log().empty());
  // One tunnel request for each service: a second attempt by any of them would raise the number
  // above 3.
  EXPECT_EQ(proxy.request_lines().size(), 3u);
  EXPECT_TRUE(beszel.requests().empty());
  EXPECT_TRUE(semaphore.requests().empty());
  EXPECT_TRUE(lab.forgejo.requests().empty());
}

// Whatever is thrown inside the fetch step, the Beszel and Semaphore
// threads are joined and the step ends with failure texts.
TEST_F(FetchFixture, AnythingThrownBesideTheBranchThreadsBecomesATextAndJoins) {
  lab.store_secrets();
  lab.beszel.on("POST", "/api/collections/users/auth-with-password", Reply{200, kAuth});
  lab.beszel.on("GET", "/api/collections/systems/records", Reply{200, kSystems});
  lab.beszel.on("GET", "/api/collections/system_stats/records", Reply{200, kStats});
  lab.semaphore.on("GET", "/api/project/1/tasks/last", Reply{200, "[]"});
  lab.semaphore.on("GET", "/api/project/1/schedules", Reply{200, "[]"});
  struct Case {
    const char* what;
    std::function<void()> thrower;
    const char* text;
  };
  // The int carries no message, so its text is only the fixed part, while the std::exception adds
  // its what() after a colon.
  const std::vector<Case> cases = {
      {"std::exception", [] { throw std::runtime_error("clock broke"); },
       "Forgejo runners failed: clock broke"},
      {"int", [] { throw 7; }, "Forgejo runners failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the fetch step is given this clock. The Beszel client was built with the lab's own
    // clock in SetUp, so its branch runs undisturbed and the throw falls in the Forgejo part.
    ThrowingClock clock(lab.clock);
    clock.throw_ = c.thrower;
    // Taken from the lab's clock, as the armed one would throw right here in the test. It makes
    // the schedule due for each case, whatever the previous failure left in it.
    schedule.next_due = lab.clock->now_mono();
    auto f = fetch_services(config, secrets(), clients, clock, schedule, false);
    // The throw costs only the Forgejo result: both branch threads have finished and their results
    // are still delivered.
    ASSERT_TRUE(f.beszel) << f.beszel.error();
    ASSERT_TRUE(f.semaphore) << f.semaphore.error();
    EXPECT_EQ(f.forgejo, RunnersResult::failed(c.text));
  }
}

TEST(PollerUpNodes, ExactStatusOnly) {
  std::vector<beszel::System> systems = {{"1", "a", "", "up", {}},
                                         {"2", "b", "", "Up", {}},
                                         {"3", "c", "", " up", {}},
                                         {"4", "d", "", "down", {}},
                                         {"5", "e", "", "up", {}}};
  // Names come back in the order of the systems. "Up" and " up" are left out because the status is
  // compared as it stands, without trimming or folding case.
  EXPECT_EQ(up_node_names(systems), (std::vector<std::string>{"a", "e"}));
  EXPECT_TRUE(up_node_names({}).empty());
}
