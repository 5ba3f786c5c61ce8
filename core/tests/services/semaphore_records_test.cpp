/*
 * Checks how Semaphore's JSON answers decode into records, how a server version is parsed and how
 * the body that starts a task is written. Most tests pass one JSON object to one(), which wraps it
 * in a list, decodes it and reports "ok" or the failure text, optionally handing back the record.
 * Tables cover which keys may be missing or null, and longer samples show the shapes of different
 * server versions. No server or shared state is involved.
 */
#include <gtest/gtest.h>

#include "corvenal/ground/http.hpp"
#include "corvenal/services/semaphore.hpp"

namespace corvenal {
namespace {

using namespace semaphore;

// Decodes a one-element list and reports "ok" or the failure text.
template <class T>
std::string one(const std::string& item, T* out = nullptr) {
  auto r = decode_json<std::vector<T>>("[" + item + "]");
  if (!r) return r.error().display();
  // On failure the caller's record is left untouched, so tests that go on to read it assert "ok"
  // first.
  if (out) *out = r->at(0);
  return "ok";
}

// Shared by the tables for tasks, projects and schedules; the record type is chosen where one() is
// called.
struct Case {
  const char* json;
  const char* want;  // "ok" or the display text
};

// The times accept null, but message and tpl_alias may only be left out: a null there fails the
// record. Ids must be written as unsigned whole numbers, so 1.0 is refused like 1.5, and
// 18446744073709551616 is one too large for 64 bits. A repeated key fails even when both values
// agree, while an unknown key such as playbook is ignored.
TEST(SemaphoreRecords, TaskTable) {
  const std::vector<Case> cases = {
      {R"({"id":1,"template_id":2,"status":"success"})", "ok"},
      {R"({"id":1,"template_id":2,"status":"success","message":"m","tpl_alias":"Backup","user_name":"bob",
           "created":"2026-03-01T10:00:00.5+01:00","start":null,"end":null,"playbook":"x.yml"})",
       "ok"},
      {R"({"id":1,"template_id":2,"status":"success","message":null})", "unexpected response"},
      {R"({"id":1,"template_id":2,"status":"success","tpl_alias":null})", "unexpected response"},
      {R"({"id":1,"template_id":2})", "unexpected response"},
      {R"({"id":-1,"template_id":2,"status":"s"})", "unexpected response"},
      {R"({"id":1.5,"template_id":2,"status":"s"})", "unexpected response"},
      {R"({"id":1.0,"template_id":2,"status":"s"})", "unexpected response"},
      {R"({"id":18446744073709551616,"template_id":2,"status":"s"})", "unexpected response"},
      {R"({"id":1,"id":1,"template_id":2,"status":"s"})", "unexpected response"},
      {R"({"id":1,"template_id":2,"status":"s","created":"yesterday"})", "unexpected response"},
      {R"({"id":1,"template_id":2,"status":"s","user_name":5})", "unexpected response"},
  };
  for (const auto& c : cases) EXPECT_EQ(one<Task>(c.json), c.want) << c.json;
}

TEST(SemaphoreRecords, TaskFields) {
  Task t;
  ASSERT_EQ(one<Task>(R"({"id":18446744073709551615,"template_id":2,"status":"error","start":null,
                          "created":"2026-03-01T10:00:00.5+01:00","end":"9999-12-31T23:59:59Z"})",
                      &t),
            "ok");
  // The largest 64-bit id must survive exactly; passing through a double would round it.
  EXPECT_EQ(t.id, UINT64_MAX);
  // Missing texts become empty strings, but a missing user_name stays an empty optional, so the
  // two need different checks.
  EXPECT_EQ(t.message, "");
  EXPECT_EQ(t.tpl_alias, "");
  EXPECT_FALSE(t.user_name);
  EXPECT_FALSE(t.start);
  ASSERT_TRUE(t.created);
  // The offset is applied while decoding: 10:00:00.5 at +01:00 is 09:00:00.5 UTC, written with
  // three fraction digits.
  EXPECT_EQ(format_rfc3339(*t.created), "2026-03-01T09:00:00.500Z");
  ASSERT_TRUE(t.end);
  EXPECT_EQ(format_rfc3339(*t.end), "9999-12-31T23:59:59Z");
}

