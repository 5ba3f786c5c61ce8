/*
 * Runs SemaphoreClient against a fake HTTP server and checks both the request that arrives and the
 * result the caller gets. The table from ops() feeds the exact-request test and the status test,
 * so an operation added there is covered by both. The other tests look at single rules: trimming
 * the base address, telling a gone record from other failures, a missing schedules route,
 * transport failures and decoded fields.
 */
#include <gtest/gtest.h>

#include <functional>

#include "corvenal/services/semaphore.hpp"
#include "support/fake_service.hpp"
#include "support/test_ca.hpp"

namespace corvenal {
namespace {

using test::FakeService;
using test::Reply;

// Every operation, with the request it must send and an answer it decodes.
struct Op {
  const char* name;
  const char* method;
  const char* path;  // on a client for project 12
  const char* good_body;
  // Selects the column of StatusCase that applies. It is false for start_task although its path
  // lies under a project, because the rule is meant for reads.
  bool project_read;  // status rule A: 403 is a refused token too
  std::function<std::string(const SemaphoreClient&)> call;  // "ok" or the display text
};

// Each operation returns a different result type; reducing them to one string lets a single table
// hold them all.
template <class R>
std::string outcome(const R& r) {
  return r ? "ok" : r.error().display();
}

// Answers both task and start_task, and the decoding test at the end checks its id and status, so
// a change here reaches all of them.
const char* kTask =
    R"({"id":31,"template_id":7,"status":"waiting","created":"2026-03-01T10:00:00Z"})";

// The paths hold project 12 and the calls pass the token "tok". A test that walks this table must
// build its client for project 12, and the request test expects exactly "Bearer tok".
std::vector<Op> ops() {
  return {
      {"last_tasks", "GET", "/api/project/12/tasks/last", "[]", true,
       [](const SemaphoreClient& c) { return outcome(c.last_tasks("tok")); }},
      {"schedules", "GET", "/api/project/12/schedules", "[]", true,
       [](const SemaphoreClient& c) { return outcome(c.schedules("tok")); }},
      {"templates", "GET", "/api/project/12/templates", R"([{"id":7,"name":"Pair Wendra device"}])",
       true, [](const SemaphoreClient& c) { return outcome(c.templates("tok")); }},
      {"task", "GET", "/api/project/12/tasks/31", kTask, true,
       [](const SemaphoreClient& c) { return outcome(c.task("tok", 31)); }},
      {"task_output", "GET", "/api/project/12/tasks/31/output",
       R"([{"output":"a"},{"output":"b"}])", true,
       [](const SemaphoreClient& c) { return outcome(c.task_output("tok", 31)); }},
      {"projects", "GET", "/api/projects", R"([{"id":3,"name":"Drumal quick tasks"}])", false,
       [](const SemaphoreClient& c) { return outcome(c.projects("tok")); }},
      {"info", "GET", "/api/info", R"({"version":"2.13.0-75ffe9c-1742166024"})", false,
       [](const SemaphoreClient& c) { return outcome(c.info("tok")); }},
      {"start_task", "POST", "/api/project/12/tasks", kTask, false,
       [](const SemaphoreClient& c) {
         // These arguments reappear in the body that the request test compares as text; change
         // both together.
         return outcome(c.start_task("tok", 7, "edge", "Corvenal pairing for edge"));
       }},
  };
}

// gtest builds a new fixture for each test, so each starts with its own FakeService and registers
// the replies it needs.
class SemaphoreClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::trust_test_cert();
    http = http_client().value();
  }
  FakeService server;
  HttpClientPtr http;
};

TEST_F(SemaphoreClientTest, BaseLosesEveryTrailingSlash) {
  EXPECT_EQ(SemaphoreClient(http, "https://sem.lab///", 1).base(), "https://sem.lab");
  EXPECT_EQ(SemaphoreClient(http, "https://sem.lab/", 1).base(), "https://sem.lab");
  EXPECT_EQ(SemaphoreClient(http, "https://sem.lab", 1).base(), "https://sem.lab");
  EXPECT_EQ(SemaphoreClient(http, "https://sem.lab/x//", 1).base(), "https://sem.lab/x");
  EXPECT_EQ(SemaphoreClient::make(http, "//", 9).base(), "");
  EXPECT_EQ(SemaphoreClient::make(http, "//", 9).project(), 9u);
}

