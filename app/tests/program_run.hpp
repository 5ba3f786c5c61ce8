// The real program on the test display with a private D-Bus session, its
// own Secret Service and a fake notification server, reading the fake lab
// services. Shared by the end-to-end tests.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/lab_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

// Runs the real program as a child process against private services and lets a test watch it from
// outside. ProgramRun's constructor lays out the files and the environment, and start() brings up
// the Secret Service, then the notification server, then the program, so that both are there when
// it looks for them. From then on a test polls with wait_for on the log file, the recorded
// notifications or the child processes. The notification server answers on a thread of its own, so
// what it shares with the test sits behind a mutex or an atomic.
extern char** environ;

namespace corvenal::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path& p) {
  // A file that can't be opened reads as an empty string, so a log can be polled before the
  // program has created it.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts a program with extra environment; gives its pid.
inline pid_t spawn(const std::vector<std::string>& argv,
                   const std::vector<std::string>& env_extra) {
  return spawn_child(argv, env_extra);
}

// Polls until `done` holds; false when the limit passed first.
inline bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 40s) {
  return wait_until(done, limit);
}

// Waits for a child to end; its exit code (128 + signal when killed), or -1
// on time-out.
inline int wait_exit(pid_t pid, std::chrono::seconds limit) { return wait_child(pid, limit); }

// The processes whose parent is `pid`, by executable file name.
inline std::vector<std::pair<pid_t, std::string>> children_of(pid_t pid) {
  std::vector<std::pair<pid_t, std::string>> out;
  // Processes come and go while this reads: no step may throw.
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    const std::string name = entry.path().filename();
    // Process folders have all-digit names; entries such as "self" or "meminfo" are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_file(entry.path() / "stat");
    // The name in brackets may itself hold spaces and brackets, so the fields are counted from the
    // last ')'. From "812 (my (x) app) S 640 ..." the scan reads state S and parent 640.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    // A zombie has ended but still names its parent until it is reaped, so it doesn't count as a
    // running child.
    if (ppid != pid || state == 'Z') continue;
    // A separate error code, because the loop stops once `ec` is set: one process that vanished
    // must not end the whole scan.
    std::error_code gone;
    const auto exe = fs::read_symlink(entry.path() / "exe", gone);
    // A child whose exe link can't be read is still listed, with an empty name.
    out.emplace_back(std::atoi(name.c_str()), gone ? std::string() : exe.filename().string());
  }
  return out;
}

// A private session bus (dbus-daemon) for one test.
struct PrivateBus {
  PrivateSessionBus bus;
  // Initialised from `bus`, so it has to stay declared after it.
  const std::string address = bus.address();
};

// GDBus checks incoming calls against this description before it hands them on, so method() can
// unpack the arguments without testing their types. The argument order also fixes the indexes used
// there: summary is child 3 and body child 4 of Notify, counted from 0.
inline constexpr const char* kNotificationsXml =
    R"(<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
<arg type="u" direction="out"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>)";

