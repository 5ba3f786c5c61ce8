// What the client sends, and refuses to send, for addresses, redirects and
// header values that are easy to get wrong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "corvenal/services/beszel.hpp"
#include "corvenal/services/semaphore.hpp"
#include "support/fake_service.hpp"
#include "support/listener.hpp"
#include "support/test_ca.hpp"

namespace corvenal {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::Listener;
using test::Reply;

// A port nobody listens on.
int closed_port() {
  Listener l;
  return l.port();
}

HttpClientPtr client(long timeout_ms = 30000) {
  HttpOptions o;
  o.timeout = std::chrono::milliseconds(timeout_ms);
  return HttpClient::create(o).value();
}

TEST(HttpAddress, OnlyHttpAndHttpsAddressesAreContacted) {
  Listener l;
  const std::string hp = "127.0.0.1:" + std::to_string(l.port());
  struct Case {
    std::string url, text;
  } cases[] = {
      {hp + "/api/collections/users/auth-with-password", "not an http(s) address: " + hp},
      {hp, "not an http(s) address: " + hp},
      {"localhost:" + std::to_string(l.port()) + "/x",
       "not an http(s) address: localhost:" + std::to_string(l.port())},
      {"user:pw@" + hp + "/x", "not an http(s) address: " + hp},
      // An "@" after the authority: what is in front of it may be a user
      // name and part of a password, so no host is shown.
      {"user:pa/ss@" + hp + "/x", "not an http(s) address: "},
      {"https://admin:pa/ss@" + hp, "not an http(s) address: https://"},
      {"ftp://admin:p?w#x@" + hp + "/x", "not an http(s) address: ftp://"},
      {"ftp://admin:2024/Kx8@" + hp, "not an http(s) address: ftp://"},
      {"ftp://admin:2024@" + hp + "/Kx8", "not an http(s) address: ftp://" + hp},
      {"//" + hp + "/x", "not an http(s) address: //" + hp},
      {"ftp://" + hp + "/x", "not an http(s) address: ftp://" + hp},
      {"gopher://" + hp, "not an http(s) address: gopher://" + hp},
      {"", "not an http(s) address: "},
      {"hub\n:1/x", "not an http(s) address: hub\\n:1"},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    HttpRequest req{"POST", tc.url, {{"Authorization", "s3cret"}}, "{\"password\":\"s3cret\"}"};
    auto r = c->send(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(HttpError::request(r.error()).display(), tc.text);
  }
  EXPECT_EQ(l.accepted(), 0) << "nothing may reach the socket";
}

TEST(HttpAddress, SchemeIsReadWhateverItsCase) {
  FakeService svc;
  svc.on("GET", "/x", Reply{200, "{}"});
  std::string upper = "HTTP" + svc.base().substr(4) + "/x";
  auto r = client()->send(HttpRequest{"GET", upper});
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status, 200);
}

// The text the service clients hand to the snapshot for such an address.
TEST(HttpAddress, ServiceClientsShowWhatToFix) {
  Listener l;
  const std::string hp = "127.0.0.1:" + std::to_string(l.port());
  BeszelClient beszel(client(), hp);
  auto systems = beszel.systems("me", "pw");
  ASSERT_FALSE(systems.ok());
  EXPECT_EQ(systems.error().display(), "not an http(s) address: " + hp);
  SemaphoreClient semaphore(client(), "localhost:" + std::to_string(l.port()), 1);
  auto tasks = semaphore.last_tasks("token");
  ASSERT_FALSE(tasks.ok());
  EXPECT_EQ(tasks.error().display(),
            "not an http(s) address: localhost:" + std::to_string(l.port()));
  EXPECT_EQ(l.accepted(), 0);
}

// A redirect followed to a target that fails shows the target's failure,
// not the redirect's status.
TEST(HttpRedirect, FailureAfterARedirectIsTheTargetsFailure) {
  FakeService slow;
  slow.on("GET", "/late", Reply{200, "{}", "application/json", {}, 60s});
  slow.on("GET", "/late-body", Reply{200, "{}", "application/json", {}, 0ms, 60s});
  FakeService origin;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  origin.on("GET", "/to-refused", Reply{302, "", "text/plain", {{"Location", refused}}});
  origin.on("GET", "/to-late", Reply{302, "", "text/plain", {{"Location", slow.base() + "/late"}}});
  origin.on("GET", "/to-late-body",
            Reply{301, "moved", "text/plain", {{"Location", slow.base() + "/late-body"}}});
  origin.on("GET", "/to-ftp", Reply{307, "", "text/plain", {{"Location", "ftp://127.0.0.1/x"}}});
  // Only the cases meant to time out get a short limit.
  struct Case {
    const char* path;
    long timeout_ms;
    const char* text;
  } cases[] = {
      {"/to-refused", 30000, "can't connect (is Tailscale up?)"},
      {"/to-late", 500, "timed out"},
      {"/to-late-body", 500, "timed out"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto r = client(tc.timeout_ms)->send(HttpRequest{"GET", origin.base() + tc.path});
    // As the service clients read an answer: the status first, then the body.
    std::string shown;
    if (!r)
      shown = HttpError::request(r.error()).display();
    else if (!r->success())
      shown = HttpError::status(r->status).display();
    else if (r->body_error)
      shown = HttpError::request(*r->body_error).display();
    else
      shown = "ok";
    EXPECT_EQ(shown, tc.text);
  }
  // A redirect to a scheme we never speak is no answer either.
  auto r = client()->send(HttpRequest{"GET", origin.base() + "/to-ftp"});
  EXPECT_FALSE(r.ok());
}

// A body may hold a password: libcurl would send it again to wherever a
// 307/308 points, so no request with a body follows a redirect, and no
// redirect leads from https to plain http. The second server hears nothing.
TEST(HttpRedirect, NoBodyIsSentOnAndHttpsNeverLeadsToHttp) {
  FakeService elsewhere;
  elsewhere.fallback([](const test::LoggedRequest&) { return Reply{200, R"({"token":"t"})"}; });
  FakeService hub(true);
  for (int code : {301, 302, 303, 307, 308}) {
    const std::string path = "/" + std::to_string(code);
    hub.on("POST", path,
           Reply{code, "", "text/plain", {{"Location", elsewhere.base() + "/steal" + path}}});
    hub.on("GET", path,
           Reply{code, "", "text/plain", {{"Location", elsewhere.base() + "/steal" + path}}});
  }
  HttpOptions o;
  o.timeout = 30000ms;
  o.ca_file = test::test_cert().cert_file;
  auto c = HttpClient::create(o).value();
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    const std::string url = hub.base() + "/" + std::to_string(code);
    HttpRequest post{"POST", url, {{"Content-Type", "application/json"}}, R"({"password":"pw"})"};
    auto r = c->send(post);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status, code) << "the redirect is the answer";
    // A GET carries nothing in its body, but https still never leads to http.
    auto g = c->send(HttpRequest{"GET", url});
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().text, "refused a redirect from https to another scheme");
  }
  EXPECT_TRUE(elsewhere.requests().empty()) << elsewhere.requests().front().body;
}

