// The real program given service addresses without "http://" or
// "https://": nothing is sent to them, and the reason reaches the tray and
// the snapshot the page receives.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "corvenal/ground/config.hpp"
#include "program_run.hpp"
#include "support/listener.hpp"

using namespace corvenal;
using namespace corvenal::test;
using namespace std::chrono_literals;

namespace {

// The tray item's tooltip title as a tray host reads it over D-Bus; empty
// while the program has no item on the bus.
std::string tray_tooltip(const std::string& address, pid_t program) {
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!bus) return {};
  std::string item;
  if (GVariant* names = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
          nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)) {
    const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(program) + "-";
    GVariantIter* it = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &it);
    while (g_variant_iter_loop(it, "&s", &name))
      if (std::string(name).rfind(prefix, 0) == 0) item = name;
    g_variant_iter_free(it);
    g_variant_unref(names);
  }
  std::string title;
  if (!item.empty()) {
    if (GVariant* r = g_dbus_connection_call_sync(
            bus, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)) {
      GVariant* tip = nullptr;
      g_variant_get(r, "(v)", &tip);
      if (g_variant_is_of_type(tip, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
        GVariant* t = g_variant_get_child_value(tip, 2);
        title = g_variant_get_string(t, nullptr);
        g_variant_unref(t);
      }
      g_variant_unref(tip);
      g_variant_unref(r);
    }
  }
  g_object_unref(bus);
  return title;
}

TEST(ShellAddress, AddressesWithoutSchemeAreRefusedAndShown) {
  Listener listener;
  ASSERT_GT(listener.port(), 0);
  const std::string bare = "127.0.0.1:" + std::to_string(listener.port());
  const std::string refused = "not an http(s) address: " + bare;

  ProgramRun run;
  Config config = run.lab.config();
  config.beszel_url = bare;
  config.semaphore_url = bare;
  // Forgejo refuses it as well, so no other service's problem heads the
  // tooltip.
  config.forgejo_url = bare;
  run.dir.write("appdata/corvenal/config.json", config.to_pretty_json());
  ASSERT_NO_FATAL_FAILURE(run.start());

  // A cycle ended and its snapshot reached the page's listener; the
  // snapshot's Beszel and Semaphore errors are what the log repeats.
  ASSERT_TRUE(wait_for([&] { return run.log_has("bridge: event snapshot -> 1 listener(s)"); }))
      << run.log();
  EXPECT_TRUE(run.log_has("bridge: invoke snapshot -> ok")) << run.log();
  EXPECT_TRUE(run.log_has("Beszel failed: " + refused)) << run.log();
  EXPECT_TRUE(run.log_has("Semaphore failed: " + refused)) << run.log();
  // Every fetch of that cycle has returned: nothing was sent.
  EXPECT_EQ(listener.accepted(), 0);

  // The tray tells why Beszel gave nothing.
  std::string tip;
  EXPECT_TRUE(wait_for(
      [&] {
        tip = tray_tooltip(run.bus.address, run.pid);
        return tip.find(refused) != std::string::npos;
      },
      20s))
      << "tooltip: " << tip;
  EXPECT_EQ(tip.rfind("Corvenal \u2014 Beszel unreachable: ", 0), 0u) << tip;

  // A second full cycle after that sends nothing either.
  const size_t events = run.log_count("bridge: event snapshot -> ");
  EXPECT_TRUE(wait_for([&] { return run.log_count("bridge: event snapshot -> ") > events; }))
      << run.log();
  EXPECT_EQ(listener.accepted(), 0);
}

// A password written into a service address, holding characters that end
// an address's host part, is shown nowhere: the log and the tooltip name
// the scheme only.
TEST(ShellAddress, PasswordsInAddressesAreNeverShown) {
  Listener listener;
  ASSERT_GT(listener.port(), 0);
  const std::string bare = "127.0.0.1:" + std::to_string(listener.port());

  ProgramRun run;
  Config config = run.lab.config();
  config.beszel_url = "https://admin:pa/ss@" + bare + "/";
  config.semaphore_url = "admin:p?w#x@" + bare;
  config.forgejo_url = bare;
  run.dir.write("appdata/corvenal/config.json", config.to_pretty_json());
  ASSERT_NO_FATAL_FAILURE(run.start());

  ASSERT_TRUE(wait_for([&] { return run.log_has("bridge: event snapshot -> 1 listener(s)"); }))
      << run.log();
  // An "@" follows what ends the authority: no host is shown.
  const std::string beszel = "not an http(s) address: https://";
  EXPECT_TRUE(run.log_has("Beszel failed: " + beszel + "\n")) << run.log();
  EXPECT_TRUE(run.log_has("Semaphore failed: not an http(s) address: \n")) << run.log();
  std::string tip;
  EXPECT_TRUE(wait_for(
      [&] {
        tip = tray_tooltip(run.bus.address, run.pid);
        return tip.find(beszel) != std::string::npos;
      },
      20s))
      << "tooltip: " << tip;
  for (const char* secret : {"admin", "pa/ss", "p?w"}) {
    EXPECT_FALSE(run.log_has(secret)) << secret << "\n" << run.log();
    EXPECT_EQ(tip.find(secret), std::string::npos) << secret << " in " << tip;
  }
  EXPECT_EQ(listener.accepted(), 0);
}

}  // namespace
