/*
 * Answers the demo's pairing from start to end. A task started for a lab node gets a bootstrap
 * token, the task's output shows it in a pairing link, the agent server trades it once for an
 * access token, and that token opens the shell listing. The node's name travels along through
 * tasks_, bootstraps_ and access_, which the request handlers share under mu_. The update feed
 * names this build's own version.
 */
#include "demo_lab_services.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "corvenal/ground/url.hpp"

namespace corvenal::demo {
namespace {

constexpr uint32_t kQuickTaskProject = 7;  // "Drumal quick tasks" in the lab's project list
constexpr uint64_t kPairTemplate = 12;
const char* const kLabNodes[] = {"alpha", "beta", "gamma"};  // the lab's Beszel nodes

// Four 32-bit draws, each padded to eight hex digits (0x2a gives 0000002a), make 32 characters
// that need no escaping in a link or a form.
std::string random_token() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", rd());
  return out;
}

// gmtime_r fills the caller's own tm, so request threads can format times side by side; gmtime
// would share one buffer among them.
std::string rfc3339_in(std::chrono::minutes ahead) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// application/x-www-form-urlencoded pairs.
std::map<std::string, std::string> form_fields(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  // For "a=1&b=2" the pieces start at 0 and 4, and i = 8 ends the loop. i may equal the size,
  // after a trailing & or for an empty body; that empty piece has no = and is skipped.
  while (i <= body.size()) {
    size_t amp = body.find('&', i);
    if (amp == std::string::npos) amp = body.size();
    std::string pair = body.substr(i, amp - i);
    size_t eq = pair.find('=');
    // The split comes before the decoding, so an encoded & or = inside a value stays part of it. A
    // repeated name keeps its last value.
    if (eq != std::string::npos)
      out[percent_decode(pair.substr(0, eq), true)] = percent_decode(pair.substr(eq + 1), true);
    i = amp + 1;
  }
  return out;
}

test::Reply json_reply(int status, const nlohmann::json& body) { return {status, body.dump()}; }

nlohmann::json task_json(uint64_t id, const char* status) {
  return {{"id", id}, {"template_id", kPairTemplate}, {"status", status}};
}

}  // namespace

// The handlers keep a pointer to this object, so it must stay where it was built for as long as
// the services run.
DemoLab::DemoLab() {
  const std::string quick = fmt::format("/api/project/{}", kQuickTaskProject);
  // Semaphore 2.13+: the pairing template lets a task override its limit
  // (the box is ticked); a template with nothing ticked has no task_params.
  // Runs end at once, so none waits behind another in the template's queue.
  lab.semaphore.on(
      "GET", "/api/info",
      test::Reply{200,
                  R"({"version":"2.13.0-75ffe9c-1742166024","ansible":"ansible [core 2.17.1]"})"});
  lab.semaphore.on(
      "GET", quick + "/templates",
      test::Reply{200, fmt::format(R"([{{"id":{},"name":"Pair Wendra device","app":"ansible",
"task_params":{{"allow_override_limit":true,"limit":[]}}}},
{{"id":13,"name":"Restart a service","app":"ansible"}}])",
                                   kPairTemplate)});
  lab.semaphore.on("POST", quick + "/tasks",
                   [this](const test::LoggedRequest& r) { return start_task(r); });
  // Task paths contain an id that is not known here, so the fallback takes them apart instead of a
  // fixed route.
  lab.semaphore.fallback([this](const test::LoggedRequest& r) { return task_route(r); });
  agent.on("POST", "/oauth/token", [this](const test::LoggedRequest& r) { return exchange(r); });
  agent.on("GET", "/api/orchestration/shell",
           [this](const test::LoggedRequest& r) { return shell(r); });
  // nlohmann::json turns a list of pairs that each begin with a string into an object, hence the
  // doubled braces around even a single key.
  const nlohmann::json feed = {
      {"version", CORVENAL_VERSION},
      {"platforms",
       {{"linux-x86_64",
         {{"url", updates.base() + "/corvenal-" CORVENAL_VERSION}, {"signature", ""}}}}}};
  updates.on("GET", "/update/latest.json", test::Reply{200, feed.dump()});
}

std::string DemoLab::update_feed() const { return updates.base() + "/update/latest.json"; }

std::string DemoLab::addresses() const {
  return fmt::format("Beszel {}, Semaphore {}, Forgejo {}, agent servers {} {} {}, update feed {}",
                     lab.beszel.base(), lab.semaphore.base(), lab.forgejo.base(),
                     lab.wendra_alpha.base(), lab.wendra_beta.base(), agent.base(), update_feed());
}

