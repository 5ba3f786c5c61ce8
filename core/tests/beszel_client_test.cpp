/*
 * Checks a client that logs in to a hub, caches the token it gets, and uses it to read systems and
 * history. The tests script a fake hub's replies per path, call the client, then look at the
 * result and at the requests the hub recorded: how many logins took place and which token each
 * read carried. A shared fake clock drives both the age of the cached token and the start of the
 * history window. A list of replies is served in order, so its order must match the order of the
 * calls.
 */
#include <gtest/gtest.h>

#include <thread>

#include "corvenal/beszel.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/test_ca.hpp"

namespace corvenal {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::FakeService;
using test::Reply;

const char* kLogin = "/api/collections/users/auth-with-password";
const char* kSystems = "/api/collections/systems/records";
const char* kStats = "/api/collections/system_stats/records";

// The token is spliced in unescaped, so it must not contain quotes or backslashes. The extra
// "record" object shows that unknown keys in a login reply are skipped.
std::string auth(const std::string& token) {
  return R"({"token":")" + token + R"(","record":{"id":"u1"}})";
}
const std::string kOneSystem = R"({"page":1,"items":[{"id":"s1","name":"edge","status":"up"}]})";
const std::string kTwoSystems =
    R"({"items":[{"id":"s1","name":"edge","status":"up"},{"id":"s2","name":"core","status":"down"}]})";
const std::string kEmpty = R"({"items":[]})";

class BeszelClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::trust_test_cert(3000);
    http = http_client().value();
  }
  // Each call builds a client with an empty token cache of its own, so the first read in a test
  // has to log in.
  BeszelClient make(const std::string& suffix = "") {
    return BeszelClient(http, hub.base() + suffix, clock);
  }
  // Headers come back in order of arrival, which lets a test tell which read used the old token
  // and which the new one.
  std::vector<std::string> auth_headers(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : hub.requests_to(path)) out.push_back(r.header("authorization"));
    return out;
  }

  FakeService hub;
  // Shared with the clients from make(), so advancing it here ages the tokens they hold.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  HttpClientPtr http;
};

TEST_F(BeszelClientTest, LoginAndReadCarryTheExactRequest) {
  hub.on("POST", kLogin, Reply{200, auth("tok-1")});
  hub.on("GET", kSystems, Reply{200, kTwoSystems});
  // Trailing slashes are trimmed from the base; otherwise the paths appended to it would start
  // with extra slashes.
  auto c = make("///");
  EXPECT_EQ(c.base(), hub.base());

  auto systems = c.systems("me@lab", "p\"w");
  ASSERT_TRUE(systems.ok()) << systems.error().display();
  ASSERT_EQ(systems->size(), 2u);
  EXPECT_EQ((*systems)[0].name, "edge");
  EXPECT_EQ((*systems)[1].status, "down");

  auto log = hub.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, kLogin);
  EXPECT_EQ(log[0].body, R"({"identity":"me@lab","password":"p\"w"})");
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].target, std::string(kSystems) + "?perPage=200&sort=name");
  EXPECT_EQ(log[1].header("authorization"), "tok-1");  // no scheme word
  for (const auto& r : log) {
    EXPECT_EQ(r.header("user-agent"), "corvenal/0.1.0");
    EXPECT_EQ(r.header("accept"), "*/*");
  }
}

// Age is counted from the login, not from the last use: 600 + 1199 = 1799 seconds still reuses
// "t1", and one second more reaches 1800 and logs in again, although the token was used just a
// second before.
TEST_F(BeszelClientTest, TokenIsReusedBelow1800SecondsAndRenewedAt1800) {
  hub.on("POST", kLogin, std::vector<Reply>{{200, auth("t1")}, {200, auth("t2")}});
  hub.on("GET", kSystems, Reply{200, kOneSystem});
  auto c = make();
  ASSERT_TRUE(c.systems("i", "p").ok());
  clock->advance(600s);
  ASSERT_TRUE(c.systems("i", "p").ok());
  clock->advance(1199s);  // 1799 s after the login
  ASSERT_TRUE(c.systems("i", "p").ok());
  EXPECT_EQ(hub.count(kLogin), 1u);
  clock->advance(1s);  // exactly 1800 s
  ASSERT_TRUE(c.systems("i", "p").ok());
  EXPECT_EQ(hub.count(kLogin), 2u);
  EXPECT_EQ(auth_headers(kSystems), (std::vector<std::string>{"t1", "t1", "t1", "t2"}));
}

