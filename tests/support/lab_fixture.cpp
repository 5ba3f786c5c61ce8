/*
 * Fills the lab's fake services with canned JSON replies and builds the client configuration that
 * points at them. The constructor registers replies by method and path: ready text where the
 * answer does not depend on time, a handler where it is built for each request. Statistics are
 * computed from the clock at each request, while runs and threads are dated from `started`. The
 * systems list and the statistics both draw on kUpNodes, so a changed reading shows in both. The
 * paths registered in the constructor and the values set in config() have to agree.
 */
#include "support/lab_fixture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "corvenal/ground/json.hpp"

namespace corvenal::test {
namespace {

// UTC with a blank between date and time. A time_t holds whole seconds, so the milliseconds are a
// literal .000; the text is 24 characters long and sorts as text in time order.
std::string hub_time(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S.000Z", &tm);
  return buf;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// What an up node reads now. The hub's systems list carries these, and its
// last statistics record holds the same values: the gauges, the alerts, the
// tray and the charts' ends all agree.
struct Readings {
  const char* id;
  double cpu, mp, dt;
  double la[3];
  double mp_climb;  // memory per minute over the last hour
  double traffic;   // network and disk bytes against alpha's
};
// Order matters: systems_json() takes entry 0 for alpha and entry 1 for beta. The down node c3 has
// no entry, so it gets no statistics.
constexpr Readings kUpNodes[] = {
    {"a1", 10, 95, 61, {0.4, 0.3, 0.2}, 0.12, 1},
    {"b2", 37.6, 48, 52, {1.2, 1.0, 0.9}, 0, 3.5},
};

std::string systems_json() {
  const Readings& a = kUpNodes[0];
  const Readings& b = kUpNodes[1];
  return fmt::format(R"({{"items":[
{{"id":"{}","name":"alpha","host":"10.0.0.11","status":"up","info":{{"cpu":{},"mp":{},"dp":95,"dt":{},"u":864000,"la":[{},{},{}],"sv":[31,0],"v":"0.12.0"}}}},
{{"id":"{}","name":"beta","host":"10.0.0.12","status":"up","info":{{"cpu":{},"mp":{},"dp":63,"dt":{},"u":172800,"la":[{},{},{}],"sv":[24,1],"v":"0.12.0"}}}},
{{"id":"c3","name":"gamma","host":"10.0.0.13","status":"down"}}]}})",
                     a.id, a.cpu, a.mp, a.dt, a.la[0], a.la[1], a.la[2], b.id, b.cpu, b.mp, b.dt,
                     b.la[0], b.la[1], b.la[2]);
}

// per_unit is the number of steps in one unit: 10 keeps one decimal (37.64 becomes 37.6), 100
// keeps two.
double rounded(double v, double per_unit) { return std::round(v * per_unit) / per_unit; }

