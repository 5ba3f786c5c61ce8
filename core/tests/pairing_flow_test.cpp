/*
 * Runs the whole pairing request against a scripted service and a fake clock. SetUp scripts an
 * exchange that succeeds: find the project by name, find the template, start the task, poll its
 * status, read its output and pick out the node's link. A test replaces the reply of one step, and
 * run() then plays the flow from the beginning with a new client. Since waiting happens on the
 * fake clock, the 180 s limit is tested without real delay.
 */
#include <gtest/gtest.h>

#include "corvenal/pairing.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/test_ca.hpp"

using namespace corvenal;
using test::Reply;

namespace {

constexpr const char* kLink = "https://alpha.corvenal.test:8443/pair#token=boot";

// Builds the answer to the output request. The writer escapes the lines, so quotes and terminal
// escape bytes in a test line arrive as valid JSON.
std::string output_json(const std::vector<std::string>& lines) {
  json::Writer w;
  w.begin_array();
  for (const auto& l : lines)
    w.begin_object().key("task_id").integer(77).key("output").string(l).end_object();
  w.end_array();
  return std::move(w).str();
}

// One output line in the shape of an Ansible debug result. The node name occurs twice: in the
// brackets and, in front of the link, inside the message.
std::string link_line(const std::string& node, const std::string& url, const std::string& exp) {
  return "ok: [" + node + "] => {\"msg\": \"" + node + ": " + url + " (expires " + exp + ")\"}";
}

class PairingFlow : public ::testing::Test {
 protected:
  // Also called directly by RefusalsPerStep to put the default replies back, so it has to work
  // when run repeatedly on one service.
  void SetUp() override {
    test::trust_test_cert(3000);
    svc_.on("GET", "/api/projects",
            Reply{200, R"([{"id":3,"name":"Other"},{"id":9,"name":"Drumal quick tasks"}])"});
    // Two templates carry the wanted name. The first, number 7, is used, as the start body in
    // HappyPath shows.
    svc_.on(
        "GET", "/api/project/9/templates",
        Reply{
            200,
            R"([{"id":5,"name":"Deploy"},{"id":7,"name":"Pair Wendra device"},{"id":8,"name":"Pair Wendra device"}])"});
    svc_.on("POST", "/api/project/9/tasks",
            Reply{201, R"({"id":77,"template_id":7,"status":"waiting"})"});
    // Replies are used in order and the last one repeats. The final status carries id 99 on
    // purpose: the flow keeps the number from the start answer, so HappyPath still expects task 77
    // and its output path.
    svc_.on("GET", "/api/project/9/tasks/77",
            std::vector<Reply>{{200, R"({"id":77,"template_id":7,"status":"waiting"})"},
                               {200, R"({"id":77,"template_id":7,"status":"running"})"},
                               {200, R"({"id":99,"template_id":7,"status":"success"})"}});
    // Beta's link is printed before alpha's, so taking the first link found would return the wrong
    // node's.
    svc_.on("GET", "/api/project/9/tasks/77/output",
            Reply{200, output_json({"PLAY",
                                    link_line("beta", "https://b/pair#x", "2025-03-01T10:00:00Z"),
                                    link_line("alpha", kLink, "2025-03-01T10:00:00.5Z")})});
  }
  Result<PairReply> run(const std::string& node = "alpha") {
    // The configured project number plays no part.
    SemaphoreClient client(http_client().value(), svc_.base() + "//", 1234);
    return request_pairing_link(client, "sem-token", node, clock_);
  }
  test::FakeService svc_{true};
  test::FakeClock clock_;
};

}  // namespace