TEST_F(BeszelClientTest, ClockReadingBeforeTheLoginKeepsTheTokenYoung) {
  hub.on("POST", kLogin, Reply{200, auth("t1")});
  auto c = make();
  ASSERT_TRUE(c.token("i", "p", false).ok());
  // The cached token moves along with the client, so no new login is needed afterwards.
  BeszelClient moved = std::move(c);
  // The token's age is now negative. It must count as young; read as a huge unsigned age, it would
  // force a second login.
  clock->advance(-10h);  // the monotonic clock reads before the login
  EXPECT_EQ(moved.token("i", "p", false).value(), "t1");
  EXPECT_EQ(hub.count(kLogin), 1u);
}

// The systems read's retry: each row scripts the two reads and the second
// login, and names the result and the requests made.
struct RetryCase {
  const char* name;
  // When the client reads more often than there are replies, the last one is served again, so a
  // single {401, ""} stands for two refusals.
  std::vector<Reply> reads;
  Reply second_login;
  std::string want;  // "n systems" or the error's display text
  // The first login is included, so 1 means that no new login was forced.
  size_t logins, reads_made;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name on failure
// instead of its raw bytes.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class BeszelSystemsRetry : public BeszelClientTest,
                           public ::testing::WithParamInterface<RetryCase> {};

TEST_P(BeszelSystemsRetry, Table) {
  const auto& tc = GetParam();
  // The first login always succeeds, so any failure in a row comes from a read or from the forced
  // login.
  hub.on("POST", kLogin, std::vector<Reply>{{200, auth("t1")}, tc.second_login});
  hub.on("GET", kSystems, tc.reads);
  auto c = make();
  auto r = c.systems("i", "p");
  std::string got = r ? std::to_string(r->size()) + " systems" : r.error().display();
  EXPECT_EQ(got, tc.want);
  EXPECT_EQ(hub.count(kLogin), tc.logins);
  EXPECT_EQ(hub.count(kSystems), tc.reads_made);
}

// A 401, a 403 or an empty list on the first read triggers one forced login and one more read;
// other statuses and unreadable bodies are returned at once. The second answer is final: an empty
// list then counts as a success with 0 systems, and a second 403 is shown as a plain HTTP status
// while a second 401 is a rejected sign-in. If the forced login itself fails, its error is
// returned and the second read is not sent, hence 2 logins but 1 read.
INSTANTIATE_TEST_SUITE_P(
    Beszel, BeszelSystemsRetry,
    ::testing::Values(
        RetryCase{"Ok", {{200, kTwoSystems}}, {200, auth("t2")}, "2 systems", 1, 1},
        RetryCase{"Refused401ThenOk",
                  {{401, ""}, {200, kOneSystem}},
                  {200, auth("t2")},
                  "1 systems",
                  2,
                  2},
        RetryCase{"Refused403ThenOk",
                  {{403, ""}, {200, kOneSystem}},
                  {200, auth("t2")},
                  "1 systems",
                  2,
                  2},
        RetryCase{"EmptyThenOk",
                  {{200, kEmpty}, {200, kOneSystem}},
                  {200, auth("t2")},
                  "1 systems",
                  2,
                  2},
        RetryCase{"EmptyTwice", {{200, kEmpty}}, {200, auth("t2")}, "0 systems", 2, 2},
        RetryCase{"Two401", {{401, ""}}, {200, auth("t2")}, "sign-in rejected", 2, 2},
        RetryCase{"Two403", {{403, ""}}, {200, auth("t2")}, "unexpected HTTP 403", 2, 2},
        RetryCase{
            "401Then500", {{401, ""}, {500, ""}}, {200, auth("t2")}, "unexpected HTTP 500", 2, 2},
        RetryCase{"FirstRead500", {{500, "oops"}}, {200, auth("t2")}, "unexpected HTTP 500", 1, 1},
        RetryCase{"ForcedLogin503", {{401, ""}}, {503, ""}, "unexpected HTTP 503", 2, 1},
        RetryCase{"ForcedLogin401", {{401, ""}}, {401, ""}, "sign-in rejected", 2, 1},
        RetryCase{"BadBody",
                  {{200, R"({"items":[{"id":"s1","name":"a"}]})"}},
                  {200, auth("t2")},
                  "unexpected response",
                  1,
                  1},
        RetryCase{"TrailingBytes",
                  {{200, kOneSystem + "x"}},
                  {200, auth("t2")},
                  "unexpected response",
                  1,
                  1}),
    [](const auto& info) { return std::string(info.param.name); });

// The second call reads with "t1", gets 401, and its forced login fails with 503. That must not
// discard "t1": 100 seconds later it is still below the age limit, so the third call reads with it
// and no third login is made.
TEST_F(BeszelClientTest, FailedForcedLoginKeepsTheCachedToken) {
  hub.on("POST", kLogin, std::vector<Reply>{{200, auth("t1")}, {503, ""}});
  hub.on("GET", kSystems, std::vector<Reply>{{200, kOneSystem}, {401, ""}, {200, kOneSystem}});
  auto c = make();
  ASSERT_TRUE(c.systems("i", "p").ok());
  auto r = c.systems("i", "p");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "unexpected HTTP 503");
  clock->advance(100s);
  ASSERT_TRUE(c.systems("i", "p").ok());
  EXPECT_EQ(hub.count(kLogin), 2u);
  EXPECT_EQ(auth_headers(kSystems), (std::vector<std::string>{"t1", "t1", "t1"}));
}

