// The real program on the test display with a private D-Bus session, its
// own Secret Service and a fake notification server, reading fake services.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/desktop_services.hpp"
#include "program_run.hpp"

using namespace corvenal;
using namespace corvenal::test;
using namespace std::chrono_literals;

TEST(ShellProgram, StartsPollsShowsThePageAndTakesASecondLaunch) {
  ProgramRun run;
  ASSERT_NO_FATAL_FAILURE(run.start());
  const auto& data = run.data;
  const auto& xdg = run.xdg;
  const auto& env = run.env;
  auto& notifications = *run.notifications;
  const auto log = run.log_path();
  auto log_has = [&](const std::string& text) { return run.log_has(text); };

  // The page loaded from the embedded files answered its first calls.
  EXPECT_TRUE(wait_for([&] { return log_has("bridge: invoke snapshot -> ok"); })) << slurp(log);
  EXPECT_TRUE(log_has("bridge: listen snapshot -> ok"));
  // A poll cycle ran and its snapshot reached the page's listener.
  EXPECT_TRUE(wait_for([&] { return log_has("bridge: event snapshot -> 1 listener(s)"); }))
      << slurp(log);
  // The critical node raised one notification with the exact texts.
  EXPECT_TRUE(wait_for([&] { return !notifications.received().empty(); }, 20s));
  auto got = notifications.received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0],
            (std::pair<std::string, std::string>{"alpha needs attention", "disk 95%, memory 95%"}));

  // First run: marker, autostart entry, private log file.
  EXPECT_TRUE(fs::exists(data / ".first-run-done"));
  std::string entry = slurp(xdg / "autostart/corvenal.desktop");
  EXPECT_NE(entry.find(" --autostart\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("X-GNOME-Autostart-enabled=true"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second launch hands "--pair alpha" over and ends with 0; the open
  // dashboard receives the pair event and the page starts a pairing.
  pid_t second = spawn({program_path(), "--pair", "alpha"}, env);
  EXPECT_EQ(wait_exit(second, 30s), 0);
  EXPECT_TRUE(wait_for([&] { return log_has("bridge: event pair -> 1 listener(s)"); }))
      << slurp(log);
  EXPECT_TRUE(wait_for([&] { return log_has("bridge: invoke pair -> "); }));
  // The second launch left the running instance's log alone.
  EXPECT_TRUE(log_has("bridge: invoke snapshot -> ok"));
  EXPECT_EQ(slurp(log).find("bad config"), std::string::npos);
}

TEST(ShellNotifier, BodiesAreEscapedForMarkupReadingServers) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address.empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  FakeNotifications notifications(bus.address);
  platform::LibnotifyNotifier notifier;
  ASSERT_TRUE(notifier.show("Runner <r1> offline", "Task \"a\" <b>failed</b> & stopped"));
  auto got = notifications.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "Runner <r1> offline");
  EXPECT_EQ(got[0].second, "Task &quot;a&quot; &lt;b&gt;failed&lt;/b&gt; &amp; stopped");
}

TEST(ShellNotifier, BodiesFollowTheServersMarkupCapability) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address.empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  FakeNotifications notifications(bus.address);
  platform::LibnotifyNotifier notifier;
  const std::string title = "Can't pick: disk A & B <ssd>? \"fast\"";
  struct Case {
    std::vector<std::string> caps;
    std::string body;
  };
  // One server whose capabilities change between notifications: the
  // notifier asks each time.
  const std::vector<Case> cases = {
      {{"body"}, title},
      {{"body", "body-markup"}, "Can&apos;t pick: disk A &amp; B &lt;ssd&gt;? &quot;fast&quot;"},
      {{}, title},
      {{"actions", "body", "persistence"}, title},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    notifications.set_capabilities(cases[i].caps);
    auto shown = notifier.show("alpha is waiting for you", title);
    ASSERT_TRUE(shown) << shown.error();
    auto got = notifications.received();
    ASSERT_EQ(got.size(), i + 1);
    EXPECT_EQ(got[i].first, "alpha is waiting for you");
    EXPECT_EQ(got[i].second, cases[i].body) << "case " << i;
  }
}
