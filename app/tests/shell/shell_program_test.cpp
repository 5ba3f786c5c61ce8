// The real program on the test display with a private D-Bus session, its
// own Secret Service and a fake notification server, reading fake services.
#include <gtest/gtest.h>
#include <pango/pango.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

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
  // No tray host runs on the test's bus: the log says why no icon shows.
  EXPECT_EQ(run.log_count("info corvenal: no notification-area host is running"), 1u) << slurp(log);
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

// dunst, a real notification server, on the private bus and the test
// display, with the body format reduced to the body alone.
class Dunst {
 public:
  Dunst(const TempDir& dir, const std::string& markup) {
    const auto config = dir.write("dunstrc-" + markup,
                                  "[global]\n    markup = " + markup + "\n    format = \"%b\"\n");
    pid_ = spawn({"dunst", "-config", config.string()}, {});
  }
  ~Dunst() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    wait_exit(pid_, 10s);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Whether a bus name has an owner; asks the bus itself, which starts nothing.
bool name_owned(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  return owned;
}

std::string run_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The text dunst drew for its latest notification: its markup, read as
// Pango reads it.
std::string shown_by_dunst() {
  run_output("dunstctl close-all");
  const auto history = nlohmann::json::parse(run_output("dunstctl history"), nullptr, false);
  if (history.is_discarded() || history["data"][0].empty()) return "(nothing in the history)";
  const std::string markup = history["data"][0][0]["message"]["data"];
  char* text = nullptr;
  if (!pango_parse_markup(markup.c_str(), -1, 0, nullptr, &text, nullptr, nullptr))
    return "(not markup: " + markup + ")";
  std::string shown = text;
  g_free(text);
  return shown;
}

TEST(ShellNotifier, DunstShowsTheBodyAsWrittenWithAndWithoutMarkup) {
  TempDir dir;
  PrivateBus bus;
  ASSERT_FALSE(bus.address.empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  platform::LibnotifyNotifier notifier;
  const std::string body = "Can't pick: disk A & B <ssd>? \"fast\"";
  for (const std::string markup : {"no", "full", "strip"}) {
    SCOPED_TRACE("markup = " + markup);
    Dunst dunst(dir, markup);
    ASSERT_GT(dunst.pid(), 0);
    ASSERT_TRUE(wait_for(
        [] {
          const bool owned = name_owned("org.freedesktop.Notifications");
          // The notifier's proxy follows the new owner from this loop.
          while (g_main_context_iteration(nullptr, FALSE)) {
          }
          return owned;
        },
        20s));
    auto shown = notifier.show("alpha is waiting for you", body);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(shown_by_dunst(), body);
  }
}