// What each login answer does to the result and to the cache: after it, a
// call without force either reuses "t1" or has to log in again.
struct LoginCase {
  const char* name;
  Reply reply;
  std::string want;
  // False covers both a token that was replaced and one that was dropped.
  bool cache_kept;
};

void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class BeszelLogin : public BeszelClientTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(BeszelLogin, ResultAndCache) {
  const auto& tc = GetParam();
  // One login reply for each step: the first fills the cache, the second answers the forced login,
  // and the third is used if the cache was emptied.
  hub.on("POST", kLogin, std::vector<Reply>{{200, auth("t1")}, tc.reply, {200, auth("t3")}});
  auto c = make();
  ASSERT_EQ(c.token("i", "p", false).value(), "t1");
  auto forced = c.token("i", "p", true);
  // The "token " prefix keeps an empty token distinguishable from an error text.
  EXPECT_EQ(forced ? "token " + forced.value() : forced.error().display(), tc.want);
  auto again = c.token("i", "p", false);
  ASSERT_TRUE(again.ok());
  if (tc.cache_kept) {
    EXPECT_EQ(again.value(), "t1");
    EXPECT_EQ(hub.count(kLogin), 2u);
  } else {
    // The value may be the forced login's own token or "t3" from a fresh login; what matters is
    // that the old one is gone.
    EXPECT_NE(again.value(), "t1");
  }
}

