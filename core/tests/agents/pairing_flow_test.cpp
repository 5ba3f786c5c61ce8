#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "corvenal/agents/pairing.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/test_ca.hpp"

using namespace corvenal;
using test::Reply;

namespace {

constexpr const char* kLink = "https://alpha.corvenal.test:8443/pair#token=boot";

std::string output_json(const std::vector<std::string>& lines) {
  json::Writer w;
  w.begin_array();
  for (const auto& l : lines)
    w.begin_object().key("task_id").integer(77).key("output").string(l).end_object();
  w.end_array();
  return std::move(w).str();
}

std::string link_line(const std::string& node, const std::string& url, const std::string& exp) {
  return "ok: [" + node + "] => {\"msg\": \"" + node + ": " + url + " (expires " + exp + ")\"}";
}

class PairingFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    test::trust_test_cert();
    svc_.on("GET", "/api/projects",
            Reply{200, R"([{"id":3,"name":"Other"},{"id":9,"name":"Drumal quick tasks"}])"});
    svc_.on(
        "GET", "/api/project/9/templates",
        Reply{
            200,
            R"([{"id":5,"name":"Deploy"},{"id":7,"name":"Pair Wendra device"},{"id":8,"name":"Pair Wendra device"}])"});
    // Semaphore 2.12: /api/info tells the version, templates have no task_params.
    svc_.on(
        "GET", "/api/info",
        Reply{200, R"({"version":"2.12.4-1c5e2b4-1724159422","ansible":"ansible [core 2.17.1]"})"});
    svc_.on("POST", "/api/project/9/tasks",
            Reply{201, R"({"id":77,"template_id":7,"status":"waiting"})"});
    svc_.on("GET", "/api/project/9/tasks/77",
            std::vector<Reply>{{200, R"({"id":77,"template_id":7,"status":"waiting"})"},
                               {200, R"({"id":77,"template_id":7,"status":"running"})"},
                               {200, R"({"id":99,"template_id":7,"status":"success"})"}});
    svc_.on("GET", "/api/project/9/tasks/77/output",
            Reply{200, output_json({"PLAY",
                                    link_line("beta", "https://b/pair#x", "2025-03-01T10:00:00Z"),
                                    link_line("alpha", kLink, "2025-03-01T10:00:00.5Z")})});
  }
  Result<PairReply> run(const std::string& node = "alpha") {
    // The configured project number plays no part.
    SemaphoreClient client(http_client().value(), svc_.base() + "//", 1234);
    return request_pairing_link(client, "sem-token", node, clock_, *unfinished_);
  }
  test::FakeService svc_{true};
  test::FakeClock clock_;
  // What one program remembers across its pairings; emplace() starts anew.
  std::optional<PairingTasks> unfinished_{std::in_place};
};

}  // namespace

TEST_F(PairingFlow, HappyPath) {
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->node, "alpha");
  EXPECT_EQ(r->url, kLink);
  EXPECT_EQ(r->task_id, 77u);
  EXPECT_EQ(r->expires, (UtcTime{parse_rfc3339("2025-03-01T10:00:00Z")->secs, 500000000}));
  EXPECT_EQ(r->qr_svg, render_qr_svg(kLink).value());

  std::vector<std::string> seen;
  for (const auto& q : svc_.requests()) {
    seen.push_back(q.method + " " + q.target);
    EXPECT_EQ(q.header("authorization"), "Bearer sem-token") << q.target;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "GET /api/projects", "GET /api/project/9/templates", "GET /api/info",
                      "POST /api/project/9/tasks", "GET /api/project/9/tasks/77",
                      "GET /api/project/9/tasks/77", "GET /api/project/9/tasks/77",
                      "GET /api/project/9/tasks/77/output"}));
  auto start = svc_.requests_to("/api/project/9/tasks");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(
      start[0].body,
      R"({"limit":"alpha","message":"Corvenal pairing for alpha","params":{"limit":["alpha"]},"template_id":7})");
  EXPECT_EQ(start[0].header("content-type"), "application/json");
  // One sleep of 1.5 s before each status request.
  EXPECT_EQ(clock_.sleeps(),
            std::vector<std::chrono::nanoseconds>(3, std::chrono::milliseconds(1500)));
}

