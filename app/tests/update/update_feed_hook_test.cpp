// The tests' and the demo's update feed override: only an https address on
// this machine replaces the built-in feed, and the updater then stays there.
#include <gtest/gtest.h>

#include "support/fake_service.hpp"
#include "support/listener.hpp"
#include "support/refusing_proxy.hpp"
#include "support/test_ca.hpp"
#include "update/test_hooks.hpp"
#include "update/update_signing.hpp"

using namespace corvenal;
using namespace std::chrono_literals;
using test::Reply;

TEST(UpdateFeedHook, OnlyHttpsOnThisMachineReplacesTheFeed) {
  const struct {
    const char* value;
    bool accepted;
  } cases[] = {
      {"https://localhost:8443/update/latest.json", true},
      {"https://127.0.0.1:1/latest.json", true},
      {"https://127.8.9.10/feed", true},
      {"https://[::1]:9443/feed", true},
      {"http://localhost:8443/update/latest.json", false},
      {"https://updates.example.org/latest.json", false},
      {"https://localhost.example.org/latest.json", false},
      {"https://user:pw@localhost/latest.json", false},
      {"https://128.0.0.1/latest.json", false},
      {"https://0x7f000001/latest.json", true},   // libcurl reads 127.0.0.1
      {"https://0x0a000001/latest.json", false},  // and 10.0.0.1
      {"https://10.0.0.1/latest.json", false},
      {"localhost:8443/latest.json", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    auto feed = test_update_feed(c.value);
    ASSERT_EQ(feed.ok(), c.accepted) << c.value;
    if (c.accepted) {
      EXPECT_EQ(feed.value(), std::optional<std::string>(c.value));
    } else {
      EXPECT_EQ(feed.error(),
                "CORVENAL_TEST_UPDATE_FEED must be an https address on this machine; the "
                "built-in feed stays");
    }
  }
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    auto feed = test_update_feed(unset);
    ASSERT_TRUE(feed.ok());
    EXPECT_FALSE(feed.value().has_value());
  }
}

// An updater of the test key whose feed is the hook's address.
Result<std::unique_ptr<Updater>> hooked_updater(const test::TestKey& key, const std::string& feed) {
  UpdaterSettings settings;
  settings.pubkey = key.pubkey_setting();
  settings.platform = "linux-x86_64";
  settings.current_version = "0.4.4";
  UpdaterOptions options;
  options.request_timeout = 30s;
  options.check_timeout = 60s;
  if (auto hooked = apply_test_update_feed(feed.c_str(), settings, options); !hooked)
    return err(hooked.error());
  return build_updater(settings, options, nullptr);
}

