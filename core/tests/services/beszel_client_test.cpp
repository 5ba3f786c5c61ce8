/*
 * Tests the Beszel client at the level of its HTTP requests: sign-in, token cache, systems list
 * and statistics history. The fixture holds a scripted hub and a fake clock, and make() connects a
 * client to both, so a test can count logins and see which token a read carried. Tables cover the
 * retry of the systems read and the effect of each login answer on the cache. For the history,
 * pocketbase_stats imitates the hub's filtering, sorting and paging, which lets the paging loop
 * run over thousands of records and, in one test, on into a snapshot.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "corvenal/health/summary.hpp"
#include "corvenal/services/beszel.hpp"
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

// Tests use a different token per login, so the authorization header of a later read tells which
// login it came from.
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
    test::trust_test_cert();
    http = http_client().value();
  }
  // The suffix lets a test add trailing slashes to the address, which the client must trim.
  BeszelClient make(const std::string& suffix = "") {
    return BeszelClient(http, hub.base() + suffix, clock);
  }
  // Returned in the order of the requests, so a list such as t1, t1, t2 shows the exact read at
  // which the token changed.
  std::vector<std::string> auth_headers(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : hub.requests_to(path)) out.push_back(r.header("authorization"));
    return out;
  }

  FakeService hub;
  // Shared with the client, so moving it forward in a test also ages the token held by a client
  // that already exists.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  HttpClientPtr http;
};

TEST_F(BeszelClientTest, LoginAndReadCarryTheExactRequest) {
  hub.on("POST", kLogin, Reply{200, auth("tok-1")});
  hub.on("GET", kSystems, Reply{200, kTwoSystems});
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
  // The quote in the password must be escaped, or the login body would not be valid JSON.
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

TEST_F(BeszelClientTest, TokenIsReusedBelow1800SecondsAndRenewedAt1800) {
  // The second login hands out a different token, so the headers checked at the end prove which
  // reads used the renewed one.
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

// A token whose age comes out negative must count as young. If the difference were handled as an
// unsigned number, it would look huge and force a needless login.
TEST_F(BeszelClientTest, ClockReadingBeforeTheLoginKeepsTheTokenYoung) {
  hub.on("POST", kLogin, Reply{200, auth("t1")});
  auto c = make();
  ASSERT_TRUE(c.token("i", "p", false).ok());
  // The cached token has to move along with the client; otherwise the next call would log in
  // again.
  BeszelClient moved = std::move(c);
  clock->advance(-10h);  // the monotonic clock reads before the login
  EXPECT_EQ(moved.token("i", "p", false).value(), "t1");
  EXPECT_EQ(hub.count(kLogin), 1u);
}

// The systems read's retry: each row scripts the two reads and the second
// login, and names the result and the requests made.
struct RetryCase {
  const char* name;
  std::vector<Reply> reads;
  Reply second_login;
  std::string want;  // "n systems" or the error's display text
  size_t logins, reads_made;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

// Combines the hub fixture with the table parameter, so each row starts with a new hub and an
// empty cache.
class BeszelSystemsRetry : public BeszelClientTest,
                           public ::testing::WithParamInterface<RetryCase> {};

TEST_P(BeszelSystemsRetry, Table) {
  const auto& tc = GetParam();
  // The first login always succeeds; the row decides just what the forced one answers.
  hub.on("POST", kLogin, std::vector<Reply>{{200, auth("t1")}, tc.second_login});
  hub.on("GET", kSystems, tc.reads);
  auto c = make();
  auto r = c.systems("i", "p");
  std::string got = r ? std::to_string(r->size()) + " systems" : r.error().display();
  EXPECT_EQ(got, tc.want);
  EXPECT_EQ(hub.count(kLogin), tc.logins);
  EXPECT_EQ(hub.count(kSystems), tc.reads_made);
}

// A 401, a 403 or an empty list leads to one forced login and one more read, since a stale token
// can show up as either a refusal or an empty answer. The second read is final: a list that is
// empty again is accepted as "0 systems", and a repeated 401 or 403 becomes the error. A 500 or an
// unreadable body is not retried, as a new token would not help. If the forced login fails, its
// error is returned and no second read is made. Rows with one read rely on the last reply
// repeating.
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

// Read one succeeds with t1, read two gets 401 and the forced login gets 503, so that call fails
// with the login's error. The third call must still have t1 to work with: a hub that is briefly
// unable to log anyone in does not cost the cached token.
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
  // Two logins after three calls: the third one did not need another.
  EXPECT_EQ(hub.count(kLogin), 2u);
  EXPECT_EQ(auth_headers(kSystems), (std::vector<std::string>{"t1", "t1", "t1"}));
}

// What each login answer does to the result and to the cache: after it, a
// call without force either reuses "t1" or has to log in again.
struct LoginCase {
  const char* name;
  Reply reply;
  std::string want;
  // True when the old token "t1" must still be handed out after the forced login.
  bool cache_kept;
};

void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class BeszelLogin : public BeszelClientTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(BeszelLogin, ResultAndCache) {
  const auto& tc = GetParam();
  // Three logins in order: one to fill the cache, the one under test, and one in reserve that is
  // reached just when the cache was emptied.
  hub.on("POST", kLogin, std::vector<Reply>{{200, auth("t1")}, tc.reply, {200, auth("t3")}});
  auto c = make();
  ASSERT_EQ(c.token("i", "p", false).value(), "t1");
  auto forced = c.token("i", "p", true);
  EXPECT_EQ(forced ? "token " + forced.value() : forced.error().display(), tc.want);
  auto again = c.token("i", "p", false);
  ASSERT_TRUE(again.ok());
  if (tc.cache_kept) {
    EXPECT_EQ(again.value(), "t1");
    EXPECT_EQ(hub.count(kLogin), 2u);
  } else {
    // Covers two outcomes at once: a good answer has replaced the token, and a rejection has
    // cleared it so that the next call fetches "t3".
    EXPECT_NE(again.value(), "t1");
  }
}

// The cache is dropped when the hub gives a verdict on the credentials (400, 401, 403) and kept
// when the answer says nothing about them (402, 500, a body without exactly one token string). The
// more specific messages for a second factor and for disabled password sign-in depend on the body.
// A 403 with any other message falls back to "sign-in rejected".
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
        LoginCase{"Html", {200, "<html>", "text/html"}, "unexpected response", true},
        // PocketBase 0.23+ with MFA on: the right password gets 401 and the MFA id.
        LoginCase{"SecondFactor",
                  {401, R"({"mfaId":"k3v9x2b7q1m4n8p"})"},
                  "Beszel asks for a second sign-in factor; Corvenal signs in with a password "
                  "only: use a hub user without MFA",
                  false},
        // PocketBase 0.23+ (Beszel 0.9+) with password sign-in switched off for users.
        LoginCase{
            "PasswordSignInOff",
            {403, R"({"data":{},"message":"The collection is not configured to allow password )"
                  R"(authentication.","status":403})"},
            "Beszel's password sign-in is switched off on the hub; Corvenal needs a hub "
            "user who signs in with a password",
            false},
        LoginCase{"Forbidden403OtherMessage",
                  {403, R"({"data":{},"message":"You are not allowed to perform this request.",)"
                        R"("status":403})"},
                  "sign-in rejected",
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BeszelClientTest, UnreachableHubLeavesTheCacheAlone) {
  hub.on("POST", kLogin, Reply{200, auth("t1")});
  auto c = make();
  ASSERT_TRUE(c.token("i", "p", false).ok());
  // A separate client with an empty cache, aimed at a local port that refuses connections, so it
  // fails at the login already.
  BeszelClient dead(http, "http://127.0.0.1:1", clock);
  EXPECT_EQ(dead.systems("i", "p").error().display(), "can't connect (is Tailscale up?)");

  // The same client, its hub gone: a forced login fails to connect and the
  // cached token is still handed out afterwards.
  auto gone = std::make_unique<FakeService>();
  gone->on("POST", kLogin, Reply{200, auth("t2")});
  BeszelClient same(http, gone->base(), clock);
  ASSERT_EQ(same.token("i", "p", false).value(), "t2");
  // Destroying the service closes its port while the client keeps the address and the cached
  // token.
  gone.reset();
  EXPECT_EQ(same.token("i", "p", true).error().display(), "can't connect (is Tailscale up?)");
  EXPECT_EQ(same.token("i", "p", false).value(), "t2");
  BeszelClient empty(http, "///", clock);
  // An address made of slashes trims to nothing. Using it must give an error result, not a crash.
  EXPECT_EQ(empty.base(), "");
  EXPECT_FALSE(empty.systems("i", "p").ok());
}

TEST_F(BeszelClientTest, ConcurrentCallersShareOneLogin) {
  // The delay of 200 ms keeps the first login open while the other threads arrive. They have to
  // wait for it and share its token, not start logins of their own.
  hub.on("POST", kLogin, Reply{200, auth("t1"), "application/json", {}, 200ms});
  auto c = make();
  // Sized in advance, and each thread writes to its own element, so the results need no lock.
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { got[i] = c.token("i", "p", false).value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(hub.count(kLogin), 1u);
  EXPECT_EQ(got, std::vector<std::string>(4, "t1"));
}

struct FilterCase {
  const char* now;
  // How far the history reaches back from `now`.
  int64_t minutes;
  const char* query;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.now; }

class BeszelHistoryFilter : public BeszelClientTest,
                            public ::testing::WithParamInterface<FilterCase> {};

TEST_P(BeszelHistoryFilter, ExactQuery) {
  hub.on("POST", kLogin, Reply{200, auth("t1")});
  hub.on("GET", kStats, Reply{200, kEmpty});
  // The client takes its lower bound from this clock, which makes the whole query string
  // predictable.
  clock->set_utc(*parse_rfc3339(GetParam().now));
  auto c = make("/");
  auto r = c.history("i", "p", GetParam().minutes);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(r->empty());
  auto log = hub.requests_to(kStats);
  // An empty page ends the paging, so exactly one request is made.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].query, GetParam().query);
  EXPECT_EQ(log[0].header("authorization"), "t1");
}

// The bound is the current time minus the minutes, cut to whole seconds: 14:05:09.734 less 60
// minutes gives 13:05:09. The next rows cross a month end (1 March 00:30 to 28 February 23:30) and
// a year end. The last asks for INT64_MAX minutes, which must stop at year 1 and not overflow. The
// strings also pin the encoding, with "+" for a space.
INSTANTIATE_TEST_SUITE_P(
    Beszel, BeszelHistoryFilter,
    ::testing::Values(
        FilterCase{"2026-03-01T14:05:09.734Z", 60,
                   "filter=type%3D%271m%27+%26%26+created%3E%3D%272026-03-01+13%3A05%3A09%27"
                   "&sort=-created&perPage=1000&skipTotal=1&page=1"},
        FilterCase{"2026-03-01T00:30:00Z", 60,
                   "filter=type%3D%271m%27+%26%26+created%3E%3D%272026-02-28+23%3A30%3A00%27"
                   "&sort=-created&perPage=1000&skipTotal=1&page=1"},
        FilterCase{"2025-01-01T00:00:59.999999999Z", 1,
                   "filter=type%3D%271m%27+%26%26+created%3E%3D%272024-12-31+23%3A59%3A59%27"
                   "&sort=-created&perPage=1000&skipTotal=1&page=1"},
        FilterCase{"2025-01-01T00:00:00Z", INT64_MAX,
                   "filter=type%3D%271m%27+%26%26+created%3E%3D%270001-01-01+00%3A00%3A00%27"
                   "&sort=-created&perPage=1000&skipTotal=1&page=1"}));

// History differs from the systems read: the first bad status is final and no new login follows.
// Three failures in a row therefore make three reads on a single login, which also shows that the
// 401 leaves the token in the cache.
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

TEST_F(BeszelClientTest, HistoryComesOldestFirst) {
  hub.on("POST", kLogin, Reply{200, auth("t1")});
  // The answer to sort=-created: newest first.
  hub.on("GET", kStats, Reply{200, R"({"items":[
    {"system":"s2","created":"2026-03-01 13:06:00.000Z","stats":{"t":{"cpu":51.5,"cpu":60,"nvme":48}}},
    {"system":"s1","created":"2026-03-01 13:05:00.000Z","stats":{}}],"totalItems":-1})"});
  // The result is reversed against the answer: s1 from 13:05 comes first and s2 from 13:06 last.
  auto r = make().history("i", "p", 60);
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].system, "s2");
  // "cpu" appears twice in the record and the later value, 60, wins. Repeated keys are tolerated
  // here, unlike in the login answer, where two tokens are refused.
  EXPECT_EQ((*r)[1].stats.t, (std::map<std::string, double>{{"cpu", 60}, {"nvme", 48}}));
  EXPECT_EQ((*r)[0].created, "2026-03-01 13:05:00.000Z");
}

// The value of one query parameter, percent- and plus-decoded.
std::string query_param(const std::string& query, const std::string& name) {
  size_t i = 0;
  while (i <= query.size()) {
    // When no "&" is left, find returns npos; the minimum turns that into the end of the string,
    // so the last pair is read like the others.
    size_t amp = std::min(query.find('&', i), query.size());
    std::string pair = query.substr(i, amp - i);
    // The match is anchored at the start of the pair and includes "=", so asking for "page" cannot
    // hit "perPage".
    if (pair.rfind(name + "=", 0) == 0) {
      std::string raw = pair.substr(name.size() + 1), out;
      for (size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] == '+') {
          out += ' ';
        } else if (raw[k] == '%' && k + 2 < raw.size()) {
          out += char(std::stoi(raw.substr(k + 1, 2), nullptr, 16));
          // Skips the two hex digits; the loop itself steps over the percent sign.
          k += 2;
        } else {
          out += raw[k];
        }
      }
      return out;
    }
    i = amp + 1;
  }
  // A missing parameter looks the same as an empty one; the caller below falls back to its
  // defaults for both.
  return {};
}

// One statistics record of the imitated hub, reduced to the two fields the tests vary.
struct Hub {
  std::string system, created;
};

// A statistics list as PocketBase (0.23-0.39, under Beszel 0.9-0.18) serves
// it: perPage defaults to 30 and is capped at 1000, page counts from 1,
// sort "created" or "-created", the filter's created>= bound applies, and
// skipTotal answers -1 totals.
Reply pocketbase_stats(std::vector<Hub> records, const test::LoggedRequest& req) {
  const std::string filter = query_param(req.query, "filter");
  auto from = filter.find("created>='");
  // The search text is 10 characters long and the time after it 19, as in "2026-03-01 13:00:30".
  // Without a bound the empty string lets all records pass.
  std::string since = from == std::string::npos ? "" : filter.substr(from + 10, 19);
  // The records are moved out of the by-value parameter, so the caller's list stays whole for the
  // next page.
  std::vector<Hub> kept;
  for (auto& r : records)
    if (r.created >= since) kept.push_back(std::move(r));
  const std::string sort = query_param(req.query, "sort");
  // Comparing times as text works because they have a fixed width with leading zeros. For any
  // other sort value the comparison is false for all pairs, and the stable sort then leaves the
  // records in their stored order.
  std::stable_sort(kept.begin(), kept.end(), [&](const Hub& a, const Hub& b) {
    return sort == "-created" ? a.created > b.created : sort == "created" && a.created < b.created;
  });
  const std::string per_text = query_param(req.query, "perPage");
  const std::string page_text = query_param(req.query, "page");
  size_t per = per_text.empty() ? 30 : std::min<size_t>(std::stoul(per_text), 1000);
  size_t page = page_text.empty() ? 1 : std::max<size_t>(std::stoul(page_text), 1);
  std::string items;
  // Page 2 of 1500 records at 1000 a page covers indexes 1000 to 1499. A page past the end runs
  // the loop zero times and returns an empty list.
  for (size_t i = (page - 1) * per; i < std::min(kept.size(), page * per); ++i) {
    if (!items.empty()) items += ',';
    // Doubled braces are how fmt writes a literal brace.
    items += fmt::format(
        R"({{"collectionId":"pbc_1","collectionName":"system_stats","id":"r{}","system":"{}",)"
        R"("type":"1m","created":"{}","updated":"{}","stats":{{"cpu":1.5,"mp":20}}}})",
        i, kept[i].system, kept[i].created, kept[i].created);
  }
  return Reply{200, fmt::format(R"({{"items":[{}],"page":{},"perPage":{},"totalItems":-1,)"
                                R"("totalPages":-1}})",
                                items, page, per)};
}

// A single page of 1000 would reach back just 25 minutes for 40 nodes, so the client has to follow
// the pages to fill an hour for each.
TEST_F(BeszelClientTest, NewestStatisticsOfFortyNodesReachTheSnapshot) {
  // 40 systems, one record a minute for the last hour each: 2400 records.
  std::vector<Hub> records;
  std::vector<beszel::System> systems;
  for (int s = 0; s < 40; ++s) {
    // Minutes run from 13:01 (m = 0) to 14:00 (m = 59, where the division carries into the hour).
    // The milliseconds are ten times the node number, so no two records share a time and the order
    // is unambiguous.
    systems.push_back({fmt::format("sys{:02}", s), fmt::format("node{:02}", s), "", "up", {}});
    for (int m = 0; m < 60; ++m)
      records.push_back({systems.back().id, fmt::format("2026-03-01 {:02}:{:02}:00.{:03}Z",
                                                        13 + (m + 1) / 60, (m + 1) % 60, s * 10)});
  }
  hub.on("POST", kLogin, Reply{200, auth("t1")});
  hub.on("GET", kStats,
         [records](const test::LoggedRequest& r) { return pocketbase_stats(records, r); });
  // With 60 minutes the bound becomes 13:00:30, before the oldest record at 13:01, so nothing is
  // filtered out.
  clock->set_utc(*parse_rfc3339("2026-03-01T14:00:30Z"));
  auto stats = make().history("i", "p", 60);
  ASSERT_TRUE(stats.ok()) << stats.error().display();
  // Pages of 1000, 1000 and 400 add up to the full set.
  EXPECT_EQ(stats->size(), 2400u);
  EXPECT_TRUE(std::is_sorted(stats->begin(), stats->end(),
                             [](const auto& a, const auto& b) { return a.created < b.created; }));
  EXPECT_LE(hub.count(kStats), 10u);

  // Carries the result on into a snapshot, to show that each node ends with its own 60 points and
  // none is missing the newest.
  PollInputs in;
  in.systems = systems;
  in.stats = std::move(stats.value());
  Snapshot snap = build_snapshot(std::move(in), Thresholds{}, clock->now_utc());
  ASSERT_EQ(snap.history.size(), 40u);
  const int64_t last_minute = parse_rfc3339("2026-03-01T14:00:00Z")->secs * 1000;
  for (const auto& series : snap.history) {
    SCOPED_TRACE(series.name);
    ASSERT_EQ(series.points.size(), 60u);
    // Points are in milliseconds, hence the factor 1000 above. A node's newest record lies up to
    // 390 ms after the full minute, so the check is "at least".
    EXPECT_GE(series.points.back().t, last_minute);
  }
}

TEST_F(BeszelClientTest, RecordWrittenWhilePagingIsNoDoubleReading) {
  struct Shared {
    std::mutex mu;
    std::vector<Hub> records;
  };
  // Held by a shared pointer because the handler stored in the hub also uses it; the lock keeps
  // its change to the list and the reading of it together.
  auto hub_state = std::make_shared<Shared>();
  // One record per second from 13:10:00 to 13:34:59, enough for one full page and a half.
  for (int i = 0; i < 1500; ++i)
    hub_state->records.push_back(
        {"s1", fmt::format("2026-03-01 13:{:02}:{:02}.000Z", 10 + i / 60, i % 60)});
  hub.on("POST", kLogin, Reply{200, auth("t1")});
  hub.on("GET", kStats, [hub_state](const test::LoggedRequest& r) {
    std::lock_guard lock(hub_state->mu);
    // A new record lands before page 2: every older record moves down one,
    // so page 2 starts with the last record of page 1.
    if (query_param(r.query, "page") == "2")
      hub_state->records.push_back({"s1", "2026-03-01 14:00:00.000Z"});
    return pocketbase_stats(hub_state->records, r);
  });
  clock->set_utc(*parse_rfc3339("2026-03-01T14:00:30Z"));
  auto stats = make().history("i", "p", 60);
  ASSERT_TRUE(stats.ok()) << stats.error().display();
  // Page 2 holds 501 records, fewer than a full page, so the client stops there.
  EXPECT_EQ(hub.count(kStats), 2u);
  // 1501 records arrive: page 1 brings numbers 1499 to 500, page 2 brings 500 to 0. The second
  // copy of number 500 is dropped. The record added in between sorts to the front, onto page 1,
  // and is not part of this result.
  ASSERT_EQ(stats->size(), 1500u);
  // With ">=" the search finds a wrong order as well as two equal times, so finding nothing means
  // strictly rising.
  EXPECT_TRUE(std::adjacent_find(stats->begin(), stats->end(), [](const auto& a, const auto& b) {
                return a.created >= b.created;
              }) == stats->end());
}

TEST_F(BeszelClientTest, StatisticsPagesAreBounded) {
  // More records than ten full pages: the newest ten thousand are read.
  std::vector<Hub> records;
  // Ten records per second, told apart by their milliseconds, from 13:01:00.000 to 13:18:29.009.
  // Each time is unique, so dropping duplicates does not change the count.
  for (int i = 0; i < 10'500; ++i)
    records.push_back(
        {"s1", fmt::format("2026-03-01 13:{:02}:{:02}.{:03}Z", 1 + i / 600, i / 10 % 60, i % 10)});
  hub.on("POST", kLogin, Reply{200, auth("t1")});
  hub.on("GET", kStats,
         [records](const test::LoggedRequest& r) { return pocketbase_stats(records, r); });
  clock->set_utc(*parse_rfc3339("2026-03-01T14:00:30Z"));
  auto stats = make().history("i", "p", 60);
  ASSERT_TRUE(stats.ok()) << stats.error().display();
  // Reading stops after ten pages even though the tenth was full, and the shortened history is
  // returned as a success.
  EXPECT_EQ(hub.count(kStats), 10u);
  ASSERT_EQ(stats->size(), 10'000u);
  EXPECT_EQ(stats->back().created, records.back().created);
  // Because pages come newest first, the limit cuts off the oldest records: 10'500 - 10'000 leaves
  // out the first 500, and number 500 becomes the front.
  EXPECT_EQ(stats->front().created, records[500].created);
}

}  // namespace
}  // namespace corvenal