// A run of the pairing template on one node: the node must be one of the
// lab's, as Ansible's --limit would have it.
test::Reply DemoLab::start_task(const test::LoggedRequest& req) {
  // With exceptions off, a malformed body gives a discarded value, which is not an object and so
  // gets the 400. That check has to come first, as value() throws on anything but an object.
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object() || body.value("template_id", uint64_t{0}) != kPairTemplate)
    return json_reply(400, {{"error", "unknown template"}});
  // The node stays empty unless params.limit is a list of exactly one string. An empty or unknown
  // node still gets a task, but no token, and that is how the later requests recognise a failed
  // run.
  std::string node;
  auto limit = body.find("params");
  if (limit != body.end() && limit->is_object() && limit->contains("limit") &&
      (*limit)["limit"].is_array() && (*limit)["limit"].size() == 1 &&
      (*limit)["limit"][0].is_string())
    node = (*limit)["limit"][0].get<std::string>();
  QuickTask task{node, {}};
  for (const char* known : kLabNodes)
    if (node == known) task.bootstrap = random_token();
  std::lock_guard lock(mu_);
  const uint64_t id = next_task_++;
  // Must come before the move below, which empties the task's strings.
  if (!task.bootstrap.empty()) bootstraps_[task.bootstrap] = node;
  tasks_[id] = std::move(task);
  // The outcome is already settled, but the reply says waiting; the next request for the task
  // reports success or error.
  return json_reply(201, task_json(id, "waiting"));
}

// GET …/tasks/ID and …/tasks/ID/output of the quick-task project.
test::Reply DemoLab::task_route(const test::LoggedRequest& req) {
  const std::string prefix = fmt::format("/api/project/{}/tasks/", kQuickTaskProject);
  if (req.method != "GET" || req.path.rfind(prefix, 0) != 0)
    return {404, "not found", "text/plain"};
  std::string rest = req.path.substr(prefix.size());
  // "/output" has seven characters, and the > 7 asks for at least one more before it: "301/output"
  // is cut to "301".
  const bool output = rest.size() > 7 && rest.substr(rest.size() - 7) == "/output";
  if (output) rest.resize(rest.size() - 7);
  // Digits only, and at most nine of them, so stoull can neither throw nor overflow.
  if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos || rest.size() > 9)
    return {404, "not found", "text/plain"};
  const uint64_t id = std::stoull(rest);
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return {404, "not found", "text/plain"};
  const QuickTask& task = it->second;
  if (!output) return json_reply(200, task_json(id, task.bootstrap.empty() ? "error" : "success"));

  std::vector<std::string> lines = {"PLAY [Pair Wendra device] ******************************"};
  if (task.bootstrap.empty()) {
    lines = {"[WARNING]: Could not match supplied host pattern, ignoring: " + task.node,
             "ERROR! Specified inventory, host pattern and/or --limit leaves us with no hosts to "
             "target."};
  } else {
    const std::string link = agent.base() + "/pair#token=" + task.bootstrap;
    lines.push_back("TASK [Print the pairing link] **************************");
    // The raw string needs the x delimiter because its text contains )" after the expiry, which
    // would end a plain R"( literal. Doubled braces print as single ones.
    lines.push_back(fmt::format(R"x(ok: [{0}] => {{"msg": "{0}: {1} (expires {2})"}})x", task.node,
                                link, rfc3339_in(std::chrono::minutes(15))));
    lines.push_back("PLAY RECAP *********************************************");
    lines.push_back(task.node + " : ok=2 changed=1 unreachable=0 failed=0");
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& l : lines) out.push_back({{"task_id", id}, {"output", l}});
  return json_reply(200, out);
}

// The agent server's token endpoint: a bootstrap token is good once.
test::Reply DemoLab::exchange(const test::LoggedRequest& req) {
  auto form = form_fields(req.body);
  if (form["grant_type"] != "urn:ietf:params:oauth:grant-type:token-exchange")
    return json_reply(400, {{"error", "unsupported_grant_type"}});
  std::lock_guard lock(mu_);
  // A missing field reads as empty, and start_task() stores no empty token, so such a request ends
  // as invalid_grant too.
  auto it = bootstraps_.find(form["subject_token"]);
  if (it == bootstraps_.end()) return json_reply(400, {{"error", "invalid_grant"}});
  const std::string access = "demo-" + random_token();
  // The node is copied before the erase invalidates the iterator. Lookup and erase share one lock,
  // so two requests with the same token can't both succeed. The lifetime of 2592000 seconds is 30
  // days.
  access_[access] = it->second;
  bootstraps_.erase(it);
  return json_reply(200,
                    {{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", 2592000}});
}

test::Reply DemoLab::shell(const test::LoggedRequest& req) {
  const std::string auth = req.header("authorization");
  std::lock_guard lock(mu_);
  // Both branches give an iterator of access_, so one comparison with end() covers a wrong scheme
  // and an unknown token alike.
  auto it = auth.rfind("Bearer ", 0) == 0 ? access_.find(auth.substr(7)) : access_.end();
  if (it == access_.end()) return {401, R"({"error":"unauthorized"})"};
  nlohmann::json projects = nlohmann::json::array();
  projects.push_back({{"id", "d1"}, {"title", it->second + "-setup"}});
  return json_reply(200, {{"projects", projects}, {"threads", nlohmann::json::array()}});
}

}  // namespace corvenal::demo
