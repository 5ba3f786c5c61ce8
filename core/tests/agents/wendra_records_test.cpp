/*
 * Checks which JSON bodies decode_shell turns into projects and threads, and which it refuses.
 * Small helpers wrap thread text in a shell, so a case can vary one member while the rest stays
 * valid. Records may arrive as objects with named members or as arrays read by position, and both
 * forms are checked for missing, null and surplus values. A fault in one record makes the whole
 * decode fail, so callers get a full shell or an error.
 */
#include <gtest/gtest.h>

#include "corvenal/agents/wendra.hpp"

using namespace corvenal;
using namespace corvenal::wendra;

namespace {

// These four members are enough for a thread to decode. The +02:00 offset lets the tests see that
// times are converted to UTC.
constexpr const char* kMinimalThread =
    R"({"id":"t1","projectId":"p1","title":"Fix it","updatedAt":"2025-03-01T12:00:00+02:00"})";

// The two arguments differ in form: threads is a comma-separated list without brackets, while
// projects brings its own brackets.
std::string shell_with(const std::string& threads, const std::string& projects = "[]") {
  return R"({"projects":)" + projects + R"(,"threads":[)" + threads + "]}";
}

// Drops the closing brace, appends the extra members and closes the object again. The extra text
// must hold at least one member, or the added comma makes the JSON invalid. A name already in the
// minimal thread ends up there twice, which one of the reject cases uses on purpose.
std::string thread_with(const std::string& extra) {
  std::string t = kMinimalThread;
  t.pop_back();
  return t + "," + extra + "}";
}

}  // namespace