// The hub's refusals, 400, 401 and 403, say the credentials are bad, so the cached token goes too.
// Other statuses and unreadable bodies say nothing about it, so it stays. An empty token string is
// accepted as a token. Note that 403 is a rejected sign-in here, while on a read it is reported as
// an HTTP status.
INSTANTIATE_TEST_SUITE_P(
    Beszel, BeszelLogin,
    ::testing::Values(
        LoginCase{"Ok", {200, R"({"token":"abc","extra":{"a":1}})"}, "token abc", false},
        LoginCase{"EmptyToken", {200, R"({"token":""})"}, "token ", false},
        LoginCase{"Rejected400", {400, ""}, "sign-in rejected", false},
        LoginCase{"Rejected401", {401, ""}, "sign-in rejected", false},
        LoginCase{"Rejected403", {403, ""}, "sign-in rejected", false},
        LoginCase{"Status402", {402, ""}, "unexpected HTTP 402", true},
        LoginCase{"Status500", {500, ""}, "unexpected HTTP 500", true},
        LoginCase{"NoToken", {200, R"({"record":{}})"}, "unexpected response", true},
        LoginCase{"NullToken", {200, R"({"token":null})"}, "unexpected response", true},
        LoginCase{"TwoTokens", {200, R"({"token":"a","token":"b"})"}, "unexpected response", true},
        LoginCase{"Html", {200, "<html>", "text/html"}, "unexpected response", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BeszelClientTest, UnreachableHubLeavesTheCacheAlone) {
  hub.on("POST", kLogin, Reply{200, auth("t1")});
  auto c = make();
  ASSERT_TRUE(c.token("i", "p", false).ok());
  BeszelClient dead(http, "http://127.0.0.1:1", clock);
  EXPECT_EQ(dead.systems("i", "p").error().display(), "can't connect (is Tailscale up?)");

  // The same client, its hub gone: a forced login fails to connect and the
  // cached token is still handed out afterwards.
  auto gone = std::make_unique<FakeService>();
  gone->on("POST", kLogin, Reply{200, auth("t2")});
  BeszelClient same(http, gone->base(), clock);
  ASSERT_EQ(same.token("i", "p", false).value(), "t2");
  // Stops this hub while its client lives on, which is why it is held by pointer.
  gone.reset();
  EXPECT_EQ(same.token("i", "p", true).error().display(), "can't connect (is Tailscale up?)");
  EXPECT_EQ(same.token("i", "p", false).value(), "t2");
  // A base made up of slashes trims to nothing, and a read must then return an error.
  BeszelClient empty(http, "///", clock);
  EXPECT_EQ(empty.base(), "");
  EXPECT_FALSE(empty.systems("i", "p").ok());
}

// The 200 ms delay keeps the first login open while the other threads arrive; they must wait for
// its token instead of sending their own. A thread that starts late finds the token cached, so the
// count is 1 either way.
TEST_F(BeszelClientTest, ConcurrentCallersShareOneLogin) {
  hub.on("POST", kLogin, Reply{200, auth("t1"), "application/json", {}, 200ms});
  auto c = make();
  std::vector<std::string> got(4);
  // Each thread writes its own element, so no lock is needed, and the results are read after all
  // threads are joined.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { got[i] = c.token("i", "p", false).value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(hub.count(kLogin), 1u);
  EXPECT_EQ(got, std::vector<std::string>(4, "t1"));
}

struct FilterCase {
  const char* now;
  int64_t minutes;
  const char* query;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.now; }

class BeszelHistoryFilter : public BeszelClientTest,
                            public ::testing::WithParamInterface<FilterCase> {};

TEST_P(BeszelHistoryFilter, ExactQuery) {
  hub.on("POST", kLogin, Reply{200, auth("t1")});
  hub.on("GET", kStats, Reply{200, kEmpty});
  // Sets the wall clock, from which the start of the history window is computed.
  clock->set_utc(*parse_rfc3339(GetParam().now));
  auto c = make("/");
  auto r = c.history("i", "p", GetParam().minutes);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(r->empty());
  auto log = hub.requests_to(kStats);
  ASSERT_EQ(log.size(), 1u);
  // The query is compared in its encoded form, so parameter order and escaping are checked too.
  EXPECT_EQ(log[0].query, GetParam().query);
  EXPECT_EQ(log[0].header("authorization"), "t1");
}

// The start is the current time minus the minutes, with the fraction cut off, not rounded:
// 14:05:09.734 less 60 minutes gives 13:05:09. Rows two and three cross a month and a year
// boundary. INT64_MAX minutes would overflow the subtraction, so the start stops at 0001-01-01
// 00:00:00.
INSTANTIATE_TEST_SUITE_P(
    Beszel, BeszelHistoryFilter,
    ::testing::Values(
        FilterCase{"2026-03-01T14:05:09.734Z", 60,
                   "filter=type%3D%271m%27+%26%26+created%3E%3D%272026-03-01+13%3A05%3A09%27"
                   "&sort=created&perPage=1000&skipTotal=1"},
        FilterCase{"2026-03-01T00:30:00Z", 60,
                   "filter=type%3D%271m%27+%26%26+created%3E%3D%272026-02-28+23%3A30%3A00%27"
                   "&sort=created&perPage=1000&skipTotal=1"},
        FilterCase{"2025-01-01T00:00:59.999999999Z", 1,
                   "filter=type%3D%271m%27+%26%26+created%3E%3D%272024-12-31+23%3A59%3A59%27"
                   "&sort=created&perPage=1000&skipTotal=1"},
        FilterCase{"2025-01-01T00:00:00Z", INT64_MAX,
                   "filter=type%3D%271m%27+%26%26+created%3E%3D%270001-01-01+00%3A00%3A00%27"
                   "&sort=created&perPage=1000&skipTotal=1"}));

// Unlike systems(), history() returns a 401 or 403 without a forced login. The refusal does not
// drop the cached token either: three calls make three reads on one login.
TEST_F(BeszelClientTest, HistoryStatusRulesHaveNoSecondTry) {
  hub.on("POST", kLogin, Reply{200, auth("t1")});
  hub.on("GET", kStats, std::vector<Reply>{{401, ""}, {403, ""}, {502, ""}});
  auto c = make();
  EXPECT_EQ(c.history("i", "p", 60).error().display(), "sign-in rejected");
  EXPECT_EQ(c.history("i", "p", 60).error().display(), "unexpected HTTP 403");
  EXPECT_EQ(c.history("i", "p", 60).error().display(), "unexpected HTTP 502");
  EXPECT_EQ(hub.count(kLogin), 1u);
  EXPECT_EQ(hub.count(kStats), 3u);
}

// Items stay in the order sent, even with the later time first. A repeated key inside "t" is
// allowed and the last value wins, so cpu is 60 and not 51.5; an item whose stats are empty is
// still accepted.
TEST_F(BeszelClientTest, HistoryKeepsTheHubsOrder) {
  hub.on("POST", kLogin, Reply{200, auth("t1")});
  hub.on("GET", kStats, Reply{200, R"({"items":[
    {"system":"s2","created":"2026-03-01 13:06:00.000Z","stats":{"t":{"cpu":51.5,"cpu":60,"nvme":48}}},
    {"system":"s1","created":"2026-03-01 13:05:00.000Z","stats":{}}],"totalItems":-1})"});
  auto r = make().history("i", "p", 60);
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].system, "s2");
  EXPECT_EQ((*r)[0].stats.t, (std::map<std::string, double>{{"cpu", 60}, {"nvme", 48}}));
  EXPECT_EQ((*r)[1].created, "2026-03-01 13:05:00.000Z");
}

}  // namespace
}  // namespace corvenal