TEST(SemaphoreRecords, OtherRecords) {
  // Project ids are limited to 32 bits, unlike task ids: 4294967295 is the last one accepted and
  // 4294967296 is refused, not wrapped to 0.
  const std::vector<Case> projects = {
      {R"({"id":4294967295,"name":"Drumal quick tasks"})", "ok"},
      {R"({"id":4294967296,"name":"x"})", "unexpected response"},
      {R"({"id":3})", "unexpected response"},
      {R"({"id":3,"name":null})", "unexpected response"},
  };
  for (const auto& c : projects) EXPECT_EQ(one<Project>(c.json), c.want) << c.json;

  // The flag must be a real JSON boolean, so "yes" is refused. A template name may be absent,
  // which leaves it empty, but not null.
  const std::vector<Case> schedules = {
      {R"({"name":"n","cron_format":"* * * * *","active":false})", "ok"},
      {R"({"name":"n","cron_format":"* * * * *","active":"yes"})", "unexpected response"},
      {R"({"name":"n","cron_format":"* * * * *","active":true,"tpl_name":null})",
       "unexpected response"},
  };
  for (const auto& c : schedules) EXPECT_EQ(one<Schedule>(c.json), c.want) << c.json;
  Schedule s;
  ASSERT_EQ(one<Schedule>(R"({"name":"n","cron_format":"c","active":true,"id":4})", &s), "ok");
  EXPECT_EQ(s.tpl_name, "");

  EXPECT_EQ(one<Template>(R"({"id":7,"name":"Pair Wendra device","app":"ansible"})"), "ok");
  EXPECT_EQ(one<Template>(R"({"id":7})"), "unexpected response");
  // An empty line of output is valid and has to be kept apart from a null one, which is refused.
  EXPECT_EQ(one<OutputLine>(R"({"output":""})"), "ok");
  EXPECT_EQ(one<OutputLine>(R"({"output":null})"), "unexpected response");

  // A list answer must be an array.
  EXPECT_EQ(decode_json<std::vector<Template>>(R"({"items":[]})").error().display(),
            "unexpected response");
}

// Answers as the real servers write them, one shape per row.
TEST(SemaphoreRecords, RealAnswerShapes) {
  Task old_task;
  // Semaphore 2.10: start and end written null before the task runs.
  ASSERT_EQ(one<Task>(R"({"id":12,"template_id":3,"project_id":1,"status":"waiting","debug":false,
      "dry_run":false,"playbook":"","environment":"","limit":"","user_id":1,
      "created":"2024-05-02T08:00:00Z","start":null,"end":null,"message":"","commit_hash":null,
      "commit_message":"","build_task_id":null,"version":null,"arguments":null,
      "tpl_playbook":"pair.yml","tpl_alias":"Pair Wendra device","tpl_type":"","user_name":"admin"})",
                      &old_task),
            "ok");
  // A null start reads the same as a start that was left out, so callers need only one check for a
  // task that hasn't run.
  EXPECT_FALSE(old_task.start);
  EXPECT_FALSE(old_task.end);
  EXPECT_EQ(old_task.tpl_alias, "Pair Wendra device");

  Task new_task;
  // Semaphore 2.13+: a zone offset, and start, end, message, user_name left out when empty.
  ASSERT_EQ(one<Task>(R"({"id":40,"template_id":3,"project_id":1,"status":"running","playbook":"",
      "created":"2025-06-01T10:00:00.123456+02:00","params":{"limit":["alpha"]},"limit":"",
      "tpl_playbook":"pair.yml","tpl_alias":"Pair Wendra device","tpl_app":"ansible"})",
                      &new_task),
            "ok");
  ASSERT_TRUE(new_task.created);
  // 10:00 at +02:00 is 08:00 UTC, and all six fraction digits are kept.
  EXPECT_EQ(format_rfc3339(*new_task.created), "2025-06-01T08:00:00.123456Z");
  EXPECT_FALSE(new_task.start);
  EXPECT_EQ(new_task.message, "");
  EXPECT_FALSE(new_task.user_name);

  Schedule old_schedule;
  // Semaphore before 2.10.12: a schedule has neither name nor active.
  ASSERT_EQ(one<Schedule>(R"({"id":2,"cron_format":"0 3 * * *","project_id":1,"template_id":3,
      "repository_id":null,"last_commit_hash":null,"tpl_playbook":"backup.yml"})",
                          &old_schedule),
            "ok");
  // A missing active counts as true: a server that doesn't send the flag must not have its
  // schedules shown as switched off. The missing name becomes empty instead of failing the whole
  // list.
  EXPECT_EQ(old_schedule.name, "");
  EXPECT_TRUE(old_schedule.active);
  EXPECT_EQ(old_schedule.cron_format, "0 3 * * *");

  Template old_template;
  // Semaphore 2.10-2.12: a template carries no task_params.
  ASSERT_EQ(one<Template>(R"({"id":7,"project_id":9,"inventory_id":1,"repository_id":1,
      "environment_id":1,"name":"Pair Wendra device","playbook":"pair.yml","arguments":null,
      "allow_override_args_in_task":false,"description":null,"type":"","app":"ansible",
      "survey_vars":null,"last_task":null})",
                          &old_template),
            "ok");
  // An empty optional means the server said nothing about prompts, which differs from task_params
  // that are present and forbid a limit.
  EXPECT_FALSE(old_template.task_params);

  Template new_template;
  // Semaphore 2.13+: the Ansible prompts of the template in task_params.
  ASSERT_EQ(one<Template>(R"({"id":7,"project_id":9,"inventory_id":1,"name":"Pair Wendra device",
      "playbook":"pair.yml","app":"ansible","tasks":3,"task_params":{"allow_debug":false,
      "allow_override_inventory":false,"allow_override_limit":false,"limit":[],"tags":null}})",
                          &new_template),
            "ok");
  ASSERT_TRUE(new_template.task_params);
  EXPECT_FALSE(new_template.task_params->allow_override_limit);
  // Four forms, two questions. Any object, even {}, gives task_params a value, and only null
  // leaves it empty. The limit may be overridden only where the flag is literally true; a null or
  // missing flag counts as false.
  for (const char* params :
       {R"({"allow_override_limit":true})", R"({"allow_override_limit":null})", "{}", "null"}) {
    Template t;
    ASSERT_EQ(one<Template>(std::string(R"({"id":7,"name":"P","task_params":)") + params + "}", &t),
              "ok")
        << params;
    EXPECT_EQ(t.task_params.has_value(), std::string(params) != "null") << params;
    // The left side guards the arrow: for "null" there is no value to look into.
    EXPECT_EQ(t.task_params && t.task_params->allow_override_limit,
              std::string(params) == R"({"allow_override_limit":true})")
        << params;
  }
  EXPECT_EQ(one<Template>(R"({"id":7,"name":"P","task_params":{"allow_override_limit":"yes"}})"),
            "unexpected response");
}

