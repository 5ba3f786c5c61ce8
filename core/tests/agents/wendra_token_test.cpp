/*
 * Checks how a pairing link is turned into an access token and how that token is then used to read
 * the shell. The pure parts come first: link parsing, form encoding and the token's JSON text. The
 * Exchange tests then send HTTPS requests to a local fake service, script its reply, and compare
 * both the request that arrived and the result returned. ShellRequest inherits that setup but
 * starts from a ready token instead of a link. A reply has to be registered before the client is
 * called, and expiry times come from a fake clock, so they can be compared exactly.
 */
#include <gtest/gtest.h>

#include "corvenal/agents/wendra.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/test_ca.hpp"

using namespace corvenal;
using namespace corvenal::wendra;

TEST(WendraLink, ParsePairingLinkTable) {
  struct Case {
    const char* link;
    bool ok;
    const char* base;
    const char* token;
  } cases[] = {
      {"https://n.test:8443/pair#token=abc", true, "https://n.test:8443", "abc"},
      {"https://n.test:8443/pair#abc", true, "https://n.test:8443", "abc"},
      {"https://n.test/w///pair#token=a#b", true, "https://n.test/w", "a#b"},
      {"https://n.test/pair#tok", true, "https://n.test", "tok"},  // shorter than "token="
      {"https://n.test/pair#token=", false, "", ""},
      {"https://n.test/pair#", false, "", ""},
      {"https://n.test/pair", false, "", ""},
      {"https://n.test/pair/#t", false, "", ""},
      {"https://n.test/pair?x=1#t", false, "", ""},
      {"https://n.test/PAIR#t", false, "", ""},
      {"http://n.test/pair#t", false, "", ""},
      {"HTTPS://n.test/pair#t", false, "", ""},
      {"https:////pair#t", false, "", ""},
      {"https://user:pw@n.test/pair#t", false, "", ""},
      {"https://user@n.test/pair#t", false, "", ""},
      // The base is stored as written, so it must be text that can be.
      {"https://n.t\xFFst/pair#t", false, "", ""},
      {"https://n.test/w\xC3/pair#t", false, "", ""},
      {"https://n.test/\xED\xA0\x80/pair#t", false, "", ""},
      {"https://n.test/w\xC3\xA9/pair#t", true, "https://n.test/w\xC3\xA9", "t"},
  };
  for (const auto& c : cases) {
    auto p = parse_pairing_link(c.link);
    ASSERT_EQ(p.has_value(), c.ok) << c.link;
    // A refused link holds no value, so the comparisons below must not dereference it.
    if (!p) continue;
    EXPECT_EQ(p->base, c.base) << c.link;
    EXPECT_EQ(p->bootstrap, c.token) << c.link;
  }
}

// A space becomes '+' and '~' is escaped, unlike in ordinary URL percent-encoding, while '*', '-',
// '.' and '_' pass through. Escaping goes byte by byte, so the two-byte é comes out as %C3%A9.
TEST(WendraLink, FormEncoding) {
  EXPECT_EQ(form_encode("urn:ietf:params"), "urn%3Aietf%3Aparams");
  EXPECT_EQ(form_encode("a b~*-._/+&=\xC3\xA9"), "a+b%7E*-._%2F%2B%26%3D%C3%A9");
}

