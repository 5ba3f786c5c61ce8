/*
 * Checks the Forgejo service's records and error values on literal input, with no server involved.
 * JSON text goes through decode_json into Raw, and Runner::from_raw turns a Raw into a record
 * whose os comes from the labels and whose busy flag comes from the status. The remaining tests
 * cover the wait taken from response headers and the texts that errors display.
 */
#include <gtest/gtest.h>

#include "corvenal/services/forgejo.hpp"

namespace corvenal {
namespace {

using forgejo::Raw;
using forgejo::Runner;

// Label matching ignores case but needs the whole label: "WINDOWS" gives windows, while
// "ubuntu-latest" and "linux " with a trailing blank give unknown. Status matching is exact:
// "idle" and "active" both become online and only "active" sets busy, whereas "Idle" passes
// through unchanged.
TEST(ForgejoRecords, FromRaw) {
  struct Case {
    Raw raw;
    std::string os, status;
    bool busy;
  };
  for (const auto& c : std::vector<Case>{
           {{1, "a", "idle", {"self-hosted", "Linux", "x64"}}, "linux", "online", false},
           {{1, "a", "active", {"WINDOWS"}}, "windows", "online", true},
           {{1, "a", "offline", {"macOS", "linux"}}, "macos", "offline", false},
           {{1, "a", "Idle", {"ubuntu-latest"}}, "unknown", "Idle", false},
           {{1, "a", "", {}}, "unknown", "", false},
           {{1, "a", "unknown", {"linux "}}, "unknown", "unknown", false},
       }) {
    Runner r = Runner::from_raw(c.raw);
    EXPECT_EQ(r.os, c.os) << c.raw.status;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.busy, c.busy);
    // The labels keep their order and spelling; matching in another case must not rewrite them.
    EXPECT_EQ(r.labels, c.raw.labels);
    EXPECT_EQ(r.id, 1u);
    EXPECT_EQ(r.name, "a");
  }
}

// Labels may be missing or null and then decode to an empty list, but id, name and status are
// required. Extra keys such as version and uuid do not fail the decoding.
TEST(ForgejoRecords, RawDecode) {
  auto ok = decode_json<std::vector<Raw>>(
      R"([{"id":4,"name":"n","status":"idle","version":"v6","busy":true},
          {"id":18446744073709551615,"name":"m","status":"offline","labels":["a","b"]}])");
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_TRUE((*ok)[0].labels.empty());
  EXPECT_EQ((*ok)[1].id, UINT64_MAX);
  EXPECT_EQ((*ok)[1].labels, (std::vector<std::string>{"a", "b"}));
  // Forgejo writes a runner registered without labels as "labels": null (a nil Go slice).
  auto bare = decode_json<std::vector<Raw>>(
      R"([{"id":5,"uuid":"4f1c","name":"bare","version":"v6.3.1","labels":null,"status":"offline"}])");
  ASSERT_TRUE(bare.ok()) << bare.error().display();
  EXPECT_TRUE((*bare)[0].labels.empty());
  EXPECT_EQ(Runner::from_raw((*bare)[0]).os, "unknown");
  // One fault per row: no id, no status, a null name, a negative id, an id written with a
  // fraction, a label that is no string, a repeated key, and an object in place of the array. One
  // bad item fails the whole list.
  for (const char* bad : {
           R"([{"name":"n","status":"idle"}])",
           R"([{"id":1,"name":"n"}])",
           R"([{"id":1,"name":null,"status":"idle"}])",
           R"([{"id":-1,"name":"n","status":"idle"}])",
           R"([{"id":1.0,"name":"n","status":"idle"}])",
           R"([{"id":1,"name":"n","status":"idle","labels":[1]}])",
           R"([{"id":1,"name":"n","status":"idle","status":"offline"}])",
           R"({"runners":[]})",
       }) {
    auto r = decode_json<std::vector<Raw>>(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().display(), "unexpected response");
  }
}

TEST(ForgejoRecords, RetryAfterSecs) {
  struct Case {
    Headers headers;
    uint64_t want;
  };
  // 300 is both the floor and the fallback: "120" is raised to 300, "301" stays, and text that is
  // not a plain number gives 300. A single leading plus is accepted, blanks are not. One past
  // UINT64_MAX falls back to 300 instead of saturating. A first header that can't be read still
  // counts, so "x" followed by "1200" gives 300.
  for (const auto& c : std::vector<Case>{
           {{}, 300},
           {{{"Retry-After", "120"}}, 300},
           {{{"Retry-After", "300"}}, 300},
           {{{"Retry-After", "301"}}, 301},
           {{{"RETRY-AFTER", "600"}}, 600},
           {{{"Retry-After", "+600"}}, 600},
           {{{"Retry-After", "++600"}}, 300},
           {{{"Retry-After", "+"}}, 300},
           {{{"Retry-After", ""}}, 300},
           {{{"Retry-After", "-5"}}, 300},
           {{{"Retry-After", "60.5"}}, 300},
           {{{"Retry-After", " 600"}}, 300},
           {{{"Retry-After", "600 "}}, 300},
           {{{"Retry-After", "6\x01"}}, 300},
           {{{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, 300},
           {{{"Retry-After", "18446744073709551615"}}, UINT64_MAX},
           {{{"Retry-After", "18446744073709551616"}}, 300},
           {{{"Retry-After", "900"}, {"Retry-After", "1200"}}, 900},  // the first one counts
           {{{"Retry-After", "x"}, {"Retry-After", "1200"}}, 300},
           {{{"X-Retry-After", "900"}}, 300},
       }) {
    EXPECT_EQ(forgejo::retry_after_secs(c.headers), c.want)
        << (c.headers.empty() ? "(none)" : c.headers[0].second);
  }
}

TEST(ForgejoRecords, ErrorTexts) {
  EXPECT_EQ(ForgejoError::rejected().display(), "Forgejo rejected the token from 1Password");
  EXPECT_EQ(ForgejoError::scope().display(),
            "token needs organization owner access with the read:organization scope");
  EXPECT_EQ(ForgejoError::rate_limited(900).display(),
            "Forgejo rate limit reached; waiting before retrying");
  // The display text leaves out the delay, so a caller that has to wait must take it from
  // delay_secs().
  EXPECT_EQ(ForgejoError::rate_limited(900).delay_secs(), 900u);
  EXPECT_EQ(ForgejoError::bad_org().display(), "set forgejo_org to a Forgejo organization name");
  EXPECT_EQ(ForgejoError::bad_url().display(), "set forgejo_url to an https:// Forgejo origin");
  EXPECT_EQ(ForgejoError::too_many_runners().display(),
            "runner list is too large to read completely");
  // A wrapped HttpError shows its own text with no Forgejo prefix, even when it wraps a transport
  // error in turn.
  EXPECT_EQ(ForgejoError::http(HttpError::status(502)).display(), "unexpected HTTP 502");
  EXPECT_EQ(ForgejoError::http(HttpError::request(TransportError::timeout())).display(),
            "timed out");
}

}  // namespace
}  // namespace corvenal