// org.freedesktop.Notifications on the private bus, recording every Notify
// and answering GetCapabilities with the list it is given.
class FakeNotifications {
 public:
  explicit FakeNotifications(const std::string& address,
                             std::vector<std::string> caps = {"body", "body-markup"})
      : caps_(std::move(caps)) {
    // Started in the body rather than the initialiser list: thread_ is declared first, and run()
    // uses members that are initialised after it.
    thread_ = std::thread([this, address] { run(address); });
    wait_for([this] { return ready_.load(); }, 30s);
  }
  ~FakeNotifications() {
    // loop_ is null when no connection was made; run() has then already returned and the join ends
    // at once.
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  std::vector<std::pair<std::string, std::string>> received() {
    // Returns a copy, since the bus thread may append while the caller looks through the list.
    std::lock_guard l(mu_);
    return got_;
  }
  void set_capabilities(std::vector<std::string> caps) {
    std::lock_guard l(mu_);
    // Takes effect at the next GetCapabilities call; answers already given don't change.
    caps_ = std::move(caps);
  }

 private:
  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer self) {
    auto* me = static_cast<FakeNotifications*>(self);
    const std::string m = method;
    std::lock_guard l(me->mu_);
    if (m == "Notify") {
      const gchar *summary = nullptr, *body = nullptr;
      // "&s" lends a pointer into params without copying; emplace_back below makes the copies that
      // outlive the call.
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      me->got_.emplace_back(summary, body);
      // The id is the list size after the append, so the first notification gets 1 and none gets
      // 0, which the protocol doesn't allow as an id.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", guint(me->got_.size())));
    } else if (m == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const auto& c : me->caps_) g_variant_builder_add(&b, "s", c.c_str());
      // Building the "(as)" value consumes the builder, so it needs no clearing of its own.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv,
                                            g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else {
      // CloseNotification lands here and gets an empty reply.
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  void run(const std::string& address) {
    GMainContext* ctx = g_main_context_new();
    // Must come before the object is registered and the name requested: GDBus delivers their
    // callbacks to the context that is the thread's default at that moment, and this thread's loop
    // runs that one.
    g_main_context_push_thread_default(ctx);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) {
      // Lets the constructor go on at once instead of sitting out its 30 seconds.
      ready_ = true;
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeNotifications::method, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name can
    // already call it.
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          // Runs from inside the main loop, so loop_ is set by the time the constructor sees
          // ready_.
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
  std::vector<std::string> caps_;
  std::vector<std::pair<std::string, std::string>> got_;
};

inline std::string program_path() {
  // Looks beside the running test binary, so the working directory doesn't matter.
  return (fs::read_symlink("/proc/self/exe").parent_path() / "corvenal").string();
}

// One run of the program against the lab: data folder, private bus with a
// Secret Service and a notification server. start() launches it.
class ProgramRun {
 public:
  ProgramRun() {
    data = dir / "appdata/corvenal";
    xdg = dir / "xdg";
    fs::create_directories(data);
    fs::create_directories(xdg);
    dir.write("appdata/corvenal/config.json", lab.config_json());
    auto op = dir.write("bin/op", fake_op_script());
    // The fake op has to be executable to be started through PATH.
    fs::permissions(op, fs::perms::owner_all);
    // The bin folder goes first in PATH, so the fake op is found ahead of an installed one.
    env = {"APPDATA=" + (dir / "appdata").string(),
           "XDG_CONFIG_HOME=" + xdg.string(),
           "XDG_DATA_HOME=" + (dir / "xdg-data").string(),
           "DBUS_SESSION_BUS_ADDRESS=" + bus.address,
           "CORVENAL_BRIDGE_TRACE=1",
           "CORVENAL_TEST_CA_FILE=" + test_cert().cert_file,
           "PATH=" + (dir / "bin").string() + ":" + std::getenv("PATH")};
  }
  ~ProgramRun() {
    // pid stays -1 until start() has launched the program. This body runs before the members are
    // destroyed, so the bus, the lab and the folder still exist while the program shuts down.
    // SIGKILL follows when SIGTERM has not ended it within 10 seconds.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      if (wait_exit(pid, 10s) < 0) {
        ::kill(pid, SIGKILL);
        wait_exit(pid, 10s);
      }
    }
  }

  // The program's own Secret Service and a notification server on the
  // private bus, then the program itself.
  void start(std::vector<std::string> args = {}) {
    // A failed ASSERT leaves start() but not the calling test, which has to check for the fatal
    // failure itself.
    ASSERT_FALSE(bus.address.empty());
    ASSERT_TRUE(start_secret_service(env, dir / "keyring-run", 90s)) << "no Secret Service";
    notifications = std::make_unique<FakeNotifications>(bus.address);
    // The program's path becomes argv[0], ahead of the caller's arguments.
    args.insert(args.begin(), program_path());
    pid = spawn(args, env);
    ASSERT_GT(pid, 0);
  }

  fs::path log_path() const { return data / "corvenal.log"; }
  std::string log() const { return slurp(log_path()); }
  bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }
  size_t log_count(const std::string& text) const {
    const std::string t = log();
    size_t n = 0;
    // Moves on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
    for (size_t p = t.find(text); p != std::string::npos; p = t.find(text, p + 1)) ++n;
    return n;
  }

  // Members are destroyed in reverse order: the notification server leaves before its bus stops,
  // and the folder goes last.
  TempDir dir;
  LabFixture lab;
  PrivateBus bus;
  fs::path data, xdg;
  std::vector<std::string> env;
  std::unique_ptr<FakeNotifications> notifications;
  pid_t pid = -1;
};

}  // namespace corvenal::test
