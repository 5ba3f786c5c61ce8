/*
 * Runs the HTTP client against fake servers on local ports and checks both what the caller gets
 * back and what reached the wire. A failure can surface at three stages, tested in this order: the
 * send itself, the status, then the body when it is decoded; each has its own display text. Tests
 * register replies before sending and read the server's log afterwards, often to prove that
 * nothing arrived. The rest covers proxies, certificates, headers, redirects, parallel use and
 * progress reports.
 */
#include "corvenal/ground/http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "support/fake_service.hpp"
#include "support/refusing_proxy.hpp"
#include "support/test_ca.hpp"

namespace corvenal {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::Reply;

struct Pair {
  std::string a;
  uint32_t b = 0;
};
// The overload that lets decode_json produce a Pair. Both keys are required, so an answer lacking
// either is a decode failure and b's default of 0 never passes for a value read.
bool decode_value(const json::Value& v, Pair& p, std::string& e) {
  json::ObjectReader r(v, e);
  r.required("a", p.a).required("b", p.b);
  return r.ok();
}

// GET url with a client that trusts the test certificate, then decode Pair,
// giving the display text of whatever failed ("ok" on success).
std::string fetch(const std::string& url, long timeout_ms = 30000) {
  HttpOptions o;
  o.ca_file = test::test_cert().cert_file;
  o.timeout = std::chrono::milliseconds(timeout_ms);
  auto client = HttpClient::create(o);
  if (!client) return client.error();
  auto r = client.value()->send(HttpRequest{"GET", url});
  // The order matters: the status is judged before the body, so a 500 with the body "oops" shows
  // as "unexpected HTTP 500" and not as a body that wouldn't parse.
  if (!r) return HttpError::request(r.error()).display();
  if (!r->success()) return HttpError::status(r->status).display();
  // body_error isn't looked at here, so when a 200 answer's body breaks off, it is decode_json
  // that has to report it.
  auto d = decode_json<Pair>(r.value());
  return d ? "ok" : d.error().display();
}

// A port nobody listens on.
int closed_port() {
  // The zeroed address asks for port 0, so bind picks a free port and getsockname reads its number
  // back. listen is never called and the socket is closed, so a connection to that port is
  // refused.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

TEST(HttpErrors, DisplayTexts) {
  EXPECT_EQ(HttpError::sign_in().display(), "sign-in rejected");
  EXPECT_EQ(HttpError::status(502).display(), "unexpected HTTP 502");
  // The "x" given to decode, and the one given to Connect below, must not show: those kinds have
  // fixed texts. Only other() passes its own text through.
  EXPECT_EQ(HttpError::decode("x").display(), "unexpected response");
  EXPECT_EQ(HttpError::request(TransportError::timeout()).display(), "timed out");
  EXPECT_EQ(HttpError::request({TransportError::Kind::Connect, "x"}).display(),
            "can't connect (is Tailscale up?)");
  EXPECT_EQ(HttpError::request(TransportError::other("Failure when receiving data")).display(),
            "Failure when receiving data");
  EXPECT_EQ(HttpError::request(TransportError::proxy_refused(407)).display(),
            "the proxy refused the connection (HTTP 407)");
}

// The proxy's 403 to CONNECT is a failure to connect, not the service's
// status; a client told to use no proxy goes straight to the service.
TEST(HttpErrors, ProxyRefusingTheTunnelIsNoAnswerOfTheService) {
  FakeService https(true);
  https.on("GET", "/ok", Reply{200, R"({"a":"x","b":1})"});
  test::RefusingProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  // Stays in force to the end of the test, so the second client below still runs with the proxy
  // configured and only no_proxy can explain its going direct.
  test::ProxyEnvironment env(proxy.url());
  HttpOptions o;
  o.ca_file = test::test_cert().cert_file;
  auto client = HttpClient::create(o).value();
  auto r = client->send(HttpRequest{"GET", https.base() + "/ok"});
  ASSERT_FALSE(r.ok()) << "HTTP " << r->status;
  EXPECT_EQ(r.error().kind, TransportError::Kind::ProxyRefused);
  EXPECT_EQ(HttpError::request(r.error()).display(), "the proxy refused the connection (HTTP 403)");
  // One CONNECT line and an empty service log together show that the request stopped at the proxy
  // and wasn't tried again without it.
  EXPECT_EQ(
      proxy.request_lines(),
      std::vector<std::string>{"CONNECT localhost:" + std::to_string(https.port()) + " HTTP/1.1"});
  EXPECT_TRUE(https.requests().empty());

  o.no_proxy = true;
  auto direct = HttpClient::create(o).value()->send(HttpRequest{"GET", https.base() + "/ok"});
  ASSERT_TRUE(direct.ok()) << HttpError::request(direct.error()).display();
  EXPECT_EQ(direct->status, 200);
  // Still the one line from the first client: the direct request never touched the proxy.
  EXPECT_EQ(proxy.request_lines().size(), 1u);
}

TEST(HttpErrors, OverRealSockets) {
  FakeService https(true);
  https.on("GET", "/ok", Reply{200, R"({"a":"x","b":1})"});
  // White space after the value is part of valid JSON, so this decodes. The next reply holds a
  // second value after the first and must be refused whole, not read as its first half.
  https.on("GET", "/newline", Reply{200, "{\"a\":\"x\",\"b\":1}\r\n"});
  https.on("GET", "/second", Reply{200, R"({"a":"x","b":1} {"a":"y","b":2})"});
  https.on("GET", "/empty", Reply{200, ""});
  https.on("GET", "/html", Reply{200, "<html></html>", "text/html"});
  https.on("GET", "/500", Reply{500, "oops"});
  https.on("GET", "/503", Reply{503, ""});
  // The first 60s holds back the whole answer; on the next route it holds back only the body,
  // after the status has gone out. Both far outlast the 400 ms limit, so the client gives up
  // first.
  https.on("GET", "/silent", Reply{200, R"({"a":"x","b":1})", "application/json", {}, 60s});
  https.on("GET", "/slow-body", Reply{200, R"({"a":"x","b":1})", "application/json", {}, 0ms, 60s});
  https.on("GET", "/drop",
           Reply{200,
                 std::string(4000, ' ') + R"({"a":"x","b":1})",
                 "application/json",
                 {},
                 0ms,
                 0ms,
                 true});
  FakeService plain(false);
  plain.on("GET", "/ok", Reply{200, R"({"a":"x","b":1})"});

  // Only the two stalled routes get a short limit; elsewhere 30 seconds keeps a loaded machine
  // from turning another outcome into "timed out". The .invalid domain is reserved and never
  // resolves, so that row covers a failed name lookup, which shares its text with a refused
  // connection.
  struct C {
    std::string url;
    long timeout_ms;
    const char* text;
  } cases[] = {
      {https.base() + "/ok", 30000, "ok"},
      {plain.base() + "/ok", 30000, "ok"},
      {https.base() + "/newline", 30000, "ok"},
      {https.base() + "/second", 30000, "unexpected response"},
      {https.base() + "/empty", 30000, "unexpected response"},
      {https.base() + "/html", 30000, "unexpected response"},
      {https.base() + "/500", 30000, "unexpected HTTP 500"},
      {https.base() + "/503", 30000, "unexpected HTTP 503"},
      {https.base() + "/silent", 400, "timed out"},
      {https.base() + "/slow-body", 400, "timed out"},
      {https.base() + "/drop", 30000, "unexpected response"},
      {"http://127.0.0.1:" + std::to_string(closed_port()) + "/", 30000,
       "can't connect (is Tailscale up?)"},
      {"https://nothing.invalid/", 30000, "can't connect (is Tailscale up?)"},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch(c.url, c.timeout_ms), c.text) << c.url;
}

// The server is up and the route would answer 200, so only the certificate check can stop this
// request. A failed TLS handshake counts as a failure to connect.
TEST(HttpErrors, UntrustedCertificateCannotConnect) {
  FakeService https(true);
  https.on("GET", "/ok", Reply{200, R"({"a":"x","b":1})"});
  auto client = HttpClient::create(HttpOptions{});  // system roots only
  ASSERT_TRUE(client.ok());
  auto r = client.value()->send(HttpRequest{"GET", https.base() + "/ok"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(HttpError::request(r.error()).display(), "can't connect (is Tailscale up?)");
}

TEST(HttpClient, SendsUserAgentAcceptAndBody) {
  FakeService svc;
  svc.on("POST", "/p", Reply{201, "{}"});
  svc.on("GET", "/g", Reply{200, "{}"});
  auto client = HttpClient::create({}).value();
  HttpRequest post{"POST", svc.base() + "/p", {{"Content-Type", "application/json"}}, "{\"k\":1}"};
  ASSERT_TRUE(client->send(post).ok());
  HttpRequest get{"GET", svc.base() + "/g", {{"Accept", "application/json"}}};
  ASSERT_TRUE(client->send(get).ok());
  auto log = svc.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("user-agent"), "corvenal/0.1.0");
  EXPECT_EQ(log[0].header("accept"), "*/*");
  EXPECT_EQ(log[0].body, "{\"k\":1}");
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  // With an Expect header the client would hold the body back until the server answered 100
  // Continue.
  EXPECT_FALSE(log[0].has_header("expect"));
  EXPECT_EQ(log[1].header("accept"), "application/json");
  EXPECT_EQ(log[1].headers.count("accept"), 1u);
}

TEST(HttpClient, RefusesControlCharactersInHeaders) {
  FakeService svc;
  auto client = HttpClient::create({}).value();
  // Either line ending inside a value would end the header and let the rest pass as a header of
  // its own. The request must fail before it is sent, so no route is registered.
  for (const char* v : {"Bearer a\r\nX-Evil: 1", "Bearer a\nb"}) {
    auto r = client->send(HttpRequest{"GET", svc.base() + "/", {{"Authorization", v}}});
    EXPECT_FALSE(r.ok());
  }
  EXPECT_TRUE(svc.requests().empty()) << "nothing may be sent";
}

// Both servers share a host and differ only in port, which is enough to make the second a
// different origin. The token must not travel there, while a redirect within one origin keeps it.
TEST(HttpClient, RedirectToAnotherPortDropsAuthorization) {
  FakeService target;
  target.on("GET", "/landed", Reply{200, "{}"});
  FakeService origin;
  origin.on("GET", "/start",
            Reply{302, "", "text/plain", {{"Location", target.base() + "/landed"}}});
  origin.on("GET", "/same", Reply{302, "", "text/plain", {{"Location", "/here"}}});
  origin.on("GET", "/here", Reply{200, "{}"});
  auto client = HttpClient::create({}).value();
  auto r = client->send(
      HttpRequest{"GET", origin.base() + "/start", {{"Authorization", "Bearer s3cret"}}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_FALSE(target.requests()[0].has_header("authorization"));
  // The same origin keeps it.
  r = client->send(
      HttpRequest{"GET", origin.base() + "/same", {{"Authorization", "Bearer s3cret"}}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(origin.requests_to("/here").at(0).header("authorization"), "Bearer s3cret");
}

TEST(HttpClient, RedirectsAreLimitedAndOptional) {
  FakeService svc;
  svc.on("GET", "/loop", Reply{302, "", "text/plain", {{"Location", "/loop"}}});
  auto client = HttpClient::create({}).value();
  auto r = client->send(HttpRequest{"GET", svc.base() + "/loop"});
  EXPECT_FALSE(r.ok());
  // Checked before the next request, which would raise the count to twelve.
  EXPECT_EQ(svc.count("/loop"), 11u);  // the first request and ten redirects
  HttpRequest once{"GET", svc.base() + "/loop"};
  // With following turned off the 302 is itself the answer, so the send succeeds where the loop
  // above failed.
  once.follow_redirects = false;
  r = client->send(once);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302);
}

// Side by side without a stopwatch: each request is answered only once all
// four have reached the server, so requests sent one after another cannot
// all succeed, however loaded the machine.
TEST(HttpClient, ConcurrentRequestsShareOneClient) {
  constexpr int kRequests = 4;
  std::mutex mu;
  std::condition_variable all_in;
  int arrived = 0;
  // One deadline for all four. Sent one after another, the first would wait it out and get 503,
  // the second and third would find it passed with 2 and 3 arrived, and only the fourth would see
  // 4 and get 200: one success, not four.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  FakeService svc;
  svc.on("GET", "/together", [&](const test::LoggedRequest&) {
    std::unique_lock lock(mu);
    ++arrived;
    all_in.notify_all();
    // Waiting releases the lock, which lets the other handlers in to count themselves. The
    // condition is checked again at each wake-up, so an early one doesn't answer too soon.
    if (!all_in.wait_until(lock, deadline, [&] { return arrived >= kRequests; }))
      return Reply{503, "alone", "text/plain"};
    return Reply{200, R"({"a":"x","b":1})"};
  });
  HttpOptions o;
  o.timeout = 60s;  // far beyond the deadline: the server decides
  auto client = HttpClient::create(o).value();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kRequests; ++i)
    threads.emplace_back([&] {
      auto r = client->send(HttpRequest{"GET", svc.base() + "/together"});
      if (r.ok() && r->success()) ++ok;
    });
  // The threads use client, svc and ok by reference, so they must all have ended before ok is read
  // and those locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kRequests) << "requests must run side by side";
}

TEST(HttpClient, ProgressReasonAndHttpsOnly) {
  FakeService tls(true);
  std::string body(1000, 'x');
  // 1000 bytes in pieces of 100 make ten progress calls. The chunked route sends the same pieces
  // without announcing a length, so its total stays empty.
  tls.on("GET", "/pkg", Reply{200, body, "application/octet-stream", {}, 0ms, 0ms, false, 100});
  tls.on("GET", "/chunked",
         Reply{200, body, "application/octet-stream", {}, 0ms, 0ms, false, 100, true});
  tls.on("GET", "/missing", Reply{404, body, "text/plain"});
  FakeService plain;
  plain.on("GET", "/x", Reply{200, "{}"});
  tls.on("GET", "/down", Reply{302, "", "text/plain", {{"Location", plain.base() + "/x"}}});
  HttpOptions o;
  o.ca_file = test::test_cert().cert_file;
  o.https_only = true;
  auto client = HttpClient::create(o).value();

  struct Case {
    const char* path;
    std::optional<uint64_t> total;
    size_t calls;
  };
  for (const Case& c : {Case{"/pkg", 1000, 10}, Case{"/chunked", std::nullopt, 10},
                        Case{"/missing", std::nullopt, 0}}) {
    SCOPED_TRACE(c.path);
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> seen;
    HttpRequest req{"GET", tls.base() + c.path};
    req.on_progress = [&](uint64_t got, std::optional<uint64_t> total) {
      seen.emplace_back(got, total);
    };
    auto r = client->send(req);
    ASSERT_TRUE(r.ok());
    // Progress reports don't consume the body: it is still returned whole, for the 404 as well,
    // which reports none.
    EXPECT_EQ(r->body, body);
    ASSERT_EQ(seen.size(), c.calls) << "progress only for a 2xx answer";
    if (c.calls > 0) {
      // The count is a running sum, not the size of the latest piece: 100 after the first and 1000
      // after the tenth.
      EXPECT_EQ(seen.front().first, 100u);
      EXPECT_EQ(seen.back().first, 1000u);
      EXPECT_EQ(seen.back().second, c.total);
    }
  }
  auto r = client->send(HttpRequest{"GET", tls.base() + "/missing"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->reason, "Not Found");
  // Neither a plain address nor a redirect to one is followed.
  EXPECT_FALSE(client->send(HttpRequest{"GET", plain.base() + "/x"}).ok());
  auto down = client->send(HttpRequest{"GET", tls.base() + "/down"});
  // Either outcome will do, a failed send or the 302 handed back. What counts is the next check,
  // that the plain server was never asked.
  EXPECT_TRUE(!down.ok() || down->status == 302);
  EXPECT_EQ(plain.count("/x"), 0u);
}

}  // namespace
}  // namespace corvenal