TEST_F(PairingFlow, RefusalsPerStep) {
  const std::string refusal = "Semaphore refused: the corvenal user needs the task_runner role";
  const char* paths[][2] = {{"GET", "/api/projects"},
                            {"GET", "/api/project/9/templates"},
                            {"GET", "/api/info"},
                            {"POST", "/api/project/9/tasks"},
                            {"GET", "/api/project/9/tasks/77"},
                            {"GET", "/api/project/9/tasks/77/output"}};
  struct Code {
    int status;
    std::string text;
  } codes[] = {{401, refusal}, {403, refusal}, {500, "unexpected HTTP 500"}};
  for (const auto& p : paths) {
    for (const auto& c : codes) {
      SetUp();
      unfinished_.emplace();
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
  for (const char* body :
       {R"([{"id":1,"name":"drumal quick tasks"},{"id":2,"name":"Drumal quick tasks "}])",
        R"([{"id":9,"name":"Drumal quick tasks"},{"id":10,"name":"Drumal quick tasks"}])", "[]"}) {
    svc_.on("GET", "/api/projects", Reply{200, body});
    EXPECT_EQ(run().error(), queue) << body;
  }
  svc_.on("GET", "/api/projects", Reply{409, "{}"});
  EXPECT_EQ(run().error(), queue);
  svc_.on("GET", "/api/projects", Reply{200, "{\"not\":\"a list\"}"});
  EXPECT_EQ(run().error(), "unexpected response");
}

TEST_F(PairingFlow, NoTemplate) {
  svc_.on("GET", "/api/project/9/templates",
          Reply{200, R"([{"id":5,"name":"pair wendra device"}])"});
  EXPECT_EQ(run().error(), "No \"Pair Wendra device\" template");
}

TEST_F(PairingFlow, TaskThatNeverLeavesTheQueue) {
  svc_.on("GET", "/api/project/9/tasks/77",
          Reply{200, R"({"id":77,"template_id":7,"status":"waiting"})"});
  auto r = run();
  EXPECT_EQ(r.error(), "Task #77 is still waiting after 1800s");
  // 1200 reads reach exactly 1800 s, which does not count; the 1201st ends it.
  EXPECT_EQ(svc_.count("/api/project/9/tasks/77"), 1201u);
  EXPECT_EQ(svc_.count("/api/project/9/tasks/77/output"), 0u);
}

TEST_F(PairingFlow, TheRunLimitCountsFromWhenTheTaskLeavesTheQueue) {
  // Semaphore runs one task of a template at a time: ours waits 300 s first.
  std::vector<Reply> queued(200, Reply{200, R"({"id":77,"template_id":7,"status":"waiting"})"});
  std::vector<Reply> replies = queued;
  replies.push_back(Reply{200, R"({"id":77,"template_id":7,"status":"starting"})"});
  replies.insert(replies.end(), 100, Reply{200, R"({"id":77,"template_id":7,"status":"running"})"});
  replies.push_back(Reply{200, R"({"id":77,"template_id":7,"status":"success"})"});
  svc_.on("GET", "/api/project/9/tasks/77", replies);
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(svc_.count("/api/project/9/tasks/77"), 302u);

  // Running for ever after the wait: 180 s from the first read that is not
  // "waiting" (at 301.5 s), so the read at 483 s ends it.
  SetUp();
  svc_.clear_log();
  replies = queued;
  replies.push_back(Reply{200, R"({"id":77,"template_id":7,"status":"running"})"});
  svc_.on("GET", "/api/project/9/tasks/77", replies);
  EXPECT_EQ(run().error(), "Task #77 is still running after 180s");
  EXPECT_EQ(svc_.count("/api/project/9/tasks/77"), 322u);
}

TEST_F(PairingFlow, NoSecondTaskForANodeWhileSemaphoreHoldsTheOneGivenUpOn) {
  const std::string waiting = R"({"id":77,"template_id":7,"status":"waiting"})";
  svc_.on("GET", "/api/project/9/tasks/77", Reply{200, waiting});
  EXPECT_EQ(run().error(), "Task #77 is still waiting after 1800s");
  ASSERT_TRUE(unfinished_->find("alpha"));
  EXPECT_EQ(unfinished_->find("alpha")->task, 77u);

  // Still queued, then running: nothing starts for alpha.
  for (const char* status : {"waiting", "running", "waiting_confirmation", "stopping"}) {
    svc_.clear_log();
    svc_.on("GET", "/api/project/9/tasks/77",
            Reply{200, std::string(R"({"id":77,"template_id":7,"status":")") + status + "\"}"});
    EXPECT_EQ(run().error(), "Task #77 for alpha is still " + std::string(status) +
                                 ": try again when it has ended");
    EXPECT_EQ(svc_.requests_to("/api/project/9/tasks").size(), 0u) << status;
    EXPECT_EQ(svc_.count("/api/project/9/tasks/77"), 1u) << status;
  }
  // A read that fails leaves the question open: nothing starts either.
  svc_.clear_log();
  svc_.on("GET", "/api/project/9/tasks/77", Reply{500, "{}"});
  EXPECT_EQ(run().error(), "unexpected HTTP 500");
  EXPECT_EQ(svc_.requests_to("/api/project/9/tasks").size(), 0u);
  // Another node is not held back by it.
  svc_.clear_log();
  svc_.on("GET", "/api/project/9/tasks/77", Reply{200, waiting});
  EXPECT_EQ(run("beta").error(), "Task #77 is still waiting after 1800s");
  EXPECT_EQ(svc_.requests_to("/api/project/9/tasks").size(), 1u);

  // Once it has ended (here it printed a link nobody asked for), alpha's
  // next pairing starts a task of its own.
  SetUp();
  svc_.on("GET", "/api/project/9/tasks/77",
          Reply{200, R"({"id":77,"template_id":7,"status":"success"})"});
  svc_.clear_log();
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(svc_.requests_to("/api/project/9/tasks").size(), 1u);
  EXPECT_FALSE(unfinished_->find("alpha"));

  // A task that broke off mid-way (a failed status read) is remembered
  // too; one that is gone from the server holds nothing.
  svc_.on("GET", "/api/project/9/tasks/77", Reply{502, "{}"});
  EXPECT_EQ(run().error(), "unexpected HTTP 502");
  EXPECT_TRUE(unfinished_->find("alpha"));
  SetUp();
  svc_.on("GET", "/api/project/9/tasks/77",
          std::vector<Reply>{{404, R"({"error":"Task not found"})"},
                             {200, R"({"id":77,"template_id":7,"status":"success"})"}});
  ASSERT_TRUE(run().ok());
  EXPECT_FALSE(unfinished_->find("alpha"));
}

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
  EXPECT_EQ(run().error(), "Task #77 error: 3 \u00B7 4 \u00B7 fatal: x \u00B7 6");
  svc_.on("GET", "/api/project/9/tasks/77",
          Reply{200, R"({"id":77,"template_id":7,"status":"stopped"})"});
  svc_.on("GET", "/api/project/9/tasks/77/output", Reply{200, "[]"});
  EXPECT_EQ(run().error(), "Task #77 stopped: ");
}

TEST_F(PairingFlow, NoLinkForTheNode) {
  EXPECT_EQ(run("Alpha").error(), "Task #77 printed no link for Alpha");
  EXPECT_EQ(run("gamma").error(), "Task #77 printed no link for gamma");
}

TEST_F(PairingFlow, LinkWithoutExpiry) {
  svc_.on("GET", "/api/project/9/tasks/77/output",
          Reply{200, output_json({"ok: {\"msg\": \"alpha: " + std::string(kLink) + "\"}"})});
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->expires);
}

