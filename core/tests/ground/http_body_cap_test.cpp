// Each service read takes a body only up to what that answer can hold.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "corvenal/services/beszel.hpp"
#include "corvenal/services/forgejo.hpp"
#include "corvenal/services/semaphore.hpp"
#include "support/fake_service.hpp"
#include "support/test_ca.hpp"

namespace corvenal {
namespace {

using test::FakeService;
using test::Reply;

// The server writes 5000 blanks in pieces of 500. Against a cap of 1000, two pieces fit exactly
// and the third would pass it, so progress may be reported twice at most. The limit is an upper
// bound, which leaves room for refusing the sized answer sooner, from its announced length.
TEST(HttpBodyCap, BodyIsRefusedOncePastTheCap) {
  FakeService svc;
  const std::string body(5000, ' ');
  svc.on("GET", "/sized", Reply{200, body, "application/json", {}, {}, {}, false, 500});
  svc.on("GET", "/chunked", Reply{200, body, "application/json", {}, {}, {}, false, 500, true});
  auto client = HttpClient::create({}).value();
  struct Case {
    const char* path;
    size_t progress_calls_at_most;
  } cases[] = {{"/sized", 2}, {"/chunked", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest req{"GET", svc.base() + c.path};
    req.max_body_bytes = 1000;
    size_t calls = 0;
    req.on_progress = [&](uint64_t, std::optional<uint64_t>) { ++calls; };
    auto r = client->send(req);
    // Going past the cap doesn't fail the send: the status has arrived, so the answer comes back
    // and the refusal sits in body_error. A caller that looks only at ok() would miss it.
    ASSERT_TRUE(r.ok()) << r.error().text;
    ASSERT_TRUE(r->body_error.has_value());
    EXPECT_EQ(r->body_error->text, "response body too large");
    EXPECT_LE(r->body.size(), 1000u);
    EXPECT_LE(calls, c.progress_calls_at_most);
    EXPECT_EQ(decode_json<json::Value>(r.value()).error().display(), "unexpected response");
  }
}

// A valid answer padded with white space to the given size.
std::string padded(std::string json, size_t size) {
  // JSON allows white space after the value, so padding changes the size and nothing else. resize
  // would also cut, so size must be no smaller than the text passed in.
  json.resize(size, ' ');
  return json;
}

// One service read: the route to answer, a small body its client accepts, the cap under test, and
// a call that runs the read against a given server.
struct CapCase {
  const char* name;
  std::string method, path, body;
  size_t cap;
  std::function<std::string(const std::string& base)> call;  // "ok" or the display text
};

// Reduces results of different types to one text, so that all the calls in the table can share a
// signature and be compared with plain strings.
template <class T>
std::string outcome(const Result<T, HttpError>& r) {
  return r ? "ok" : r.error().display();
}

HttpClientPtr plain_client() {
  HttpOptions o;
  o.timeout = std::chrono::milliseconds(10000);
  return HttpClient::create(o).value();
}

// Each call builds its own client from the base address, because the server and its port exist
// only once the test loop has started them.
std::vector<CapCase> cap_cases() {
  const std::string kSystems = R"({"items":[{"id":"s","name":"n","status":"up"}]})";
  const std::string kStats = R"({"items":[]})";
  const std::string kTask =
      R"({"id":7,"template_id":2,"status":"waiting","created":"2026-03-01T10:00:00Z"})";
  std::vector<CapCase> cases;
  // This one asks for the token directly, so the login answer itself is what gets padded. The two
  // Beszel reads below log in first and pad the answer that follows.
  cases.push_back({"beszel login", "POST", "/api/collections/users/auth-with-password",
                   R"({"token":"t"})", beszel::kLoginBodyCap, [](const std::string& base) {
                     return outcome(BeszelClient(plain_client(), base).token("i", "p", true));
                   }});
  cases.push_back({"beszel systems", "GET", "/api/collections/systems/records", kSystems,
                   beszel::kSystemsBodyCap, [](const std::string& base) {
                     BeszelClient c(plain_client(), base);
                     return outcome(c.systems("i", "p"));
                   }});
  cases.push_back({"beszel stats", "GET", "/api/collections/system_stats/records", kStats,
                   beszel::kStatsBodyCap, [](const std::string& base) {
                     BeszelClient c(plain_client(), base);
                     return outcome(c.history("i", "p", 60));
                   }});
  cases.push_back({"semaphore tasks", "GET", "/api/project/1/tasks/last", "[]",
                   semaphore::kListBodyCap, [](const std::string& base) {
                     return outcome(SemaphoreClient(plain_client(), base, 1).last_tasks("t"));
                   }});
  cases.push_back({"semaphore task", "GET", "/api/project/1/tasks/7", kTask,
                   semaphore::kRecordBodyCap, [](const std::string& base) {
                     return outcome(SemaphoreClient(plain_client(), base, 1).task("t", 7));
                   }});
  cases.push_back({"semaphore output", "GET", "/api/project/1/tasks/7/output", "[]",
                   semaphore::kOutputBodyCap, [](const std::string& base) {
                     return outcome(SemaphoreClient(plain_client(), base, 1).task_output("t", 7));
                   }});
  cases.push_back({"semaphore projects", "GET", "/api/projects", "[]", semaphore::kListBodyCap,
                   [](const std::string& base) {
                     return outcome(SemaphoreClient(plain_client(), base, 1).projects("t"));
                   }});
  return cases;
}

TEST(HttpBodyCap, EachServiceReadHasItsOwnCap) {
  const std::string login = R"({"token":"t"})";
  for (auto& c : cap_cases()) {
    // The two sizes pin the boundary: a body of exactly the cap is read, and one blank more is
    // refused. Since both hold the same JSON, only the length can make the difference.
    for (size_t size : {c.cap, c.cap + 1}) {
      SCOPED_TRACE(fmt::format("{} with {} bytes", c.name, size));
      FakeService svc;
      // Reads that sign in first need a small login answer to get as far as the padded one. The
      // login case is left out because its own padded reply goes on this same path.
      if (c.path != "/api/collections/users/auth-with-password")
        svc.on("POST", "/api/collections/users/auth-with-password", Reply{200, login});
      svc.on(c.method, c.path, Reply{200, padded(c.body, size)});
      EXPECT_EQ(c.call(svc.base()), size == c.cap ? "ok" : "unexpected response");
    }
  }
  // The stats cap plus one byte still fits the client's default limit, so the refusal above must
  // come from the cap of that read and not from the default.
  EXPECT_LT(beszel::kStatsBodyCap, HttpOptions{}.max_body_bytes);
}

// Kept out of the table because this client is built by forgejo_http_client, needs TLS, and takes
// its trust from trust_test_cert, which has to run before the client is made.
TEST(HttpBodyCap, ForgejoPage) {
  test::trust_test_cert(10000);
  FakeService svc(true);
  const std::string url = fmt::format("https://git.corvenal.test:{}/", svc.port());
  const std::string path = "/api/v1/orgs/lab/actions/runners";
  for (size_t size : {forgejo::kPageBodyCap, forgejo::kPageBodyCap + 1}) {
    SCOPED_TRACE(size);
    // The second round registers the same path again, and relies on the newer, longer reply being
    // the one served.
    svc.on("GET", path, Reply{200, padded("[]", size)});
    auto client = ForgejoClient(forgejo_http_client(url, "127.0.0.1").value(), url);
    auto r = client.runners("lab", "tok");
    EXPECT_EQ(r ? std::string("ok") : r.error().display(),
              size == forgejo::kPageBodyCap ? "ok" : "unexpected response");
  }
}

}  // namespace
}  // namespace corvenal