// An hour of per-minute records on whole minutes, the newest this minute and
// equal to the readings; older ones wander around them. In the order asked
// for, as the hub sorts: "-created" is newest first.
std::string stats_json(bool newest_first) {
  using namespace std::chrono;
  // Whole minutes make two requests within the same minute return identical records, since all
  // values below depend only on m.
  const auto minute = floor<minutes>(system_clock::now());
  std::string items;
  for (int i = 0; i < 60; ++i) {
    // m is a record's age in minutes, so newest first runs from 0 to 59 and the other order from
    // 59 to 0.
    const int m = newest_first ? i : 59 - i;
    const auto at = hub_time(minute - minutes(m));
    for (const Readings& r : kUpNodes) {
      // The sine is 0 at m = 0, which makes the newest record equal the reading. Alpha five
      // minutes ago: 10 + 6 * sin(5/3) is about 15.97, rounded to 16. The lower bound would matter
      // only for a reading below 6.
      const double cpu = rounded(std::max(0.0, r.cpu + 6 * std::sin(m / 3.0)), 10);
      // The climb is subtracted because m counts backwards. Alpha at m = 59: 95 - 0.12 * 59 =
      // 87.92, and the wave adds about 1.23, giving 89.1. The clamp keeps the value between 0 and
      // 100 if the readings are changed.
      const double mp =
          rounded(std::clamp(r.mp - r.mp_climb * m + 1.5 * std::sin(m / 4.0), 0.0, 100.0), 10);
      const double temp = rounded(r.dt + 3 * std::sin(m / 5.0), 10);
      const double load = rounded(std::max(0.0, r.la[0] + 0.3 * std::sin(m / 6.0)), 100);
      if (!items.empty()) items += ",";
      // At m = 0 alpha's b is 12000 and 48000 and its dio 2048 and 4096; beta's are 3.5 times
      // that, such as 42000 and 7168. These grow with age, and of the la values only the first
      // wanders.
      items += fmt::format(
          R"({{"system":"{}","created":"{}","stats":{{"cpu":{},"mp":{},"b":[{},{}],"dio":[{},{}],"t":{{"cpu":{}}},"la":[{},{},{}]}}}})",
          r.id, at, cpu, mp, std::round(r.traffic * (12000 + m * 300)),
          std::round(r.traffic * (48000 + m * 900)), std::round(r.traffic * 2048 * (m + 1)),
          std::round(r.traffic * 4096 * (m + 1)), temp, load, r.la[1], r.la[2]);
    }
  }
  return "{\"items\":[" + items + "]}";
}

// Semaphore (2.10+) names each run's template in tpl_alias.
std::string tasks_json(std::chrono::system_clock::time_point now) {
  auto at = [&](int minutes) { return rfc3339(now - std::chrono::minutes(minutes)); };
  // The numbered arguments let one time fill several fields. Run 121 started 50 minutes ago and
  // ended 44 minutes ago, so it took six minutes; the running one has no end, and the stopped one
  // starts and ends at the same moment.
  return fmt::format(R"([
{{"id":121,"template_id":4,"status":"error","created":"{0}","start":"{0}","end":"{1}","message":"nightly","tpl_alias":"Backup volumes","user_name":"ops"}},
{{"id":120,"template_id":3,"status":"success","created":"{2}","start":"{2}","end":"{3}","message":"","tpl_alias":"Update packages","user_name":"ops"}},
{{"id":119,"template_id":2,"status":"running","created":"{4}","start":"{4}","message":"","tpl_alias":"Rotate certificates"}},
{{"id":118,"template_id":1,"status":"stopped","created":"{5}","start":"{5}","end":"{5}","message":"","tpl_alias":"Prune container images"}}])",
                     at(50), at(44), at(130), at(121), at(3), at(400));
}

std::string shell_json(const std::string& node, std::chrono::system_clock::time_point now) {
  auto at = [&](int minutes) { return rfc3339(now - std::chrono::minutes(minutes)); };
  // Only "alpha" selects this reply; any other name gets the one below. Thread t1 has a turn begun
  // 12 minutes ago with 3 of 5 steps done, t2 waits for input, and t3 has no session.
  if (node == "alpha")
    return fmt::format(
        R"({{"projects":[{{"id":"p1","title":"homelab"}},{{"id":"p2","title":"dotfiles"}}],
"threads":[
{{"id":"t1","projectId":"p1","title":"Fix the nightly backup script","updatedAt":"{0}","branch":"fix/backup",
 "modelSelection":{{"model":"gpt-5"}},"session":{{"status":"running","providerName":"codex","activeTurnId":"turn-9"}},
 "activityRunStartedAt":"{1}","planProgress":{{"step":"Run the restore test","completedSteps":3,"totalSteps":5}}}},
{{"id":"t2","projectId":"p1","title":"Which disk should hold the new volume?","updatedAt":"{2}",
 "hasPendingUserInput":true,"session":{{"status":"waiting","providerName":"claude"}}}},
{{"id":"t3","projectId":"p2","title":"Tidy shell aliases","updatedAt":"{3}","status":"idle"}}]}})",
        at(1), at(12), at(4), at(300));
  return fmt::format(R"({{"projects":[{{"id":"q1","title":"media-server"}}],
"threads":[
{{"id":"u1","projectId":"q1","title":"Transcode queue keeps stalling","updatedAt":"{0}",
 "pendingBackgroundTasks":[{{"id":"bg1"}}],"session":{{"status":"ready","providerName":"codex"}}}},
{{"id":"u2","projectId":"q1","title":"Upgrade the reverse proxy","updatedAt":"{1}","status":"failed"}}]}})",
                     at(2), at(90));
}

}  // namespace