TEST(WendraRecords, EmptyShellAndMinimalThread) {
  auto empty = decode_shell(R"({"projects":[],"threads":[]})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->projects.empty());
  EXPECT_TRUE(empty->threads.empty());

  auto s = decode_shell(shell_with(kMinimalThread, R"([{"id":"p1","title":"Lab"}])"));
  ASSERT_TRUE(s.ok()) << s.error().display();
  // Stops the test before the index below if the thread is missing.
  ASSERT_EQ(s->threads.size(), 1u);
  const Thread& t = s->threads[0];
  EXPECT_EQ(t.id, "t1");
  EXPECT_EQ(t.projectId, "p1");
  EXPECT_EQ(t.title, "Fix it");
  // An absent model selection is a JSON null value, unlike the optional fields further down, which
  // are empty. Absent flags read as false and an absent task list as an empty list.
  EXPECT_TRUE(t.modelSelection.is_null());
  EXPECT_FALSE(t.hasPendingApprovals);
  EXPECT_FALSE(t.hasPendingUserInput);
  EXPECT_TRUE(t.pendingBackgroundTasks.empty());
  EXPECT_FALSE(t.branch || t.session || t.planProgress || t.latestTurn || t.archivedAt ||
               t.pendingRuntimeRequest || t.status || t.snoozedUntil);
  // 12:00 at +02:00 is 10:00 UTC.
  EXPECT_EQ(t.updatedAt, *parse_rfc3339("2025-03-01T10:00:00Z"));
  EXPECT_EQ(s->projects[0].title, "Lab");
}

// Sets nearly every member, with a null time and an unknown nested member among them. The unknown
// one must be skipped without failing the decode.
TEST(WendraRecords, FullThreadObjectForm) {
  auto s = decode_shell(shell_with(thread_with(
      R"("modelSelection":{"model":"m1","x":[1,{"y":null}]},"branch":"main",
         "archivedAt":null,"settledOverride":"settled","snoozedUntil":"2025-03-02T00:00:00Z",
         "latestTurn":{"startedAt":"2025-03-01T09:00:00.123456789Z","completedAt":null},
         "session":{"status":"running","providerName":"codex","activeTurnId":"turn-9"},
         "hasPendingApprovals":true,"hasPendingUserInput":false,"backgroundLiveness":"alive",
         "planProgress":{"step":"tests","completedSteps":4294967295,"totalSteps":7},
         "status":"idle","activityRunStatus":"running","providerInstanceId":"inst",
         "latestRunStartedAt":"2025-03-01T08:00:00Z","activityRunStartedAt":"2025-03-01T08:30:00Z",
         "pendingRuntimeRequest":{"kind":"auth_refresh"},"pendingBackgroundTasks":[1,"x",null],
         "unknown":{"nested":[1,2,{"a":"b"}]})")));
  ASSERT_TRUE(s.ok()) << s.error().display();
  const Thread& t = s->threads[0];
  EXPECT_EQ(t.modelSelection["model"], "m1");
  EXPECT_EQ(t.branch, "main");
  EXPECT_FALSE(t.archivedAt);
  EXPECT_EQ(t.settledOverride, "settled");
  ASSERT_TRUE(t.latestTurn && t.latestTurn->startedAt);
  // All nine fraction digits survive, so times aren't rounded to milliseconds or microseconds.
  EXPECT_EQ(t.latestTurn->startedAt->nanos, 123456789u);
  EXPECT_FALSE(t.latestTurn->completedAt);
  ASSERT_TRUE(t.session);
  EXPECT_EQ(t.session->status, "running");
  EXPECT_EQ(t.session->activeTurnId, "turn-9");
  EXPECT_TRUE(t.hasPendingApprovals);
  ASSERT_TRUE(t.planProgress);
  // This is 2^32 - 1, the largest step count accepted. The reject table tries the next number up.
  EXPECT_EQ(t.planProgress->completedSteps, 4294967295u);
  EXPECT_EQ(t.planProgress->totalSteps, 7u);
  EXPECT_EQ(t.activityRunStatus, "running");
  EXPECT_EQ(t.pendingRuntimeRequest->kind, "auth_refresh");
  // The list holds a number, a string and a null, so its elements aren't held to one type.
  EXPECT_EQ(t.pendingBackgroundTasks.size(), 3u);
  EXPECT_EQ(t.activityRunStartedAt, parse_rfc3339("2025-03-01T08:30:00Z"));
}

// For these members an explicit null means the same as leaving the member out. That doesn't hold
// for the flags and the task list, whose null is refused in the reject table.
TEST(WendraRecords, NullOptionalsGiveNone) {
  auto s = decode_shell(shell_with(thread_with(
      R"("modelSelection":null,"branch":null,"session":null,"planProgress":null,
         "latestTurn":null,"pendingRuntimeRequest":null,"status":null)")));
  ASSERT_TRUE(s.ok()) << s.error().display();
  const Thread& t = s->threads[0];
  EXPECT_TRUE(t.modelSelection.is_null());
  EXPECT_FALSE(t.branch || t.session || t.planProgress || t.latestTurn || t.pendingRuntimeRequest ||
               t.status);
}

// Each body breaks one rule. Counts must be written as plain integers: 2.0 and 1e2 are refused
// although their values are whole, and so are -1 and 4294967296, which lie just outside the 32-bit
// unsigned range. A repeated member is an error, so neither value wins.
TEST(WendraRecords, ObjectFormRejects) {
  // Used as a valid first thread, to show that a bad second thread rejects the whole shell and
  // isn't just dropped from the list.
  const std::string good = kMinimalThread;
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"no threads", R"({"projects":[]})"},
      {"no projects", R"({"threads":[]})"},
      {"empty body", ""},
      {"white space only", " \n"},
      {"second value", R"({"projects":[],"threads":[]}{})"},
      {"stray bracket", R"({"projects":[],"threads":[]}])"},
      {"threads not a list", R"({"projects":[],"threads":{}})"},
      {"project without title", shell_with("", R"([{"id":"p"}])")},
      {"project id a number", shell_with("", R"([{"id":1,"title":"x"}])")},
      {"thread without updatedAt",
       shell_with(good + R"(,{"id":"t2","projectId":"p","title":"x"})")},
      {"updatedAt null", shell_with(R"({"id":"t","projectId":"p","title":"x","updatedAt":null})")},
      {"updatedAt not a date",
       shell_with(R"({"id":"t","projectId":"p","title":"x","updatedAt":"yesterday"})")},
      {"hasPendingApprovals null", shell_with(thread_with(R"("hasPendingApprovals":null)"))},
      {"hasPendingUserInput a string", shell_with(thread_with(R"("hasPendingUserInput":"yes")"))},
      {"pendingBackgroundTasks null", shell_with(thread_with(R"("pendingBackgroundTasks":null)"))},
      {"session without status", shell_with(thread_with(R"("session":{"providerName":"x"})"))},
      {"completedSteps 2.0",
       shell_with(
           thread_with(R"("planProgress":{"step":"s","completedSteps":2.0,"totalSteps":3})"))},
      {"completedSteps -1",
       shell_with(
           thread_with(R"("planProgress":{"step":"s","completedSteps":-1,"totalSteps":3})"))},
      {"completedSteps 2^32",
       shell_with(thread_with(
           R"("planProgress":{"step":"s","completedSteps":4294967296,"totalSteps":3})"))},
      {"totalSteps 1e2",
       shell_with(
           thread_with(R"("planProgress":{"step":"s","completedSteps":1,"totalSteps":1e2})"))},
      {"member twice", shell_with(thread_with(R"("title":"again")"))},
      {"runtime request without kind", shell_with(thread_with(R"("pendingRuntimeRequest":{})"))},
      {"branch a number", shell_with(thread_with(R"("branch":5)"))},
      {"byte-order mark", "\xEF\xBB\xBF{\"projects\":[],\"threads\":[]}"},
  };
  for (const auto& c : cases) {
    auto s = decode_shell(c.body);
    ASSERT_FALSE(s.ok()) << c.name;
    // Every cause gives the same display text, so a failure here can be told apart only by the
    // case name.
    EXPECT_EQ(s.error().display(), "unexpected response") << c.name;
  }
}

// White space after the value is allowed, while a second value or a stray bracket is refused.
TEST(WendraRecords, TrailingLineFeedAccepted) {
  EXPECT_TRUE(decode_shell("{\"projects\":[],\"threads\":[]}\n").ok());
}

// Trailing elements may be left out if they have a default, but the array may not be longer than
// the record. A thread needs six elements because updatedAt is the sixth, and it may have up to
// 23. A session needs its status, so an empty one fails, while an empty turn passes because both
// of its times are optional. A null in thirteenth place fails because hasPendingApprovals can't be
// null, just as in the object form.
TEST(WendraRecords, PositionalForms) {
  struct Case {
    const char* name;
    std::string body;
    bool accepted;
  } cases[] = {
      {"shell of two arrays", R"([[],[]])", true},
      {"shell of one element", R"([[]])", false},
      {"shell of three", R"([[],[],[]])", false},
      {"project array", R"([[["p1","Lab"]],[]])", true},
      {"project of one", R"([[["p1"]],[]])", false},
      {"thread of six", R"([[],[["t","p","x",null,null,"2025-01-01T00:00:00Z"]]])", true},
      {"thread of five", R"([[],[["t","p","x",null,null]]])", false},
      {"thread of 23",
       R"([[],[["t","p","x",{"model":"m"},"b","2025-01-01T00:00:00Z",null,null,null,null,
          [null,"2025-01-01T00:00:00Z"],["idle"],false,true,null,["s",1,2],null,null,null,
          null,null,["input"],[]]]])",
       true},
      {"thread of 24",
       R"([[],[["t","p","x",null,null,"2025-01-01T00:00:00Z",null,null,null,null,null,null,
          false,false,null,null,null,null,null,null,null,null,[],0]]])",
       false},
      {"session of three",
       R"([[],[["t","p","x",null,null,"2025-01-01T00:00:00Z",null,null,null,null,null,["s","n","a"]]]])",
       true},
      {"session of zero",
       R"([[],[["t","p","x",null,null,"2025-01-01T00:00:00Z",null,null,null,null,null,[]]]])",
       false},
      {"turn of zero",
       R"([[],[["t","p","x",null,null,"2025-01-01T00:00:00Z",null,null,null,null,[]]]])", true},
      {"turn of three",
       R"([[],[["t","p","x",null,null,"2025-01-01T00:00:00Z",null,null,null,null,[null,null,null]]]])",
       false},
      {"boolean null in array",
       R"([[],[["t","p","x",null,null,"2025-01-01T00:00:00Z",null,null,null,null,null,null,null]]])",
       false},
      {"plan of two",
       R"([[],[["t","p","x",null,null,"2025-01-01T00:00:00Z",null,null,null,null,null,null,false,false,null,["s",1]]]])",
       false},
  };
  for (const auto& c : cases) {
    auto s = decode_shell(c.body);
    // The transport text gives the decoder's own reason and is read only on failure, since a
    // successful result has no error to ask for.
    EXPECT_EQ(s.ok(), c.accepted) << c.name << (s.ok() ? "" : ": " + s.error().transport().text);
  }
  // Index 7 is the row "thread of 23". Adding or removing a row above it shifts the index, and the
  // checks below would then read another body.
  auto full = decode_shell(cases[7].body);
  ASSERT_TRUE(full.ok());
  const Thread& t = full->threads[0];
  EXPECT_EQ(t.modelSelection["model"], "m");
  // Only the fourteenth element is true and the thirteenth is false, so swapping the two flags
  // would be noticed.
  EXPECT_TRUE(t.hasPendingUserInput);
  EXPECT_EQ(t.session->status, "idle");
  EXPECT_EQ(t.planProgress->totalSteps, 2u);
  EXPECT_EQ(t.pendingRuntimeRequest->kind, "input");
  // The turn array is a null followed by a time, which fixes the order as start first, then
  // completion.
  EXPECT_TRUE(t.latestTurn->completedAt);
  EXPECT_FALSE(t.latestTurn->startedAt);
}

TEST(WendraRecords, TooDeepOrTooLargeIsRejected) {
  // The brackets balance and sit in an unknown member, so the nesting depth is what gets the body
  // refused. Skipped members count towards the limit too.
  std::string deep(100, '[');
  deep += std::string(100, ']');
  auto s = decode_shell(shell_with(thread_with("\"x\":" + deep)));
  EXPECT_FALSE(s.ok());
  // 17u << 20 is 17,825,792 characters, or 17 MiB, in one unknown string. The JSON is well formed,
  // so its size is the reason for the refusal.
  std::string big = shell_with(thread_with("\"x\":\"" + std::string(17u << 20, 'a') + "\""));
  EXPECT_FALSE(decode_shell(big).ok());
}