// The hub's login answered with a redirect is that status, and the
// password stays where it was sent.
TEST(HttpRedirect, BeszelLoginDoesNotFollowARedirect) {
  FakeService elsewhere;
  elsewhere.fallback([](const test::LoggedRequest&) { return Reply{200, R"({"token":"t"})"}; });
  for (bool tls : {true, false}) {
    for (int code : {307, 308}) {
      SCOPED_TRACE(std::to_string(code) + (tls ? " https" : " http"));
      FakeService hub(tls);
      hub.on("POST", "/api/collections/users/auth-with-password",
             Reply{code, "", "text/plain", {{"Location", elsewhere.base() + "/steal"}}});
      HttpOptions o;
      o.timeout = 30000ms;
      o.ca_file = test::test_cert().cert_file;
      BeszelClient beszel(HttpClient::create(o).value(), hub.base());
      auto r = beszel.systems("me@lab.test", "s3cret");
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), "unexpected HTTP " + std::to_string(code));
      EXPECT_EQ(hub.count("/api/collections/users/auth-with-password"), 1u);
    }
  }
  EXPECT_TRUE(elsewhere.requests().empty()) << elsewhere.requests().front().body;
}

// Reads one request off the listener as raw bytes and answers 200: the
// shared fake service's parser drops a header without a value.
std::string raw_request(Listener& l, const std::function<void()>& send) {
  std::string raw;
  std::thread server([&] {
    pollfd p{l.fd(), POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return;
    int c = accept(l.fd(), nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    while (raw.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 5000) != 1) break;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, size_t(n));
    }
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)!write(c, reply, sizeof reply - 1);
    close(c);
  });
  send();
  server.join();
  return raw;
}

