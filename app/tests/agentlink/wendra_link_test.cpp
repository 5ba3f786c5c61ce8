/*
 * Drives node enrolment and authenticated calls to a node's agent server against fake services, a
 * clock moved by hand and an in-memory view of the token store. A call first looks for a stored
 * token. With one it asks the server, and without one it answers with the state of the node's
 * enrolment. The tests fix which failures discard a token and start an enrolment, and which leave
 * both alone, by checking the store's entries, the request logs and the count of started tasks
 * after each step.
 */
#include <gtest/gtest.h>

#include "agentlink/wendra_fixture.hpp"

using namespace corvenal;
using namespace std::chrono_literals;
using corvenal::test::kConnecting;
using corvenal::test::Link;
using corvenal::test::Reply;

// A comma list, a wildcard, the group of every host and an empty limit could each make a run reach
// more than one machine, so the name is refused before any request goes to Semaphore.
TEST_F(Link, NodeNameThatCouldWidenTheRunIsRefused) {
  for (const char* bad : {"a,b", "all", "web*", ""}) {
    enrol(bad);
    EXPECT_EQ(app_.enrollment->entry(bad)->error, std::string("Not a node name: ") + bad);
  }
  EXPECT_EQ(semaphore_.requests().size(), 0u);
}

TEST_F(Link, BackOffBoundary) {
  enrol("a,b");
  const std::string text = "Not a node name: a,b";
  EXPECT_EQ(enrollment_status(app_, "a,b"), text);
  // A refused name counts as a started task and its error is kept for 600 seconds. At 599 the old
  // text still stands and the count stays 1; one second later enrolling starts task 2.
  clock_->advance(599s);
  EXPECT_EQ(enrollment_status(app_, "a,b"), text);
  EXPECT_EQ(app_.enrollment->tasks_started(), 1u);
  clock_->advance(1s);
  EXPECT_EQ(enrol("a,b"), kConnecting);
  EXPECT_EQ(app_.enrollment->tasks_started(), 2u);
}

TEST_F(Link, UsableTokenBoundary) {
  const UtcTime now = clock_->now_utc();
  // 259200 seconds is three days. A token with exactly that much left is already unusable, and one
  // second more makes it usable.
  wendra::WendraToken t{wendra_.base(), "acc", add_seconds(now, 259200)};
  ASSERT_TRUE(store_token(*store_, "alpha", t).ok());
  EXPECT_FALSE(usable_token(*store_, *clock_, "alpha").value());
  t.expires = add_seconds(now, 259201);
  ASSERT_TRUE(store_token(*store_, "alpha", t).ok());
  EXPECT_EQ(usable_token(*store_, *clock_, "alpha").value(), t);
  // An entry without an expiry can't be judged, so it yields no token.
  store_->write("wendra-beta", R"({"base":"b","token":"t"})");
  EXPECT_FALSE(usable_token(*store_, *clock_, "beta").value());
  EXPECT_TRUE(store_->entries().count("wendra-beta"));  // left alone
}

TEST_F(Link, NodeShell) {
  auto client = http_client().value();
  wendra::WendraToken t{wendra_.base(), "acc", add_seconds(clock_->now_utc(), 30 * 86400)};
  ASSERT_TRUE(store_token(*store_, "alpha", t).ok());

  wendra_.on("GET", "/api/orchestration/shell", Reply{200, "{\"projects\":[],\"threads\":[]}\n"});
  bool asked = false;
  auto ok = node_shell(app_, *client, "alpha", &asked);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(asked);
  EXPECT_EQ(wendra_.requests_to("/api/orchestration/shell").at(0).header("authorization"),
            "Bearer acc");

  // Registering the same path again replaces the reply. A 404 or a body without the expected lists
  // says nothing against the token, so it stays and no enrolment starts.
  wendra_.on("GET", "/api/orchestration/shell", Reply{404, "{}"});
  EXPECT_EQ(node_shell(app_, *client, "alpha").error(), "unexpected HTTP 404");
  EXPECT_TRUE(read_token(*store_, "alpha"));

  wendra_.on("GET", "/api/orchestration/shell", Reply{200, "{}"});
  EXPECT_EQ(node_shell(app_, *client, "alpha").error(), "unexpected response");
  EXPECT_TRUE(read_token(*store_, "alpha"));
  EXPECT_EQ(app_.enrollment->tasks_started(), 0u);

  {
    WriteGuard updater(app_.state->update_gate);  // keeps the new enrolment from finishing
    wendra_.on("GET", "/api/orchestration/shell", Reply{403, "{}"});
    EXPECT_EQ(node_shell(app_, *client, "alpha", &asked).error(), kConnecting);
    EXPECT_FALSE(asked) << "a refused token is a node being linked again";
    EXPECT_FALSE(store_->entries().count("wendra-alpha"));
    EXPECT_EQ(app_.enrollment->tasks_started(), 1u);
    // No token now: no request, the enrolment's text.
    wendra_.clear_log();
    // Preset to true, so that the false below proves the call writes the flag even when it sends
    // nothing.
    asked = true;
    EXPECT_EQ(node_shell(app_, *client, "alpha", &asked).error(), kConnecting);
    EXPECT_FALSE(asked);
    EXPECT_EQ(wendra_.requests().size(), 0u);
    EXPECT_EQ(app_.enrollment->tasks_started(), 1u);
  }
}

// A locked keyring is no missing token: its text, no request, no enrolment.
TEST_F(Link, UnreadableStoreIsItsFailureNotANewEnrolment) {
  auto client = http_client().value();
  wendra::WendraToken t{wendra_.base(), "acc", add_seconds(clock_->now_utc(), 30 * 86400)};
  ASSERT_TRUE(store_token(*store_, "alpha", t).ok());
  store_->set_unreadable("the keyring is locked: unlock it, then Sync");
  // Starts as true for the same reason: the failed lookup must reset it.
  bool asked = true;
  EXPECT_EQ(node_shell(app_, *client, "alpha", &asked).error(),
            "the keyring is locked: unlock it, then Sync");
  EXPECT_FALSE(asked);
  EXPECT_EQ(node_shell(app_, *client, "beta").error(),
            "the keyring is locked: unlock it, then Sync");
  EXPECT_EQ(wendra_.requests().size(), 0u);
  EXPECT_EQ(app_.enrollment->tasks_started(), 0u);
  EXPECT_TRUE(store_->entries().count("wendra-alpha"));
}

TEST_F(Link, UnreachableServerKeepsTheToken) {
  auto client = http_client().value();
  // Port 1 on loopback is expected to refuse the connection. The attempt still counts as asked,
  // and a network failure is no verdict on the token.
  wendra::WendraToken t{"https://127.0.0.1:1", "acc", add_seconds(clock_->now_utc(), 30 * 86400)};
  ASSERT_TRUE(store_token(*store_, "alpha", t).ok());
  bool asked = false;
  EXPECT_EQ(node_shell(app_, *client, "alpha", &asked).error(), "can't connect (is Tailscale up?)");
  EXPECT_TRUE(asked);
  EXPECT_TRUE(read_token(*store_, "alpha"));
}
