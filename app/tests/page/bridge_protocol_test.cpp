/*
 * Exercises the message bridge between the page and the program. A message is checked for its
 * source, its key, its form and its permitted name before a command reaches the handler, and the
 * outcome goes back through a reply callback. Other tests fix the text of answers and event
 * scripts, and check that the program's own commands and events pass the default permissions.
 */
#include "page/bridge_protocol.hpp"

#include <gtest/gtest.h>

#include "page/commands.hpp"

using namespace corvenal;

namespace {

// Routes one message with fresh default permissions and a fixed key, and records what got through
// to the handler and what was replied. The call's result is the name the router accepted.
struct Route {
  std::vector<std::string> handled;
  std::vector<CommandReply> replies;
  std::string operator()(const BridgeSource& src, const std::string& text) {
    PagePermissions p;
    return route_bridge_message(
        p, "k3y", src, text,
        [this](const std::string& name, const json::Value&, ReplyFn reply) {
          // False tells the router that no such command exists; it then sends the error reply
          // itself.
          if (name != "snapshot" && name != "pair") return false;  // like the real handler
          handled.push_back(name);
          reply(reply_value("null"));
          return true;
        },
        [this](CommandReply r) { replies.push_back(r); });
  }
};

// Both parts must match: the table below refuses a foreign address with this label, and this
// address with another label.
const BridgeSource kOwn{"corvenal://localhost/index.html", "dashboard"};

}  // namespace

TEST(BridgeProtocol, OwnPageInvokesAndListens) {
  Route r;
  EXPECT_EQ(r(kOwn, R"({"kind":"invoke","name":"snapshot","args":{},"key":"k3y"})"), "snapshot");
  EXPECT_EQ(r(kOwn, R"({"kind":"listen","name":"update-status","key":"k3y"})"), "update-status");
  // Listening is acknowledged by the router and never reaches the command handler.
  EXPECT_EQ(r.handled, std::vector<std::string>{"snapshot"});
  ASSERT_EQ(r.replies.size(), 2u);
  EXPECT_TRUE(r.replies[0].ok);
  EXPECT_TRUE(r.replies[1].ok);
}

TEST(BridgeProtocol, RefusalsTable) {
  // Besides wrong sources and keys, the table holds a name in another case, an unlisted event, an
  // unknown kind, broken JSON and a repeated member. Each must produce exactly one failed reply
  // and no handled command, so the page is not left waiting.
  const std::pair<BridgeSource, std::string> cases[] = {
      {{"http://127.0.0.1:9/x.html", "dashboard"},
       R"({"kind":"invoke","name":"snapshot","key":"k3y"})"},
      {{"corvenal://localhost/index.html", "other"},
       R"({"kind":"invoke","name":"snapshot","key":"k3y"})"},
      {kOwn, R"({"kind":"invoke","name":"snapshot"})"},
      {kOwn, R"({"kind":"invoke","name":"snapshot","key":"guess"})"},
      {kOwn, R"({"kind":"invoke","name":"plugin:opener|open_url","key":"k3y"})"},
      {kOwn, R"({"kind":"invoke","name":"Snapshot","key":"k3y"})"},
      {kOwn, R"({"kind":"listen","name":"secret-event","key":"k3y"})"},
      {kOwn, R"({"kind":"emit","name":"snapshot","key":"k3y"})"},
      {kOwn, "not json"},
      {kOwn, R"({"kind":"invoke","name":"snapshot","key":"k3y","key":"k3y"})"},
  };
  for (const auto& [src, text] : cases) {
    Route r;
    r(src, text);
    EXPECT_TRUE(r.handled.empty()) << text;
    ASSERT_EQ(r.replies.size(), 1u) << text;
    EXPECT_FALSE(r.replies[0].ok) << text;
  }
  Route foreign;
  foreign({"http://127.0.0.1:9/", "dashboard"},
          R"({"kind":"invoke","name":"snapshot","key":"k3y"})");
  EXPECT_EQ(foreign.replies[0], reply_error(kForeignCallText));
  Route unknown;
  unknown(kOwn, R"({"kind":"invoke","name":"plugin:opener|open_url","key":"k3y"})");
  EXPECT_EQ(unknown.replies[0], reply_error("command plugin:opener|open_url not found"));
}

TEST(BridgeProtocol, AnswersAndEventsAreValidJson) {
  // A value is already JSON and goes in as it is, while an error is plain text that gets quoted
  // and escaped.
  EXPECT_EQ(bridge_answer(reply_value("{\"a\":1}")), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(bridge_answer(reply_error("Not a node name: \"x\"")),
            R"({"ok":false,"error":"Not a node name: \"x\""})");
  // The payload goes over as a JSON text: the page parses it, not the script compiler.
  EXPECT_EQ(event_script("pair", "\"alpha\""),
            "(function(){var b=window.__CORVENAL__;return "
            "b?b.event.__deliver(\"pair\",JSON.parse(\"\\\"alpha\\\"\")):-1;})()");
}

TEST(BridgeProtocol, KeysAreRandom) {
  auto a = random_bridge_key(), b = random_bridge_key();
  // The length is fixed, and two keys drawn in a row must differ.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

// What the program sends and the page calls must pass the bridge's own
// permissions, not only the command handler.
TEST(BridgeProtocol, EveryCommandAndEventOfTheProgramPassesTheDefaultPermissions) {
  // This handler accepts every name, so a failed reply here can only come from the router's own
  // checks. A command added to the list without a matching permission makes this loop fail.
  for (const char* name : kCommandNames) {
    std::vector<CommandReply> replies;
    route_bridge_message(
        PagePermissions{}, "k3y", kOwn,
        std::string(R"({"kind":"invoke","name":")") + name + R"(","args":{},"key":"k3y"})",
        [](const std::string&, const json::Value&, ReplyFn reply) {
          reply(reply_value("null"));
          return true;
        },
        [&](CommandReply r) { replies.push_back(r); });
    ASSERT_EQ(replies.size(), 1u) << name;
    EXPECT_TRUE(replies[0].ok) << name;
  }
  for (const char* event : {"snapshot", "update-status", "pair", "keyring"}) {
    Route r;
    r(kOwn, std::string(R"({"kind":"listen","name":")") + event + R"(","key":"k3y"})");
    ASSERT_EQ(r.replies.size(), 1u) << event;
    EXPECT_TRUE(r.replies[0].ok) << event;
  }
}