TEST(WendraLink, TokenJsonRoundTripAndReading) {
  WendraToken t{"https://n.test:8443", "tok\"en", UtcTime{1'750'000'000, 123456700}};
  EXPECT_EQ(
      token_json(t),
      R"({"base":"https://n.test:8443","token":"tok\"en","expires":"2025-06-15T15:06:40.123456700Z"})");
  EXPECT_EQ(parse_token_json(token_json(t)), t);
  // The length of the fraction follows the value: 123456700 ns took nine digits above, 250000000
  // ns takes three, and zero drops the decimal point as well.
  t.expires.nanos = 250000000;
  EXPECT_NE(token_json(t).find(":40.250Z\""), std::string::npos);
  t.expires.nanos = 0;
  EXPECT_NE(token_json(t).find(":40Z\""), std::string::npos);

  // Key order is free, unknown keys are skipped, and an offset is converted to UTC: 16:06:40+01:00
  // is 15:06:40Z, or 1'750'000'000 seconds.
  auto east = parse_token_json(
      R"({"expires":"2025-06-15T16:06:40+01:00","token":"x","base":"b","more":1})");
  ASSERT_TRUE(east);
  EXPECT_EQ(east->expires, (UtcTime{1'750'000'000, 0}));
  // A missing field, a repeated field or text after the object yields no token at all, not a
  // partly filled one.
  EXPECT_FALSE(parse_token_json(R"({"base":"b","token":"x"})"));
  EXPECT_FALSE(
      parse_token_json(R"({"base":"b","token":"x","token":"y","expires":"2025-06-15T16:06:40Z"})"));
  EXPECT_FALSE(parse_token_json(R"({"base":"b","token":"x","expires":"2025-06-15T16:06:40Z"} x)"));
  EXPECT_FALSE(parse_token_json("not json"));
}

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    test::trust_test_cert();
    client_ = http_client().value();
  }
  // The default token holds a raw space, so the request body shows whether it was form-encoded
  // ("boot+strap").
  std::string link(const std::string& token = "boot strap") {
    return "https://localhost:" + std::to_string(svc_.port()) + "/wendra/pair#token=" + token;
  }
  test::FakeService svc_{true};
  test::FakeClock clock_;
  // Declared last so that it is released first: members are destroyed in reverse order, and svc_
  // should outlive the client that talks to it.
  HttpClientPtr client_;
};

TEST_F(Exchange, SendsTheFormAndReadsTheToken) {
  svc_.on("POST", "/wendra/oauth/token",
          test::Reply{201, R"({"access_token":"acc","expires_in":3600,"token_type":"x"})"});
  auto t = exchange_token(*client_, link(), clock_);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->base, "https://localhost:" + std::to_string(svc_.port()) + "/wendra");
  EXPECT_EQ(t->token, "acc");
  // Exact equality works because the fake clock does not move during the exchange.
  EXPECT_EQ(t->expires, add_seconds(clock_.now_utc(), 3600));
  auto reqs = svc_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("content-type"), "application/x-www-form-urlencoded");
  // The bootstrap token travels in the form body, as subject_token, and not in a header.
  EXPECT_FALSE(reqs[0].has_header("authorization"));
  EXPECT_EQ(reqs[0].header("user-agent"), "corvenal/0.1.0");
  EXPECT_EQ(reqs[0].body,
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange"
            "&subject_token=boot+strap"
            "&subject_token_type=urn%3Awendra%3Aparams%3Aoauth%3Atoken-type%3Aenvironment-bootstrap"
            "&requested_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aaccess_token"
            "&scope=orchestration%3Aread&client_label=Corvenal");
}

// Without a usable expires_in the token gets 2'592'000 seconds, which is 30 days. A negative value
// is applied as it stands, giving an expiry in the past. The largest 64-bit value is capped at the
// end of year 9999, but one more no longer fits an integer and fails the decoding. A redirect is
// reported by its own status; following it to port 1 would end in the connect error instead.
TEST_F(Exchange, ReplyTable) {
  const UtcTime now = clock_.now_utc();
  struct Case {
    const char* name;
    test::Reply reply;
    std::string text;  // empty: success
    UtcTime expires;
  } cases[] = {
      {"no expires_in", {200, R"({"access_token":"a"})"}, "", add_seconds(now, 2'592'000)},
      {"expires_in null",
       {200, R"({"access_token":"a","expires_in":null})"},
       "",
       add_seconds(now, 2'592'000)},
      {"negative", {200, R"({"access_token":"a","expires_in":-60})"}, "", add_seconds(now, -60)},
      {"huge",
       {200, R"({"access_token":"a","expires_in":9223372036854775807})"},
       "",
       *parse_rfc3339("9999-12-31T23:59:59.999999999Z")},
      {"trailing line feed", {200, "{\"access_token\":\"a\"}\n"}, "", add_seconds(now, 2'592'000)},
      {"401", {401, R"({"access_token":"a"})"}, "Wendra refused the pairing link (HTTP 401)", {}},
      {"307 not followed",
       {307, "", "text/plain", {{"Location", "https://127.0.0.1:1/steal"}}},
       "Wendra refused the pairing link (HTTP 307)",
       {}},
      {"expires_in 3600.0",
       {200, R"({"access_token":"a","expires_in":3600.0})"},
       "error decoding response body",
       {}},
      {"expires_in beyond i64",
       {200, R"({"access_token":"a","expires_in":9223372036854775808})"},
       "error decoding response body",
       {}},
      {"no access_token", {200, R"({"expires_in":5})"}, "error decoding response body", {}},
      {"access_token a number", {200, R"({"access_token":5})"}, "error decoding response body", {}},
      {"text after the body",
       {200, R"({"access_token":"a"} {})"},
       "error decoding response body",
       {}},
      {"access_token twice",
       {200, R"({"access_token":"a","access_token":"b"})"},
       "error decoding response body",
       {}},
      {"empty body", {200, ""}, "error decoding response body", {}},
  };
  for (const auto& c : cases) {
    // Registering the same route again replaces the earlier reply, so each row meets its own
    // answer.
    svc_.on("POST", "/wendra/oauth/token", c.reply);
    auto t = exchange_token(*client_, link(), clock_);
    if (c.text.empty()) {
      ASSERT_TRUE(t.ok()) << c.name << ": " << t.error();
      EXPECT_EQ(t->expires, c.expires) << c.name;
    } else {
      ASSERT_FALSE(t.ok()) << c.name;
      EXPECT_EQ(t.error(), c.text) << c.name;
    }
  }
}

TEST_F(Exchange, TransportFailuresAndBadLinks) {
  // This link has no fragment, so it fails in parsing, before a connection is tried.
  EXPECT_EQ(exchange_token(*client_, "https://localhost/pair", clock_).error(),
            "unexpected pairing link format");
  EXPECT_EQ(exchange_token(*client_, "https://127.0.0.1:1/pair#t", clock_).error(),
            "can't connect (is Tailscale up?)");
  auto opts = http_defaults();
  // The reply is held back for 60 seconds, far beyond this limit, so the client's timeout must end
  // the call.
  opts.timeout = std::chrono::milliseconds(200);
  auto quick = HttpClient::create(opts).value();
  svc_.on("POST", "/wendra/oauth/token",
          test::Reply{200, "{}", "application/json", {}, std::chrono::seconds(60)});
  EXPECT_EQ(exchange_token(*quick, link(), clock_).error(), "timed out");
}

class ShellRequest : public Exchange {
 protected:
  // The expiry stays at its default value; fetch_shell sends the request all the same, so checking
  // it is left to the caller.
  WendraToken token() {
    return WendraToken{"https://localhost:" + std::to_string(svc_.port()) + "/w", "acc-1", {}};
  }
};

TEST_F(ShellRequest, SendsBothHeadersAndDecodes) {
  svc_.on("GET", "/w/api/orchestration/shell",
          test::Reply{200, "{\"projects\":[],\"threads\":[]}\n"});
  auto s = fetch_shell(*client_, token());
  ASSERT_TRUE(s.ok()) << s.error().display();
  auto reqs = svc_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/w/api/orchestration/shell");
  EXPECT_EQ(reqs[0].header("x-wendra-orchestration-protocol"), "2");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer acc-1");
}

// Both 401 and 403 count as a rejected sign-in here. A 200 with "{}" still fails, because the body
// lacks the lists that the successful reply carries, and a 204 has no body to decode.
TEST_F(ShellRequest, StatusTable) {
  struct Case {
    test::Reply reply;
    std::string text;
    bool sign_in;
  } cases[] = {
      {{401, "{}"}, "sign-in rejected", true},     {{403, "{}"}, "sign-in rejected", true},
      {{404, "{}"}, "unexpected HTTP 404", false}, {{500, "{}"}, "unexpected HTTP 500", false},
      {{200, "{}"}, "unexpected response", false}, {{204, ""}, "unexpected response", false},
  };
  for (const auto& c : cases) {
    svc_.on("GET", "/w/api/orchestration/shell", c.reply);
    auto s = fetch_shell(*client_, token());
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().display(), c.text);
    EXPECT_EQ(s.error().is_sign_in(), c.sign_in);
  }
  WendraToken refused{"https://127.0.0.1:1", "x", {}};
  EXPECT_EQ(fetch_shell(*client_, refused).error().display(), "can't connect (is Tailscale up?)");
}

// The two services listen on different ports and so are different origins. The redirect is
// followed, and the request that reaches the second service must have lost its authorization
// header.
TEST_F(ShellRequest, BearerTokenIsNotCarriedToAnotherOrigin) {
  test::FakeService other(true);
  other.on("GET", "/elsewhere", test::Reply{200, R"({"projects":[],"threads":[]})"});
  svc_.on("GET", "/w/api/orchestration/shell",
          test::Reply{302, "", "text/plain", {{"Location", other.base() + "/elsewhere"}}});
  // Its own client, closed before the second service stops.
  auto client = http_client().value();
  auto s = fetch_shell(*client, token());
  ASSERT_TRUE(s.ok()) << s.error().display();
  auto reqs = other.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].has_header("authorization"));
}