TEST_F(PairingFlow, HappyPath) {
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->node, "alpha");
  EXPECT_EQ(r->url, kLink);
  EXPECT_EQ(r->task_id, 77u);
  // The fraction .5 has to survive as 500000000 ns.
  EXPECT_EQ(r->expires, (UtcTime{parse_rfc3339("2025-03-01T10:00:00Z")->secs, 500000000}));
  EXPECT_EQ(r->qr_svg, render_qr_svg(kLink).value());

  std::vector<std::string> seen;
  for (const auto& q : svc_.requests()) {
    seen.push_back(q.method + " " + q.target);
    EXPECT_EQ(q.header("authorization"), "Bearer sem-token") << q.target;
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"GET /api/projects", "GET /api/project/9/templates",
                                      "POST /api/project/9/tasks", "GET /api/project/9/tasks/77",
                                      "GET /api/project/9/tasks/77", "GET /api/project/9/tasks/77",
                                      "GET /api/project/9/tasks/77/output"}));
  auto start = svc_.requests_to("/api/project/9/tasks");
  ASSERT_EQ(start.size(), 1u);
  // The limit holds just the requested node, which keeps the playbook from running on other hosts.
  EXPECT_EQ(
      start[0].body,
      R"({"message":"Corvenal pairing for alpha","params":{"limit":["alpha"]},"template_id":7})");
  EXPECT_EQ(start[0].header("content-type"), "application/json");
  // One sleep of 1.5 s before each status request.
  EXPECT_EQ(clock_.sleeps(),
            std::vector<std::chrono::nanoseconds>(3, std::chrono::milliseconds(1500)));
}

// Five steps times three statuses: 401 and 403 become the hint about the role, and 500 is reported
// as a bare status, whichever step it hits.
TEST_F(PairingFlow, RefusalsPerStep) {
  const std::string refusal = "Semaphore refused: the corvenal user needs the task_runner role";
  const char* paths[][2] = {{"GET", "/api/projects"},
                            {"GET", "/api/project/9/templates"},
                            {"POST", "/api/project/9/tasks"},
                            {"GET", "/api/project/9/tasks/77"},
                            {"GET", "/api/project/9/tasks/77/output"}};
  struct Code {
    int status;
    std::string text;
  } codes[] = {{401, refusal}, {403, refusal}, {500, "unexpected HTTP 500"}};
  for (const auto& p : paths) {
    for (const auto& c : codes) {
      // Restores the replies changed by the previous round. Without it /api/projects would still
      // answer 500 when the templates step is tested, and the flow would never get that far.
      SetUp();
      svc_.on(p[0], p[1], Reply{c.status, "{}"});
      auto r = run();
      ASSERT_FALSE(r.ok()) << p[1] << " " << c.status;
      EXPECT_EQ(r.error(), c.text) << p[1] << " " << c.status;
    }
  }
}

TEST_F(PairingFlow, ProjectMissingDuplicatedOr409) {
  const std::string queue =
      "The Drumal quick-task queue is missing or ambiguous; apply the Drumal update and check the "
      "corvenal membership";
  // A difference in case or a trailing space is no match, and two exact matches are refused
  // instead of picking one. All three bodies end in the same message.
  for (const char* body :
       {R"([{"id":1,"name":"drumal quick tasks"},{"id":2,"name":"Drumal quick tasks "}])",
        R"([{"id":9,"name":"Drumal quick tasks"},{"id":10,"name":"Drumal quick tasks"}])", "[]"}) {
    svc_.on("GET", "/api/projects", Reply{200, body});
    EXPECT_EQ(run().error(), queue) << body;
  }
  // A 409 gives the same message as a missing queue, unlike other failing statuses.
  svc_.on("GET", "/api/projects", Reply{409, "{}"});
  EXPECT_EQ(run().error(), queue);
  // An object in place of a list is a malformed answer and is kept apart from a list without the
  // project.
  svc_.on("GET", "/api/projects", Reply{200, "{\"not\":\"a list\"}"});
  EXPECT_EQ(run().error(), "unexpected response");
}

// Template names are compared with case, like project names.
TEST_F(PairingFlow, NoTemplate) {
  svc_.on("GET", "/api/project/9/templates",
          Reply{200, R"([{"id":5,"name":"pair wendra device"}])"});
  EXPECT_EQ(run().error(), "No \"Pair Wendra device\" template");
}