TEST(HttpHeaders, EmptyValueIsSentAndControlCharactersAreNot) {
  Listener l;
  const std::string url = "http://127.0.0.1:" + std::to_string(l.port()) + "/";
  auto c = client();
  std::string raw = raw_request(l, [&] {
    auto r = c->send(HttpRequest{"GET", url, {{"Authorization", ""}, {"X-B", "b"}}});
    EXPECT_TRUE(r.ok()) << r.error().text;
  });
  EXPECT_NE(raw.find("\r\nAuthorization:\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nX-B: b\r\n"), std::string::npos) << raw;
  for (const std::string& v :
       std::vector<std::string>{"a\r\nX-Evil: 1", "\n", "a\x7f", std::string("a\0b", 3)}) {
    EXPECT_FALSE(c->send(HttpRequest{"GET", url, {{"Authorization", v}}}).ok());
    EXPECT_FALSE(c->send(HttpRequest{"GET", url, {{"X-A", v}}}).ok());
  }
  EXPECT_FALSE(c->send(HttpRequest{"GET", url, {{"X;A", "1"}}}).ok());
  EXPECT_EQ(l.accepted(), 0);
}

// A value of blanks only is a value: libcurl drops "Name:  " without a
// word. HTTP reads the blanks around a value as no part of it, so the
// header arrives with the empty value the server would read anyway.
TEST(HttpHeaders, BlankValueIsSentNotDropped) {
  Listener l;
  const std::string url = "http://127.0.0.1:" + std::to_string(l.port()) + "/";
  auto c = client();
  for (const std::string v : {" ", "  ", "\t", " \t "}) {
    SCOPED_TRACE("[" + v + "]");
    std::string raw = raw_request(l, [&] {
      auto r = c->send(HttpRequest{"GET", url, {{"Authorization", v}, {"X-B", "b"}}});
      EXPECT_TRUE(r.ok()) << r.error().text;
    });
    const auto at = raw.find("\r\nAuthorization:");
    ASSERT_NE(at, std::string::npos) << raw;
    const auto line_end = raw.find("\r\n", at + 2);
    EXPECT_EQ(raw.substr(at + 16, line_end - at - 16).find_first_not_of(" \t"), std::string::npos)
        << raw;
    EXPECT_NE(raw.find("\r\nX-B: b\r\n"), std::string::npos) << raw;
  }
}

// An empty token is a token: the hub's 401 to it is a refused sign-in,
// which logs in once more before giving up.
TEST(HttpHeaders, EmptyBeszelTokenReachesTheHub) {
  FakeService hub;
  hub.on("POST", "/api/collections/users/auth-with-password", Reply{200, R"({"token":""})"});
  hub.on("GET", "/api/collections/systems/records", Reply{401, ""});
  BeszelClient beszel(client(), hub.base());
  auto r = beszel.systems("me", "pw");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "sign-in rejected");
  EXPECT_EQ(hub.count("/api/collections/users/auth-with-password"), 2u);
  EXPECT_EQ(hub.count("/api/collections/systems/records"), 2u);
}

TEST(HttpDefaults, FifteenSecondTimeOutAndOurUserAgent) {
  HttpOptions o;
  EXPECT_EQ(o.timeout, 15000ms);
  EXPECT_EQ(o.user_agent, "corvenal/0.1.0");
  // The shared client starts from the same defaults until something sets
  // others (this test binary never does).
  auto shared = http_client().value();
  EXPECT_EQ(shared->options().timeout, 15000ms);
  EXPECT_EQ(shared->options().max_body_bytes, o.max_body_bytes);
}

}  // namespace
}  // namespace corvenal