TEST_F(SemaphoreClientTest, EveryOperationSendsTheExactRequest) {
  for (const auto& op : ops()) {
    SCOPED_TRACE(op.name);
    // Without this, the log would still hold the requests of earlier operations and the count of
    // one below would fail from the second round on.
    server.clear_log();
    server.on(op.method, op.path,
              Reply{op.method == std::string("POST") ? 201 : 200, op.good_body});
    // The extra slashes show that the trimmed base is used for sending too: the target must come
    // out as "/api/projects", not with further slashes in front.
    SemaphoreClient c(http, server.base() + "//", 12);
    EXPECT_EQ(op.call(c), "ok");
    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, op.method);
    EXPECT_EQ(log[0].target, op.path);
    EXPECT_EQ(log[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(log[0].header("user-agent"), "corvenal/0.1.0");
    EXPECT_EQ(log[0].header("accept"), "*/*");
    // The method is a const char*, so a plain == between two of them would compare pointers; the
    // std::string makes it compare text.
    if (op.method == std::string("POST")) {
      EXPECT_EQ(log[0].header("content-type"), "application/json");
      EXPECT_EQ(
          log[0].body,
          R"({"limit":"edge","message":"Corvenal pairing for edge","params":{"limit":["edge"]},"template_id":7})");
    } else {
      EXPECT_FALSE(log[0].has_header("content-type"));
      EXPECT_EQ(log[0].body, "");
    }
  }
}

// One answer from the server and the text it must lead to under each of the two rules.
struct StatusCase {
  int status;
  std::string body;
  const char* project_read;  // rule A
  const char* other;         // rule B
};

// Crosses each operation with each answer. The two rules differ only for 403 and 404. An error
// status wins over the body, so 500 with a valid "[]" is still an HTTP error, while a 2xx answer
// must decode: an empty 204, HTML, or JSON followed by more text gives "unexpected response".
TEST_F(SemaphoreClientTest, StatusRules) {
  const std::vector<StatusCase> cases = {
      {401, "", "sign-in rejected", "sign-in rejected"},
      {403, "", "sign-in rejected", "unexpected HTTP 403"},
      // A project the token's user is not a member of answers 404 (Semaphore 2.10 and later).
      {404, R"({"error":"Project not found"})", "Semaphore project 12 not found for this token",
       "unexpected HTTP 404"},
      // Semaphore 2.10.0-2.10.8: the schedules route takes POST only (405).
      {405, "", "unexpected HTTP 405", "unexpected HTTP 405"},
      {500, "[]", "unexpected HTTP 500", "unexpected HTTP 500"},
      {204, "", "unexpected response", "unexpected response"},
      {200, "<html></html>", "unexpected response", "unexpected response"},
      {200, "{\"id\":1} x", "unexpected response", "unexpected response"},
  };
  SemaphoreClient c(http, server.base(), 12);
  for (const auto& op : ops()) {
    for (const auto& sc : cases) {
      SCOPED_TRACE(std::string(op.name) + " " + std::to_string(sc.status) + " " + sc.body);
      // The same method and path are registered again for each case; the test relies on the latest
      // reply replacing the one before.
      server.on(op.method, op.path, Reply{sc.status, sc.body});
      std::string want = op.project_read ? sc.project_read : sc.other;
      // A server without the GET schedules route lists none.
      if (op.name == std::string("schedules") && (sc.status == 404 || sc.status == 405))
        want = "ok";
      EXPECT_EQ(op.call(c), want);
    }
  }
}

// Callers decide through is_project_not_found() whether a record is gone. It must not compare
// display texts, since a transport failure can carry the same words.
TEST_F(SemaphoreClientTest, AGoneRecordIsToldByTheErrorsKindAndStatusNotItsText) {
  SemaphoreClient c(http, server.base(), 12);
  // Semaphore 2.10+: a project-scoped read of a task (or project) that is gone answers 404.
  server.on("GET", "/api/project/12/tasks/31", Reply{404, R"({"error":"Task not found"})"});
  // An error that came over the wire serves as the first row below, which ties the hand-built
  // errors to what the client really returns.
  auto read = c.task("tok", 31);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().display(), semaphore::project_not_found_text(12));
  struct Row {
    const char* name;
    HttpError error;
    bool gone;
  };
  // Both conditions are needed. answered(404, ...) counts whatever its words, even when they name
  // another project; answered(410, ...) has the wrong status, and status(404) has the right number
  // but is the kind made outside a project read.
  const Row rows[] = {
      {"a project read's 404", read.error(), true},
      {"a 404 told in other words", HttpError::answered(404, "Semaphore project 4 is gone"), true},
      {"the same text from the client", HttpError::request(TransportError::other(
                                            semaphore::project_not_found_text(12))),
       false},
      {"another status told in those words",
       HttpError::answered(410, semaphore::project_not_found_text(12)), false},
      {"a 404 outside a project", HttpError::status(404), false},
      {"timed out", HttpError::request(TransportError::timeout()), false},
      {"sign-in rejected", HttpError::sign_in(), false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(semaphore::is_project_not_found(r.error), r.gone) << r.name;
}

// The 404 body here is plain text, so the client must settle on an empty list by the status alone,
// before it tries to decode anything.
TEST_F(SemaphoreClientTest, NoSchedulesRouteListsNoSchedules) {
  SemaphoreClient c(http, server.base(), 12);
  // Semaphore 2.10.0-2.10.8 (405) and a server without the route (404).
  for (const Reply& r :
       {Reply{405, "", "text/plain"}, Reply{404, "404 page not found\n", "text/plain"}}) {
    SCOPED_TRACE(r.status);
    server.on("GET", "/api/project/12/schedules", r);
    auto got = c.schedules("tok");
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_TRUE(got->empty());
  }
  // Every other route keeps its rule.
  server.on("GET", "/api/project/12/templates", Reply{405, ""});
  // The exception belongs to schedules only; widening it would make a broken templates route look
  // like a project without templates.
  EXPECT_EQ(c.templates("tok").error().display(), "unexpected HTTP 405");
}

// Nothing is expected to listen on port 1 of the loopback address, so the connection is refused at
// once. A project read and a call outside a project give the same text, as no status has arrived
// for the rules to apply to.
TEST_F(SemaphoreClientTest, TransportFailures) {
  SemaphoreClient dead(http, "http://127.0.0.1:1/", 12);
  EXPECT_EQ(dead.last_tasks("tok").error().display(), "can't connect (is Tailscale up?)");
  EXPECT_EQ(dead.projects("tok").error().display(), "can't connect (is Tailscale up?)");
  // No URL at all: fails before anything is sent.
  SemaphoreClient empty(http, "", 12);
  EXPECT_FALSE(empty.templates("tok").ok());
  EXPECT_FALSE(empty.start_task("tok", 1, "n", "m").ok());
}

// The client is for project 4 here, so these paths also show that the number comes from the
// constructor.
TEST_F(SemaphoreClientTest, AnswersDecodeIntoTheirRecords) {
  server.on("GET", "/api/project/4/tasks/31/output",
            Reply{200, R"([{"output":"\u001b[32mok\u001b[0m","time":"x"},{"output":"link"}])"});
  server.on(
      "GET", "/api/project/4/schedules",
      Reply{200,
            R"([{"name":"nightly","cron_format":"0 3 * * *","active":true,"tpl_name":"Backup"}])"});
  server.on("POST", "/api/project/4/tasks", Reply{201, kTask});
  SemaphoreClient c(http, server.base(), 4);
  auto out = c.task_output("t", 31);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].output, "\x1b[32mok\x1b[0m");
  EXPECT_EQ((*out)[1].output, "link");
  auto sched = c.schedules("t");
  ASSERT_TRUE(sched.ok());
  EXPECT_EQ((*sched)[0].cron_format, "0 3 * * *");
  EXPECT_TRUE((*sched)[0].active);
  // A start answered with 201 decodes into a task record, which gives the caller the id to follow
  // with task().
  auto started = c.start_task("t", 7, "edge", "m");
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started->id, 31u);
  EXPECT_EQ(started->status, "waiting");
}

}  // namespace
}  // namespace corvenal