TEST_F(PairingFlow, TaskThatNeverEnds) {
  svc_.on("GET", "/api/project/9/tasks/77",
          Reply{200, R"({"id":77,"template_id":7,"status":"waiting"})"});
  auto r = run();
  EXPECT_EQ(r.error(), "Task #77 is still waiting after 180s");
  // 120 reads reach exactly 180 s, which does not count; the 121st ends it.
  EXPECT_EQ(svc_.count("/api/project/9/tasks/77"), 121u);
  // A task that ran out of time has no output worth reading, so that request is not made.
  EXPECT_EQ(svc_.count("/api/project/9/tasks/77/output"), 0u);
}

// The limit is checked after the status has been looked at. The 121st read happens at 181.5 s,
// past the limit, and its "success" is still accepted.
TEST_F(PairingFlow, SuccessAfterTheLimitStillCounts) {
  std::vector<Reply> replies(120, Reply{200, R"({"id":77,"template_id":7,"status":"running"})"});
  replies.push_back(Reply{200, R"({"id":77,"template_id":7,"status":"success"})"});
  svc_.on("GET", "/api/project/9/tasks/77", replies);
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(svc_.count("/api/project/9/tasks/77"), 121u);
}

TEST_F(PairingFlow, FailedAndStoppedTasksShowTheirTail) {
  svc_.on("GET", "/api/project/9/tasks/77",
          Reply{200, R"({"id":77,"template_id":7,"status":"error"})"});
  svc_.on("GET", "/api/project/9/tasks/77/output",
          Reply{200, output_json({"1", "2", "3", "4", "\x1b[31mfatal: x\x1b[0m", "6 "})});
  // Just the last four of the six lines are shown, with colour codes and trailing spaces removed
  // and a middle dot between them.
  EXPECT_EQ(run().error(), "Task #77 error: 3 \u00B7 4 \u00B7 fatal: x \u00B7 6");
  svc_.on("GET", "/api/project/9/tasks/77",
          Reply{200, R"({"id":77,"template_id":7,"status":"stopped"})"});
  svc_.on("GET", "/api/project/9/tasks/77/output", Reply{200, "[]"});
  // Without output the message ends after the colon; the empty list is no error of its own.
  EXPECT_EQ(run().error(), "Task #77 stopped: ");
}

TEST_F(PairingFlow, NoLinkForTheNode) {
  // The task succeeded and printed a link for "alpha", but node names are matched with case.
  EXPECT_EQ(run("Alpha").error(), "Task #77 printed no link for Alpha");
  EXPECT_EQ(run("gamma").error(), "Task #77 printed no link for gamma");
}

// The expiry is optional: a link without it is still returned, with the time left empty.
TEST_F(PairingFlow, LinkWithoutExpiry) {
  svc_.on("GET", "/api/project/9/tasks/77/output",
          Reply{200, output_json({"ok: {\"msg\": \"alpha: " + std::string(kLink) + "\"}"})});
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->expires);
}

TEST_F(PairingFlow, RefusedConnectionMidWay) {
  // Connects to a local port where nothing is expected to listen, so the first request already
  // fails and the scripted service is not used.
  SemaphoreClient client(http_client().value(), "https://127.0.0.1:1", 1);
  EXPECT_EQ(request_pairing_link(client, "t", "alpha", clock_).error(),
            "can't connect (is Tailscale up?)");
}

// The name ends up in the task's limit, where Ansible reads commas, colons, "*" and "!" as pattern
// syntax. The rule therefore refuses them, along with spaces, non-ASCII letters and the empty
// name.
TEST(NodeNames, Rule) {
  for (const char* ok : {"alpha", "node-2", "A"}) EXPECT_TRUE(is_node_name(ok)) << ok;
  // "all" is the inventory's every-host group: as a limit it widens the run.
  for (const char* bad : {"", "a,b", "a b", "web*", "!x", "a:b", "\xC3\xA9", "all"})
    EXPECT_FALSE(is_node_name(bad)) << bad;
  EXPECT_EQ(not_a_node_name_text("a,b"), "Not a node name: a,b");
}