// While the hook is set, the updater contacts this machine only: a redirect
// from the feed, a package address in it or a redirect from that package
// which leads elsewhere is refused before anything is resolved or connected.
// 0.0.0.0 is no loopback address, yet a connection to it reaches this
// machine: the listener shows whether one was tried.
TEST(UpdateFeedHook, EveryRequestOfTheUpdaterStaysOnThisMachine) {
  test::trust_test_cert();
  test::Listener outside;
  ASSERT_GT(outside.port(), 0);
  const std::string port = std::to_string(outside.port());
  const std::string zero = "https://0.0.0.0:" + port;
  const std::string named = "https://updates.corvenal.test:" + port;
  const auto refusal = [](const std::string& address) {
    return "updater: refused " + address +
           ": while CORVENAL_TEST_UPDATE_FEED is set, only this machine is contacted";
  };
  const struct {
    const char* name;
    std::string feed_moved_to;  // the feed answers with a redirect there
    std::string package;        // else it offers this package address
    std::string check_fault, download_fault;
  } cases[] = {
      {"feed moved to 0.0.0.0", zero + "/feed", "", refusal(zero), ""},
      {"feed moved to a name", named + "/feed", "", refusal(named), ""},
      {"package at 0.0.0.0", "", zero + "/pkg", "", refusal(zero)},
      {"package at a name", "", named + "/pkg", "", refusal(named)},
      {"package moved to 0.0.0.0", "", "/moved-pkg", "", refusal(zero)},
  };
  test::TestKey key;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeService svc(true);
    const std::string package = c.package.rfind("/", 0) == 0 ? svc.base() + c.package : c.package;
    const std::string feed = R"({"version":"9.9.9","platforms":{"linux-x86_64":{"url":")" +
                             package + R"(","signature":"x"}}})";
    if (c.feed_moved_to.empty())
      svc.on("GET", "/feed", Reply{200, feed});
    else
      svc.on("GET", "/feed", Reply{302, "", "text/plain", {{"Location", c.feed_moved_to}}});
    svc.on("GET", "/moved-pkg", Reply{302, "", "text/plain", {{"Location", zero + "/pkg"}}});

    auto updater = hooked_updater(key, svc.base() + "/feed");
    ASSERT_TRUE(updater.ok()) << updater.error();
    auto found = updater.value()->check();
    if (!c.check_fault.empty()) {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error(), c.check_fault);
    } else {
      ASSERT_TRUE(found.ok()) << found.error();
      ASSERT_TRUE(found.value().has_value());
      auto bytes = updater.value()->download(*found.value(), nullptr, nullptr);
      ASSERT_FALSE(bytes.ok());
      EXPECT_EQ(bytes.error(), c.download_fault);
    }
    EXPECT_EQ(outside.accepted(), 0);
  }
}

// Addresses on this machine are still followed and fetched under the hook.
TEST(UpdateFeedHook, RedirectsOnThisMachineAreFollowed) {
  test::trust_test_cert();
  test::FakeService svc(true);
  const std::string feed = R"({"version":"9.9.9","platforms":{"linux-x86_64":{"url":")" +
                           svc.base() + R"(/moved-pkg","signature":"x"}}})";
  svc.on("GET", "/feed", Reply{302, "", "text/plain", {{"Location", "/feed-2"}}});
  svc.on("GET", "/feed-2",
         Reply{307,
               "",
               "text/plain",
               {{"Location", "https://127.0.0.1:" + std::to_string(svc.port()) + "/feed-3"}}});
  svc.on("GET", "/feed-3", Reply{200, feed});
  svc.on("GET", "/moved-pkg", Reply{301, "", "text/plain", {{"Location", "/pkg"}}});
  svc.on("GET", "/pkg", Reply{200, "package bytes", "application/octet-stream"});
  test::TestKey key;
  auto updater = hooked_updater(key, svc.base() + "/feed").value();
  auto found = updater->check();
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found.value().has_value());
  EXPECT_EQ(found.value()->version, "9.9.9");
  // The bytes arrive; the made-up signature is what fails.
  auto bytes = updater->download(*found.value(), nullptr, nullptr);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(svc.count("/pkg"), 1u);
  EXPECT_EQ(bytes.error().find("updater: refused"), std::string::npos) << bytes.error();
}

// A proxy in the environment is not used while the hook is set: the feed
// and the package are fetched from this machine directly.
TEST(UpdateFeedHook, NoProxyWhileSet) {
  test::trust_test_cert();
  test::FakeService svc(true);
  const std::string feed = R"({"version":"9.9.9","platforms":{"linux-x86_64":{"url":")" +
                           svc.base() + R"(/pkg","signature":"x"}}})";
  svc.on("GET", "/feed", Reply{200, feed});
  svc.on("GET", "/pkg", Reply{200, "package bytes", "application/octet-stream"});
  test::RefusingProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  test::ProxyEnvironment env(proxy.url());
  test::TestKey key;
  auto updater = hooked_updater(key, svc.base() + "/feed").value();
  auto found = updater->check();
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found.value().has_value());
  auto bytes = updater->download(*found.value(), nullptr, nullptr);
  ASSERT_FALSE(bytes.ok());  // the made-up signature
  EXPECT_EQ(svc.count("/pkg"), 1u);
  EXPECT_TRUE(proxy.request_lines().empty());
}