TEST_F(PairingFlow, RefusedConnectionMidWay) {
  SemaphoreClient client(http_client().value(), "https://127.0.0.1:1", 1);
  EXPECT_EQ(request_pairing_link(client, "t", "alpha", clock_, *unfinished_).error(),
            "can't connect (is Tailscale up?)");
}

namespace {

const std::vector<std::string> kInventory = {"alpha", "beta", "gamma"};

std::vector<std::string> split_hosts(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t comma = std::min(text.find(',', i), text.size());
    std::string host = text.substr(i, comma - i);
    while (!host.empty() && host.front() == ' ') host.erase(0, 1);
    while (!host.empty() && host.back() == ' ') host.pop_back();
    if (!host.empty()) out.push_back(host);
    i = comma + 1;
  }
  return out;
}

// The hosts a started task runs on, by the rule of each Semaphore version.
// No limit at all runs the play on every host of the inventory.
std::vector<std::string> hosts_of_run(int minor, const nlohmann::json& task,
                                      const nlohmann::json& task_params) {
  std::vector<std::string> hosts;
  if (minor < 13) {
    // 2.10-2.12: only the top-level "limit" text; "params" is dropped.
    if (task.contains("limit") && task["limit"].is_string())
      hosts = split_hosts(task["limit"].get<std::string>());
  } else {
    // 2.13+: the top-level text is copied into params.limit when that is
    // absent; params.limit counts only when the template allows overriding it.
    nlohmann::json params = task.value("params", nlohmann::json::object());
    if (!params.contains("limit") && task.contains("limit") && task["limit"].is_string() &&
        !task["limit"].get<std::string>().empty())
      params["limit"] = split_hosts(task["limit"].get<std::string>());
    bool allowed = task_params.is_object() && task_params.contains("allow_override_limit") &&
                   task_params["allow_override_limit"] == true;
    if (allowed && params["limit"].is_array())
      for (const auto& h : params["limit"]) hosts.push_back(h.get<std::string>());
  }
  return hosts.empty() ? kInventory : hosts;
}

struct VersionCase {
  const char* name;
  int minor;                // Semaphore 2.minor; a build from source runs the newest rule
  const char* version;      // what its /api/info says
  const char* task_params;  // the template's member as that version writes it; "" when absent
  bool starts;
  // /api/info's answer when it is no version record
  int info_status = 200;
  const char* info_body = nullptr;
};

}  // namespace

