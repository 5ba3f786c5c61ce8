// The real program on the test display with a private D-Bus session, its
// own Secret Service and a fake notification server, reading fake services.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/desktop_services.hpp"
#include "support/lab_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

extern char** environ;

using namespace corvenal;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts a program with extra environment; gives its pid.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    for (const auto& x : env_extra)
      if (kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    if (!replaced) env.push_back(kv);
  }
  env.insert(env.end(), env_extra.begin(), env_extra.end());
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), e.data()) != 0) return -1;
  return pid;
}

// Waits for a process to end; its exit code, or -1 on time-out.
int wait_exit(pid_t pid, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 40s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// A private session bus (dbus-daemon) for one test.
struct PrivateBus {
  std::string address;
  pid_t pid = -1;
  PrivateBus() {
    FILE* p = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    char line[512];
    if (p && fgets(line, sizeof line, p)) address = line;
    if (p && fgets(line, sizeof line, p)) pid = std::atoi(line);
    if (p) pclose(p);
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r'))
      address.pop_back();
  }
  ~PrivateBus() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
};

const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
<arg type="u" direction="out"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>)";

// org.freedesktop.Notifications on the private bus, recording every Notify.
class FakeNotifications {
 public:
  explicit FakeNotifications(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    wait_for([this] { return ready_.load(); }, 10s);
  }
  ~FakeNotifications() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  std::vector<std::pair<std::string, std::string>> received() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  void run(const std::string& address) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GError* e = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (!bus) {
      ready_ = true;
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
          auto* me = static_cast<FakeNotifications*>(self);
          std::string m = method;
          if (m == "Notify") {
            const gchar *summary = nullptr, *body = nullptr;
            g_variant_get_child(params, 3, "&s", &summary);
            g_variant_get_child(params, 4, "&s", &body);
            std::lock_guard l(me->mu_);
            me->got_.emplace_back(summary, body);
            g_dbus_method_invocation_return_value(inv,
                                                  g_variant_new("(u)", guint(me->got_.size())));
          } else if (m == "GetCapabilities") {
            const gchar* caps[] = {"body", "body-markup", nullptr};
            g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
          } else if (m == "GetServerInformation") {
            g_dbus_method_invocation_return_value(
                inv, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
          } else {
            g_dbus_method_invocation_return_value(inv, nullptr);
          }
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<FakeNotifications*>(self)->ready_ = true;
        },
        nullptr, this, nullptr);
    loop_ = g_main_loop_new(ctx, FALSE);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(info);
    g_object_unref(bus);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::thread thread_;
  std::atomic<bool> ready_{false};
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> got_;
};

std::string program() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "corvenal").string();
}

}  // namespace

TEST(ShellProgram, StartsPollsShowsThePageAndTakesASecondLaunch) {
  test::TempDir dir;
  test::LabFixture lab;
  PrivateBus bus;
  ASSERT_FALSE(bus.address.empty());
  const auto data = dir / "appdata/corvenal";
  const auto xdg = dir / "xdg";
  fs::create_directories(data);
  fs::create_directories(xdg);
  dir.write("appdata/corvenal/config.json", lab.config_json());
  auto op = dir.write("bin/op", test::fake_op_script());
  fs::permissions(op, fs::perms::owner_all);

  std::vector<std::string> env = {"APPDATA=" + (dir / "appdata").string(),
                                  "XDG_CONFIG_HOME=" + xdg.string(),
                                  "XDG_DATA_HOME=" + (dir / "xdg-data").string(),
                                  "DBUS_SESSION_BUS_ADDRESS=" + bus.address,
                                  "CORVENAL_BRIDGE_TRACE=1",
                                  "CORVENAL_TEST_CA_FILE=" + test::test_cert().cert_file,
                                  "PATH=" + (dir / "bin").string() + ":" + std::getenv("PATH")};
  // The program's own Secret Service on the private bus.
  pid_t keyring = spawn(
      {"sh", "-c", "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null"},
      env);
  ASSERT_EQ(wait_exit(keyring, 20s), 0);
  FakeNotifications notifications(bus.address);

  pid_t pid = spawn({program()}, env);
  ASSERT_GT(pid, 0);
  const auto log = data / "corvenal.log";
  auto log_has = [&](const std::string& text) {
    return slurp(log).find(text) != std::string::npos;
  };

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
  pid_t second = spawn({program(), "--pair", "alpha"}, env);
  EXPECT_EQ(wait_exit(second, 30s), 0);
  EXPECT_TRUE(wait_for([&] { return log_has("bridge: event pair -> 1 listener(s)"); }))
      << slurp(log);
  EXPECT_TRUE(wait_for([&] { return log_has("bridge: invoke pair -> "); }));
  // The second launch left the running instance's log alone.
  EXPECT_TRUE(log_has("bridge: invoke snapshot -> ok"));
  EXPECT_EQ(slurp(log).find("bad config"), std::string::npos);

  ::kill(pid, SIGTERM);
  wait_exit(pid, 10s);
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