// The version must be a JSON string; the bare number 2.13 is refused, as is an answer without it.
// The text itself is kept whole in Info, and parse_version() does the splitting later.
TEST(SemaphoreRecords, VersionOfTheServer) {
  // GET /api/info, Semaphore 2.8 and later.
  Info info;
  ASSERT_EQ(one<Info>(R"({"version":"2.13.0-75ffe9c-1742166024","ansible":"ansible [core 2.17.1]",
      "web_host":"","use_remote_runner":false,"premium_features":{}})",
                      &info),
            "ok");
  EXPECT_EQ(info.version, "2.13.0-75ffe9c-1742166024");
  EXPECT_EQ(one<Info>(R"({"ansible":"x"})"), "unexpected response");
  EXPECT_EQ(one<Info>(R"({"version":2.13})"), "unexpected response");

  // Exactly three numbers separated by dots are needed, followed by the end of the text or a dash:
  // "2.10.22" and "10.0.1-x" pass, "2.13", "2.13.0rc1" and a trailing blank don't. A part too
  // large for its type, as in "2.99999999999.0", gives no version instead of a wrapped number.
  const struct {
    const char* text;
    std::optional<Version> want;
  } cases[] = {
      {"2.13.0-75ffe9c-1742166024", Version{2, 13, 0}},
      {"2.12.4-1c5e2b4-1724159422", Version{2, 12, 4}},
      {"2.10.22", Version{2, 10, 22}},
      {"10.0.1-x", Version{10, 0, 1}},
      // A build from source says no version.
      {"undefined-75ffe9c-1742166024", std::nullopt},
      {"", std::nullopt},
      {"v2.13.0", std::nullopt},
      {"2.13", std::nullopt},
      {"2.13.", std::nullopt},
      {"2..0", std::nullopt},
      {"2.13.0rc1", std::nullopt},
      {"2.13.0 ", std::nullopt},
      {"2.99999999999.0", std::nullopt},
      {"-2.13.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
  // The parts compare from left to right: 12 against 13 decides before 9 and 0 are looked at.
  EXPECT_LT((Version{2, 12, 9}), (Version{2, 13, 0}));
}

TEST(SemaphoreRecords, StartBodyIsCompactAndOrdered) {
  // The host limit twice: 2.10-2.12 read only the top-level text, 2.13+ only params.limit.
  EXPECT_EQ(
      start_task_body(7, "edge", "Corvenal pairing for edge"),
      R"({"limit":"edge","message":"Corvenal pairing for edge","params":{"limit":["edge"]},"template_id":7})");
  // The quote must be escaped in both places the host appears, or the body would stop being valid
  // JSON. An empty message is still written, and the largest id comes out in full digits.
  EXPECT_EQ(
      start_task_body(18446744073709551615u, "a\"b", ""),
      R"({"limit":"a\"b","message":"","params":{"limit":["a\"b"]},"template_id":18446744073709551615})");
}

}  // namespace
}  // namespace corvenal