TEST_F(PairingFlow, TheTaskRunsOnTheOneNodeOnEverySemaphoreVersion) {
  const std::string refusal =
      "The \"Pair Wendra device\" template does not let a task limit its hosts; allow overriding "
      "the limit in its Ansible options";
  const std::vector<VersionCase> cases = {
      // Semaphore 2.10-2.12 write templates without task_params.
      {"2.10", 10, "2.10.22-8b7e5b1-1714576201", "", true},
      {"2.12", 12, "2.12.4-1c5e2b4-1724159422", "", true},
      // Semaphore 2.13+ write the template's Ansible prompts in task_params, a
      // map with omitempty: nothing ticked (or carried over as NULL) has no key.
      {"2.13 limit allowed", 13, "2.13.0-75ffe9c-1742166024",
       R"({"allow_override_limit":true,"limit":[]})", true},
      {"2.13 limit not allowed", 13, "2.13.0-75ffe9c-1742166024",
       R"({"allow_override_limit":false,"limit":[]})", false},
      {"2.13 nothing ever ticked", 13, "2.13.0-75ffe9c-1742166024", "", false},
      {"2.14 prompt never set", 14, "2.14.10-2a6c8d4-1747311820", R"({"allow_debug":true})", false},
      {"2.14 prompt null", 14, "2.14.10-2a6c8d4-1747311820", R"({"allow_override_limit":null})",
       false},
      {"2.15 nothing ever ticked", 15, "2.15.0-c1d9f3a-1751990400", "", false},
      // A build from source does not say its version.
      {"source build nothing ticked", 99, "undefined-75ffe9c-1742166024", "", false},
      {"source build limit allowed", 99, "undefined-75ffe9c-1742166024",
       R"({"allow_override_limit":true})", true},
      // Semaphore 2.7 has no /api/info: its router answers an unknown /api
      // route 404 "Not Found" (text/plain), as does a proxy that passes only
      // the project routes of a newer one. No version: the newest rule holds.
      {"no /api/info 2.7", 7, "", "", false, 404, "Not Found\n"},
      {"no /api/info nothing ticked", 13, "", "", false, 404, "Not Found\n"},
      {"no /api/info limit allowed", 13, "", R"({"allow_override_limit":true})", true, 404,
       "Not Found\n"},
      // A proxy's sign-in page where the record should be.
      {"unreadable /api/info nothing ticked", 13, "", "", false, 200, "<html>Sign in</html>"},
      {"unreadable /api/info limit allowed", 14, "", R"({"allow_override_limit":true})", true, 200,
       "<html>Sign in</html>"},
  };
  std::mutex mu;
  std::vector<std::vector<std::string>> runs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    svc_.clear_log();
    const nlohmann::json task_params =
        *c.task_params ? nlohmann::json::parse(c.task_params) : nlohmann::json();
    nlohmann::json tpl = {{"id", 7}, {"name", "Pair Wendra device"}, {"app", "ansible"}};
    if (*c.task_params) tpl["task_params"] = task_params;
    svc_.on("GET", "/api/project/9/templates", Reply{200, nlohmann::json::array({tpl}).dump()});
    if (c.info_body)
      svc_.on("GET", "/api/info",
              Reply{c.info_status, c.info_body,
                    c.info_status == 404 ? "text/plain; charset=utf-8" : "text/html"});
    else
      svc_.on("GET", "/api/info",
              Reply{200, nlohmann::json{{"version", c.version}, {"ansible", "ansible [core 2.17.1]"}}
                             .dump()});
    {
      std::lock_guard lock(mu);
      runs.clear();
    }
    svc_.on("POST", "/api/project/9/tasks",
            [&, minor = c.minor, task_params](const test::LoggedRequest& req) {
              auto hosts = hosts_of_run(minor, nlohmann::json::parse(req.body), task_params);
              std::lock_guard lock(mu);
              runs.push_back(std::move(hosts));
              return Reply{201, R"({"id":77,"template_id":7,"status":"waiting"})"};
            });
    auto r = run();
    std::lock_guard lock(mu);
    size_t wide = 0;
    for (const auto& hosts : runs) wide += hosts.size() > 1;
    EXPECT_EQ(wide, 0u);
    if (c.starts) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"alpha"}}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), refusal);
      EXPECT_TRUE(runs.empty());
    }
  }
}

TEST(NodeNames, Rule) {
  for (const char* ok : {"alpha", "node-2", "A"}) EXPECT_TRUE(is_node_name(ok)) << ok;
  // "all" is the inventory's every-host group: as a limit it widens the run.
  for (const char* bad : {"", "a,b", "a b", "web*", "!x", "a:b", "\xC3\xA9", "all"})
    EXPECT_FALSE(is_node_name(bad)) << bad;
  EXPECT_EQ(not_a_node_name_text("a,b"), "Not a node name: a,b");
}
