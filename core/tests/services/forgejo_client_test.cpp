/*
 * Runs ForgejoClient against a local fake server and checks the requests it sends, the list it
 * joins from the pages and the failure it reports. A test installs an answer per page number
 * through serve(), asks for the runners, then often reads the request log to see how many pages
 * were fetched. The server and its log live for a whole test, so loops that count requests clear
 * the log first. The last table checks forgejo_pin() by itself, without a server.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvenal/services/forgejo.hpp"
#include "support/fake_service.hpp"
#include "support/test_ca.hpp"

namespace corvenal {
namespace {

using test::FakeService;
using test::LoggedRequest;
using test::Reply;

const std::string kPath = "/api/v1/orgs/lab-org_1/actions/runners";

// `count` runners named r000, r001, … with ids 1000+, served by page.
std::string page_of(int count, int page) {
  std::string out = "[";
  // Pages are 50 long and start at 1: with count 60, page 2 runs from 50 to 59 and page 3 is an
  // empty array.
  for (int i = (page - 1) * 50; i < std::min(count, page * 50); ++i) {
    if (out.size() > 1) out += ',';
    out += fmt::format(R"({{"id":{},"name":"r{:03}","status":"idle","labels":["linux"]}})",
                       1000 + i, i);
  }
  return out + "]";
}

int page_number(const LoggedRequest& r) {
  auto at = r.query.find("page=");
  return at == std::string::npos ? 0 : std::stoi(r.query.substr(at + 5));
}

// HTTPS on 127.0.0.1 reached through a name that does not resolve: only the
// pin makes the listing work.
class ForgejoClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::trust_test_cert();
    url = fmt::format("https://git.corvenal.test:{}/", server.port());
    auto http = forgejo_http_client(url, "127.0.0.1");
    ASSERT_TRUE(http.ok());
    client = std::make_unique<ForgejoClient>(http.value(), url);
  }
  std::string list(const std::string& org = "lab-org_1") {
    auto r = client->runners(org, "tok");
    if (!r) return r.error().display();
    std::string out;
    for (const auto& x : r.value()) out += fmt::format("{}#{} ", x.name, x.id);
    return out;
  }
  // Loops call this once per case and count on the newest handler taking over the path. f is
  // copied, but what it captures by reference has to outlive the requests.
  void serve(std::function<Reply(int page)> f) {
    server.on("GET", kPath, [f](const LoggedRequest& r) { return f(page_number(r)); });
  }

  FakeService server{true};
  std::string url;
  std::unique_ptr<ForgejoClient> client;
};

TEST_F(ForgejoClientTest, PagesCarryTheExactRequest) {
  serve([](int page) { return Reply{200, page_of(60, page)}; });
  auto r = client->runners("lab-org_1", "s3cret");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->size(), 60u);
  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(log[i].method, "GET");
    EXPECT_EQ(log[i].target, kPath + "?limit=50&page=" + std::to_string(i + 1));
    EXPECT_EQ(log[i].header("accept"), "application/json");
    EXPECT_EQ(log[i].header("authorization"), "token s3cret");
    EXPECT_EQ(log[i].header("user-agent"), "corvenal/0.1.0");
    // The pin changes where the connection goes, not the name sent in Host.
    EXPECT_EQ(log[i].header("host"), fmt::format("git.corvenal.test:{}", server.port()));
  }
}

// These answers set no total, so a page shorter than 50 is the sign of the end, and 50 runners
// cost a second, empty page. With 499 the tenth page holds 49 and ends the read; with 500 it is
// full, more may follow, and the listing is refused rather than cut short.
TEST_F(ForgejoClientTest, PagingLimits) {
  struct Case {
    int runners;
    size_t requests;
    std::string want;  // "n runners" or the failure
  };
  for (const Case& c :
       std::vector<Case>{{0, 1, "0 runners"},
                         {49, 1, "49 runners"},
                         {50, 2, "50 runners"},
                         {120, 3, "120 runners"},
                         {499, 10, "499 runners"},
                         {500, 10, "runner list is too large to read completely"},
                         {900, 10, "runner list is too large to read completely"}}) {
    SCOPED_TRACE(c.runners);
    server.clear_log();
    serve([n = c.runners](int page) { return Reply{200, page_of(n, page)}; });
    auto r = client->runners("lab-org_1", "tok");
    EXPECT_EQ(r ? std::to_string(r->size()) + " runners" : r.error().display(), c.want);
    EXPECT_EQ(server.count(kPath), c.requests);
  }
}

// Page 1 succeeds with 50 runners, so the failure comes on page 2 and the runners already read
// must be dropped. The count of 2 also shows that none of these answers is retried. A 2xx other
// than 200 fails too, as does a 200 whose body is not one array of complete runners.
TEST_F(ForgejoClientTest, StatusOnAnyPageFailsTheListing) {
  struct Case {
    Reply second_page;
    std::string want;
  };
  std::vector<Case> cases = {
      {{201, "[]"}, "unexpected HTTP 201"},
      {{204, ""}, "unexpected HTTP 204"},
      {{401, ""}, "Forgejo rejected the token from 1Password"},
      {{403, "[]"}, "token needs organization owner access with the read:organization scope"},
      {{429, "", "text/plain", {{"Retry-After", "600"}}},
       "Forgejo rate limit reached; waiting before retrying"},
      // Forgejo before 14 has no organisation runner list: its API answers 404.
      {{404,
        R"({"errors":null,"message":"The target couldn't be found.","url":"https://git.lab/api/swagger"})"},
       "this Forgejo server has no runner list for the organization (HTTP 404); leave "
       "forgejo_token_ref empty to turn runner monitoring off"},
      {{500, "[]"}, "unexpected HTTP 500"},
      {{200, R"({"runners":[]})"}, "unexpected response"},
      {{200, R"([{"id":1,"name":"a"}])"}, "unexpected response"},
      {{200, R"([{"id":1,"name":"a","status":"idle","labels":"linux"}])"}, "unexpected response"},
      {{200, R"([{"id":1,"id":2,"name":"a","status":"idle"}])"}, "unexpected response"},
      {{200, "[] []"}, "unexpected response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    server.clear_log();
    serve([&](int page) { return page == 1 ? Reply{200, page_of(50, 1)} : c.second_page; });
    EXPECT_EQ(list(), c.want);
    EXPECT_EQ(server.count(kPath), 2u);
  }
}

// Forgejo's listing as its source serves it: a page holds at most
// MAX_RESPONSE_ITEMS runners (50 unless set lower) whatever `limit` asks,
// X-Total-Count names them all, and a runner without labels has "labels": null.
Reply capped_page(int total, int cap, int served, int page) {
  // total goes into the header only, while served sets how many runners there really are, so the
  // two can disagree.
  std::string out = "[";
  for (int i = (page - 1) * cap; i < std::min(served, page * cap); ++i) {
    if (out.size() > 1) out += ',';
    out += fmt::format(
        R"({{"id":{},"uuid":"u{}","name":"r{:03}","version":"v6.3.1","labels":{},"status":"idle"}})",
        1000 + i, i, i, i % 2 ? R"(["linux"])" : "null");
  }
  return Reply{200, out + "]", "application/json", {{"X-Total-Count", std::to_string(total)}}};
}

// X-Total-Count decides here, not page length: 45 by 20 reads on past pages shorter than 50 and
// stops after 20, 20 and 5. 120 by 10 takes 12 requests, more than the ten that end a read without
// a total. 50 by 50 needs no empty second page. A total of 501 is refused after the first page.
TEST_F(ForgejoClientTest, ServerCappedPagesAreReadUpToTheTotal) {
  struct Case {
    int total, cap, served;
    size_t requests;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {45, 20, 45, 3, "45 runners"},
           {120, 10, 120, 12, "120 runners"},
           {50, 50, 50, 1, "50 runners"},
           {0, 50, 0, 1, "0 runners"},
           // Runners removed while paging: an empty page ends the read.
           {45, 20, 30, 3, "30 runners"},
           {501, 50, 501, 1, "runner list is too large to read completely"},
       }) {
    SCOPED_TRACE(fmt::format("{} by {}", c.total, c.cap));
    server.clear_log();
    serve([c](int page) { return capped_page(c.total, c.cap, c.served, page); });
    auto r = client->runners("lab-org_1", "tok");
    EXPECT_EQ(r ? std::to_string(r->size()) + " runners" : r.error().display(), c.want);
    EXPECT_EQ(server.count(kPath), c.requests);
    // The first runner, r000, has null labels; they decode as an empty list, which leaves os at
    // unknown. The guard skips refused and empty listings.
    if (r && !r->empty()) {
      EXPECT_TRUE((*r)[0].labels.empty());
      EXPECT_EQ((*r)[0].os, "unknown");
    }
  }
}

// 300 seconds is the floor as well as the fallback: 120 is raised to it, and -5, 60.5 or a date
// yields it. The largest 64-bit value is kept, while one more overflows and gives 300, not the
// maximum.
TEST_F(ForgejoClientTest, RetryAfterOverTheWire) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    uint64_t want;
  };
  for (const auto& c : std::vector<Case>{{{}, 300},
                                         {{{"Retry-After", "120"}}, 300},
                                         {{{"Retry-After", "600"}}, 600},
                                         {{{"retry-after", "+600"}}, 600},
                                         {{{"Retry-After", "-5"}}, 300},
                                         {{{"Retry-After", "60.5"}}, 300},
                                         {{{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, 300},
                                         {{{"Retry-After", "18446744073709551615"}}, UINT64_MAX},
                                         {{{"Retry-After", "18446744073709551616"}}, 300}}) {
    serve([&](int) { return Reply{429, "", "text/plain", c.headers}; });
    auto r = client->runners("lab-org_1", "tok");
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().kind(), ForgejoError::Kind::RateLimited);
    EXPECT_EQ(r.error().delay_secs(), c.want);
  }
}

TEST_F(ForgejoClientTest, SortedByNameBytesThenIdAndEachIdOnce) {
  // Page 1 is full; the list shifted before page 2, which repeats two ids,
  // one of them under a new name that sorts far from the old one.
  std::string page1 = "[";
  // 47 runners here and 3 below make a full page of 50; with fewer, page 2 would not be fetched.
  for (int i = 0; i < 47; ++i)
    page1 += fmt::format(R"({{"id":{},"name":"m{:02}","status":"idle"}},)", 100 + i, i);
  page1 += R"({"id":7,"name":"b","status":"idle"},{"id":9,"name":"B","status":"offline"},)"
           R"({"id":5,"name":"zeta","status":"active"}])";
  std::string page2 =
      R"([{"id":3,"name":"a","status":"idle"},{"id":5,"name":"alpha","status":"idle"},)"
      R"({"id":7,"name":"b","status":"idle"},{"id":2,"name":"a","status":"idle"}])";
  serve([&](int page) { return Reply{200, page == 1 ? page1 : page2}; });
  auto r = client->runners("lab-org_1", "tok");
  ASSERT_TRUE(r.ok()) << r.error().display();
  std::vector<std::string> got;
  for (const auto& x : r.value()) got.push_back(fmt::format("{}#{}", x.name, x.id));
  // 50 and 4 runners arrive, less the repeated ids 5 and 7: 52 remain.
  ASSERT_EQ(got.size(), 47u + 5u);
  std::vector<std::string> head(got.begin(), got.begin() + 5);
  // Capital B sorts before a because bytes are compared, and the two named a fall back to id
  // order, 2 before 3, though they arrived the other way round.
  EXPECT_EQ(head, (std::vector<std::string>{"B#9", "a#2", "a#3", "alpha#5", "b#7"}));
  EXPECT_EQ(got.back(), "m46#146");  // zeta#5 was already kept as alpha#5
}

TEST_F(ForgejoClientTest, BadSettingsSendNothing) {
  serve([](int) { return Reply{200, "[]"}; });
  for (const char* org : {"", "lab org", "lab.org", "lab/org", "l\xC3\xA9", "lab\n"}) {
    EXPECT_EQ(list(org), "set forgejo_org to a Forgejo organization name") << org;
  }
  auto http = forgejo_http_client(url, "127.0.0.1").value();
  // The client takes a bare https origin: another scheme, a path, a query or a fragment is refused
  // when runners() is called, not in the constructor.
  for (const char* bad : {"http://git.corvenal.test:1", "https://git.corvenal.test/forgejo",
                          "https://git.corvenal.test/?x=1", "https://git.corvenal.test#frag",
                          "not a url", "", "///"}) {
    ForgejoClient c(http, bad);
    auto r = c.runners("lab", "tok");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().display(), "set forgejo_url to an https:// Forgejo origin") << bad;
    // The organisation is checked first.
    EXPECT_EQ(c.runners("a b", "tok").error().kind(), ForgejoError::Kind::BadOrg);
  }
  // For the bad organizations, whose URL does reach the server, the empty log proves that the
  // check comes before any request.
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(ForgejoClient(http, "https://h///").base(), "https://h");
}

TEST_F(ForgejoClientTest, WithoutAPinTheNameDoesNotResolve) {
  for (const char* address : {"", "127.0.0.1 ", "localhost"}) {
    // An unusable address is no error when the HTTP client is built: value() succeeds, and the
    // failure shows on the first request.
    ForgejoClient c(forgejo_http_client(url, address).value(), url);
    EXPECT_EQ(c.runners("lab", "tok").error().display(), "can't connect (is Tailscale up?)")
        << address;
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

// The pin leads to the fake server's port, but the test certificate does not cover this name, so
// the connection fails before a request is logged, with the same text as an unresolved name.
TEST_F(ForgejoClientTest, PinnedHostStillNeedsAMatchingCertificate) {
  std::string other = fmt::format("https://forgejo.example.net:{}", server.port());
  ForgejoClient c(forgejo_http_client(other, "127.0.0.1").value(), other);
  EXPECT_EQ(c.runners("lab", "tok").error().display(), "can't connect (is Tailscale up?)");
  EXPECT_EQ(server.requests().size(), 0u);
}

// A pin reads host:port:address. The port comes from the URL or else from the scheme, with 443 for
// an unknown one such as gopher. The address must be a bare IP literal: spaces around it, a host
// name, an added port or ready-made brackets give no pin. IPv6 gets its brackets in the result,
// which keeps its colons apart from the separators.
TEST(ForgejoPin, Table) {
  struct Case {
    const char* url;
    const char* address;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://git.lab:3000/", "100.64.0.7", "git.lab:3000:100.64.0.7"},
           {"https://git.lab", "100.64.0.7", "git.lab:443:100.64.0.7"},
           {"http://git.lab", "100.64.0.7", "git.lab:80:100.64.0.7"},
           {"ws://git.lab", "100.64.0.7", "git.lab:80:100.64.0.7"},
           {"wss://git.lab", "100.64.0.7", "git.lab:443:100.64.0.7"},
           {"ftp://git.lab", "100.64.0.7", "git.lab:21:100.64.0.7"},
           {"gopher://git.lab", "100.64.0.7", "git.lab:443:100.64.0.7"},
           {"https://git.lab", "fd7a:115c::1", "git.lab:443:[fd7a:115c::1]"},
           {"https://git.lab", "", std::nullopt},
           {"https://git.lab", "100.64.0.7 ", std::nullopt},
           {"https://git.lab", " 100.64.0.7", std::nullopt},
           {"https://git.lab", "git.internal", std::nullopt},
           {"https://git.lab", "[fd7a:115c::1]", std::nullopt},
           {"https://git.lab", "100.64.0.7:443", std::nullopt},
           {"https://git.lab", "100.64.7", std::nullopt},
           {"not a url", "100.64.0.7", std::nullopt},
           {"", "100.64.0.7", std::nullopt},
       }) {
    EXPECT_EQ(forgejo_pin(c.url, c.address), c.want) << c.url << " / " << c.address;
  }
}

}  // namespace
}  // namespace corvenal