LabFixture::LabFixture() {
  forgejo.on(
      "GET", "/api/v1/orgs/drumal-lab/actions/runners",
      Reply{200, R"([{"id":1,"name":"runner-linux-1","status":"active","labels":["linux","x64"]},
{"id":2,"name":"runner-linux-2","status":"idle","labels":["ubuntu-latest","Linux"]},
{"id":3,"name":"runner-mac","status":"idle","labels":["macos","arm64"]},
{"id":4,"name":"runner-win","status":"offline","labels":["windows"]}])"});
  // The handler reads `started` through this, so the fixture must stay at its address while
  // requests can arrive.
  wendra_alpha.on("GET", "/api/orchestration/shell", [this](const LoggedRequest&) {
    return Reply{200, shell_json("alpha", started)};
  });
  wendra_beta.on("GET", "/api/orchestration/shell", [this](const LoggedRequest&) {
    return Reply{200, shell_json("beta", started)};
  });
  beszel.on("POST", "/api/collections/users/auth-with-password",
            Reply{200, R"({"token":"hub-session","record":{"id":"u1"}})"});
  beszel.on("GET", "/api/collections/systems/records", Reply{200, systems_json()});
  // Only the literal text sort=-created gives newest first; a query without it gets the oldest
  // record first.
  beszel.on("GET", "/api/collections/system_stats/records", [](const LoggedRequest& r) {
    return Reply{200, stats_json(r.query.find("sort=-created") != std::string::npos)};
  });
  semaphore.on("GET", "/api/project/1/tasks/last", [this](const LoggedRequest&) {
    return Reply{200, tasks_json(started)};
  });
  semaphore.on("GET", "/api/project/1/schedules",
               Reply{200, R"([{"name":"Nightly backup","cron_format":"0 3 * * *","active":true},
{"name":"Weekly updates","cron_format":"0 4 * * 0","active":false}])"});
  semaphore.on("GET", "/api/projects",
               Reply{200, R"([{"id":1,"name":"Drumal"},{"id":7,"name":"Drumal quick tasks"}])"});
}

Config LabFixture::config() const {
  Config c = Config::defaults();
  c.beszel_url = beszel.base();
  c.semaphore_url = semaphore.base();
  // Must match the project number in the runs and schedules paths that the constructor registers.
  c.semaphore_project = 1;
  c.poll_seconds = 5;
  c.op_account = "";
  // With fake_op_script() a reference resolves to "lab-" and its last part, here
  // lab-beszel-identity.
  c.beszel_identity_ref = "op://lab/beszel-identity";
  c.beszel_password_ref = "op://lab/beszel-password";
  c.semaphore_token_ref = "op://lab/semaphore-token";
  c.forgejo_url = forgejo.base();
  c.forgejo_address = "";
  // Part of the registered runners path, so both have to change together.
  c.forgejo_org = "drumal-lab";
  c.forgejo_token_ref = "op://lab/forgejo-token";
  return c;
}

// Any name but "alpha" gets beta's address. The node name is joined in without JSON escaping, so
// it must hold no quote or backslash.
std::string LabFixture::wendra_token_json(const std::string& node) const {
  const FakeService& server = node == "alpha" ? wendra_alpha : wendra_beta;
  return R"({"base":")" + server.base() + R"(","token":"lab-)" + node +
         R"(","expires":"2099-01-01T00:00:00Z"})";
}

std::string LabFixture::config_json() const { return config().to_pretty_json(); }

std::string fake_op_script() {
  return "#!/bin/sh\n# op read REF [--account A]\n[ \"$1\" = read ] || exit 2\n"
         "printf 'lab-%s\\n' \"${2##*/}\"\n";
}

}  // namespace corvenal::test
