/*
 * Checks how strictly the Semaphore answers are decoded and how the body that starts a task is
 * written. Tables pair a JSON record with "ok" or the error text, and one() decodes each as a list
 * of one. Other tests then look at the decoded values. Taken together the rows separate fields
 * that may be missing, fields that may be null, and fields that must be there with the right type.
 */
#include <gtest/gtest.h>

#include "corvenal/http.hpp"
#include "corvenal/semaphore.hpp"

namespace corvenal {
namespace {

using namespace semaphore;

// Decodes a one-element list and reports "ok" or the failure text.
template <class T>
std::string one(const std::string& item, T* out = nullptr) {
  // Wrapping the item in brackets sends it through the list decoder, so one bad record makes the
  // whole list fail.
  auto r = decode_json<std::vector<T>>("[" + item + "]");
  if (!r) return r.error().display();
  // Written on success only; after a failure the caller's object is unchanged.
  if (out) *out = r->at(0);
  return "ok";
}

struct Case {
  const char* json;
  const char* want;  // "ok" or the display text
};

// Missing and null are different things here: `message` and `tpl_alias` may be left out but not be
// null, while `start` and `end` accept null. Ids must be written as unsigned 64-bit integers, so
// 1.0 fails although its value is whole, and 18446744073709551616 fails for being one above the
// maximum. An unknown key such as `playbook` is ignored, but a repeated `id` is refused.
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
  // The largest 64-bit id must arrive exactly; a detour through double would round it.
  EXPECT_EQ(t.id, UINT64_MAX);
  EXPECT_EQ(t.message, "");
  EXPECT_EQ(t.tpl_alias, "");
  EXPECT_FALSE(t.user_name);
  EXPECT_FALSE(t.start);
  ASSERT_TRUE(t.created);
  // The offset is applied: 10:00:00.5 at +01:00 is 09:00:00.5 UTC. The fraction is printed with
  // three digits, and the whole second below without any.
  EXPECT_EQ(format_rfc3339(*t.created), "2026-03-01T09:00:00.500Z");
  ASSERT_TRUE(t.end);
  EXPECT_EQ(format_rfc3339(*t.end), "9999-12-31T23:59:59Z");
}

TEST(SemaphoreRecords, OtherRecords) {
  // Project ids are 32 bits wide, unlike task ids: 4294967295 fits and the next number fails.
  const std::vector<Case> projects = {
      {R"({"id":4294967295,"name":"Drumal quick tasks"})", "ok"},
      {R"({"id":4294967296,"name":"x"})", "unexpected response"},
      {R"({"id":3})", "unexpected response"},
      {R"({"id":3,"name":null})", "unexpected response"},
  };
  for (const auto& c : projects) EXPECT_EQ(one<Project>(c.json), c.want) << c.json;

  // `active` is required and must be a boolean, so a schedule that does not state it is never
  // assumed to be on or off. `tpl_name` may be missing, which leaves it empty, but may not be
  // null.
  const std::vector<Case> schedules = {
      {R"({"name":"n","cron_format":"* * * * *","active":false})", "ok"},
      {R"({"name":"n","cron_format":"* * * * *"})", "unexpected response"},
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
  EXPECT_EQ(one<OutputLine>(R"({"output":""})"), "ok");
  EXPECT_EQ(one<OutputLine>(R"({"output":null})"), "unexpected response");

  // A list answer must be an array.
  EXPECT_EQ(decode_json<std::vector<Template>>(R"({"items":[]})").error().display(),
            "unexpected response");
}

// Pins the exact bytes: no spaces, keys in alphabetical order, quotes in the node name escaped and
// the largest template id written in full.
TEST(SemaphoreRecords, StartBodyIsCompactAndOrdered) {
  EXPECT_EQ(
      start_task_body(7, "edge", "Corvenal pairing for edge"),
      R"({"message":"Corvenal pairing for edge","params":{"limit":["edge"]},"template_id":7})");
  EXPECT_EQ(start_task_body(18446744073709551615u, "a\"b", ""),
            R"({"message":"","params":{"limit":["a\"b"]},"template_id":18446744073709551615})");
}

}  // namespace
}  // namespace corvenal
