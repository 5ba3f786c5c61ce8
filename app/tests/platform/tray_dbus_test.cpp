// The tray on a private session bus, seen the way a desktop's tray host
// sees it: a watcher that receives the registration, reads the item's
// properties and the menu layout, and clicks.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "corvenal/health/snapshot.hpp"
#include "ground/state.hpp"
#include "platform/sni_menu.hpp"
#include "platform/tray_host.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "tray/tray_fakes.hpp"

namespace corvenal {
namespace {

using testing::FakeAutostart;
using testing::RecordingActions;

// Runs the main context until `done` holds; bounded.
bool pump_until(const std::function<bool()>& done) {
  // The condition is tested before the clock, so one that already holds returns true without
  // running the loop. A timeout returns false and records no failure itself, so callers wrap the
  // call in ASSERT_TRUE or EXPECT_TRUE.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The iteration never blocks: with TRUE it could sleep past the deadline when no event comes.
    // The 1 ms nap is taken only when nothing was dispatched, so a busy loop is drained at full
    // speed.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Lets already queued work run (signals in flight, idle callbacks).
void settle() {
  // For checks that something does not happen there is no condition to wait for, so this takes a
  // fixed time: 50 rounds of 2 ms, at least 100 ms, with the queue drained in each round.
  for (int i = 0; i < 50; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2000);
  }
}

// GDBus checks incoming calls against this description before it calls the handler, so
// Host::method can unpack its one string argument without checking the type first.
constexpr const char* kWatcherXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
 </interface>
</node>)xml";

// A second connection to the bus playing the desktop's tray host.
class Host {
 public:
  // The host has its own bus connection, hence its own unique name, though it shares the process
  // and the main context with the tray. The callbacks get a raw this, so a Host must stay at one
  // address.
  explicit Host(const char* address) {
    GError* e = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    EXPECT_NE(conn_, nullptr) << (e ? e->message : "");
    node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&Host::method, nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node_->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    // The sender is left open because the item's bus name is unknown until it registers. The
    // signal name is open too, so signals collects every signal of the item interface in order of
    // arrival, repeats included.
    g_dbus_connection_signal_subscribe(
        conn_, nullptr, "org.kde.StatusNotifierItem", nullptr, "/StatusNotifierItem", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
           GVariant*, gpointer self) { static_cast<Host*>(self)->signals.push_back(signal); },
        this, nullptr);
  }
  ~Host() {
    // The id is 0 when appear() was never called or vanish() has already released the name, and
    // g_bus_unown_name must not be given 0.
    if (own_id_) g_bus_unown_name(own_id_);
    g_dbus_node_info_unref(node_);
    g_object_unref(conn_);
  }

  void appear() {
    // Owning a name is asynchronous: the call returns at once, and owned turns true only when the
    // main context runs the callback. The watcher object was exported in the constructor, so a
    // registration sent as soon as the name shows up finds its handler.
    own_id_ = g_bus_own_name_on_connection(
        conn_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<Host*>(self)->owned = true;
        },
        nullptr, this, nullptr);
  }
  void vanish() {
    // Needs an earlier appear(). Clearing the id keeps the destructor from releasing the name
    // twice. The registrations stay, so a test can count them across a disappearance and return.
    g_bus_unown_name(own_id_);
    own_id_ = 0;
    owned = false;
  }

  bool owned = false;  // the watcher's name is ours

  // A method call, answered while the main context runs.
  GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* args) {
    // Lives on the stack of call() and is filled in by the callback, so call() has to wait for
    // done before it returns.
    struct Reply {
      GVariant* v = nullptr;
      bool done = false;
    } reply;
    // The tray answers on this same main context, so a synchronous call would block the very loop
    // that has to serve it. The 5000 ms limit is well below the 30 s of pump_until, so a silent
    // peer ends in an error callback while reply still exists. The destination is item, so a
    // registration must have come first.
    g_dbus_connection_call(
        conn_, item.c_str(), path.c_str(), iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          auto* r = static_cast<Reply*>(p);
          GError* e = nullptr;
          r->v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &e);
          // An error marks the test as failed but does not stop it; v stays null, which is why
          // callers check the result before they use it.
          if (e) {
            ADD_FAILURE() << e->message;
            g_error_free(e);
          }
          r->done = true;
        },
        &reply);
    EXPECT_TRUE(pump_until([&] { return reply.done; }));
    // The caller owns the returned reference and must unref it.
    return reply.v;
  }

  GVariant* property(const char* name) {
    // Get wraps its answer as "(v)". The wrapper is released here and the value inside is returned
    // with its own reference, for the caller to unref.
    GVariant* r = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }

  std::vector<std::string> registrations;
  std::vector<std::string> signals;
  std::string item;  // the item's bus name, from its registration

 private:
  // Handles the watcher's one method. Each registration is appended to the list, while item keeps
  // just the latest name, the one later calls are sent to.
  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* host = static_cast<Host*>(self);
    const gchar* service = nullptr;
    // "&s" borrows the string from params, so it is copied into the std::string members before the
    // invocation ends.
    g_variant_get(params, "(&s)", &service);
    host->registrations.push_back(service);
    host->item = service;
    // The method has no result, but the invocation still has to be completed, or the tray would
    // wait for its reply until the call times out.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint own_id_ = 0;
};

// One menu entry of the exported layout.
struct Entry {
  // The id is what click() sends back to name this entry.
  int id;
  std::string label, type, toggle_type, children_display;
  // -1 means the entry carried no toggle state, as distinct from 0 for unchecked. The menu
  // protocol leaves out properties at their default, so enabled likewise starts as true.
  int toggle_state = -1;
  bool enabled = true;
  std::vector<Entry> children;
};

// Turns one "(ia{sv}av)" node into an Entry and calls itself for the children, so the result is a
// full copy that needs no variant to stay alive.
Entry read_entry(GVariant* v) {
  Entry e;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // "@" hands back new references to the property map and the child list; both are released at the
  // end, after the borrowed "&s" strings have been copied.
  g_variant_get(v, "(i@a{sv}@av)", &e.id, &props, &children);
  const gchar* s = nullptr;
  if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
  if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
  if (g_variant_lookup(props, "toggle-type", "&s", &s)) e.toggle_type = s;
  if (g_variant_lookup(props, "children-display", "&s", &s)) e.children_display = s;
  gboolean b;
  // A missing property, or one of another type, makes the lookup return false. The variable is
  // then never read and the default in Entry stands.
  if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
  gint32 i;
  if (g_variant_lookup(props, "toggle-state", "i", &i)) e.toggle_state = i;
  for (gsize k = 0; k < g_variant_n_children(children); ++k) {
    // Each element of "av" is a variant box around the child's tuple, so two steps are needed to
    // reach it, and each step yields a reference to release.
    GVariant* boxed = g_variant_get_child_value(children, k);
    GVariant* child = g_variant_get_variant(boxed);
    e.children.push_back(read_entry(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return e;
}

// Asks for the whole menu: parent 0 is the root, depth -1 means all levels, and an empty name list
// means all properties. The result is a snapshot, so tests call this again after a change.
Entry layout(Host& host) {
  GVariant* r = host.call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  EXPECT_NE(r, nullptr);
  if (!r) return {};
  guint32 revision;
  GVariant* root = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
  Entry e = read_entry(root);
  g_variant_unref(root);
  g_variant_unref(r);
  return e;
}

// Searches depth first and returns the first match. The pointer leads into the tree passed in, so
// that tree must outlive it; on a temporary the result is good only for a null check within the
// same expression.
const Entry* find(const Entry& e, const std::string& label) {
  if (e.label == label) return &e;
  for (const auto& c : e.children) {
    if (const Entry* hit = find(c, label)) return hit;
  }
  return nullptr;
}

// Returns once the event has been answered. The action may run later, so tests still pump until
// they see its effect.
void click(Host& host, int id) {
  GVariant* r = host.call("/MenuBar", "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (r) g_variant_unref(r);
}

Snapshot snapshot(HealthLevel level, const std::string& headline, double cpu) {
  Snapshot s;
  s.level = level;
  s.headline = headline;
  NodeRow n;
  n.id = "n1";
  // The underscore is there on purpose: the menu must show this name as "build__box". Memory and
  // disk are left unset and appear as 0% in the expected lines.
  n.name = "build_box";
  n.status = "up";
  n.cpu = cpu;
  s.nodes.push_back(n);
  s.runners.summary = "no runners";
  return s;
}

class TrayDbus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One private bus serves the whole suite; the tray and the host are made anew for each test.
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);  // the session bus of this process from now on
  }
  static void TearDownTestSuite() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  void SetUp() override {
    Config config = Config::defaults();
    config.beszel_url = "https://beszel.example";
    state = std::make_shared<State>(config);
    clock = std::make_shared<test::FakeClock>();
    tray = std::make_unique<TrayHost>(actions, autostart, state, clock);
    // The host is connected now but does not own the watcher's name until appear(), so each test
    // decides whether the tray or the watcher comes first.
    host = std::make_unique<Host>(g_test_dbus_get_bus_address(bus_));
  }
  void TearDown() override {
    // The tray goes first, while the host is still connected. Settling afterwards runs what both
    // left queued, so it does not spill into the next test on the same bus.
    tray.reset();
    host.reset();
    settle();
  }

  // Installs the tray and lets a watcher appear afterwards.
  void install_and_register() {
    // When this succeeds, host->item is set, which property(), layout() and click() depend on. A
    // failing ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(tray->install().ok());
    host->appear();
    ASSERT_TRUE(pump_until([&] { return !host->registrations.empty(); }));
  }

  // A new snapshot as the poller publishes it; returns once the tray has
  // redrawn and every signal it sent has reached the host.
  void publish(const Snapshot& s) {
    state->set_last_snapshot(std::make_shared<Snapshot>(s));
    // The poller refreshes from its own thread; the work is queued on the
    // main loop, ahead of this marker.
    std::thread([&] { tray->refresh(); }).join();
    bool ran = false;
    // The marker has default idle priority, so it runs after work queued earlier at the same or a
    // higher priority. It writes to a local variable, hence the wait that follows.
    g_idle_add(
        [](gpointer p) -> gboolean {
          *static_cast<bool*>(p) = true;
          return G_SOURCE_REMOVE;
        },
        &ran);
    ASSERT_TRUE(pump_until([&] { return ran; }));
    // Messages from one sender arrive in order: once this reply is here,
    // every signal sent before it is too.
    GVariant* status = host->property("Status");
    if (status) g_variant_unref(status);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  static GTestDBus* bus_;
  RecordingActions actions;
  FakeAutostart autostart;
  std::shared_ptr<State> state;
  std::shared_ptr<test::FakeClock> clock;
  std::unique_ptr<TrayHost> tray;
  std::unique_ptr<Host> host;
};
GTestDBus* TrayDbus::bus_ = nullptr;

TEST_F(TrayDbus, RegistersAndShowsIconTooltipAndMenu) {
  install_and_register();
  // With start position 0, rfind can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(host->item.rfind("org.kde.StatusNotifierItem-", 0), 0u) << host->item;

  GVariant* tip = host->property("ToolTip");
  ASSERT_NE(tip, nullptr);
  const gchar *icon_name, *title, *body;
  GVariant* tip_pixmaps = nullptr;
  // The "&s" strings point into tip and must be compared before it is released; the pixmap array
  // comes as a reference of its own.
  g_variant_get(tip, "(&s@a(iiay)&s&s)", &icon_name, &tip_pixmaps, &title, &body);
  EXPECT_STREQ(title, "Corvenal \u2014 checking Drumal\u2026");
  g_variant_unref(tip_pixmaps);
  g_variant_unref(tip);

  GVariant* pix = host->property("IconPixmap");
  ASSERT_NE(pix, nullptr);
  ASSERT_EQ(g_variant_n_children(pix), 1u);
  gint32 w, h;
  GVariant* bytes = nullptr;
  g_variant_get_child(pix, 0, "(ii@ay)", &w, &h, &bytes);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 32);
  gsize n = 0;
  const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  // 32 rows of 32 pixels at 4 bytes each make 4096.
  ASSERT_EQ(n, 4096u);
  // Row 16, column 16: (512 + 16) * 4 = byte 2112. The four bytes from there are alpha, red, green
  // and blue.
  const size_t centre = (16 * 32 + 16) * 4;  // unknown level, alpha first
  EXPECT_EQ(std::vector<int>(data + centre, data + centre + 4),
            (std::vector<int>{255, 139, 148, 158}));
  const size_t edge = (16 * 32 + 3) * 4;
  EXPECT_EQ(data[edge], 2);
  g_variant_unref(bytes);
  g_variant_unref(pix);

  GVariant* is_menu = host->property("ItemIsMenu");
  ASSERT_NE(is_menu, nullptr);
  // False tells a desktop to send Activate on a primary click and not to open the menu instead.
  EXPECT_FALSE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);
  GVariant* menu_path = host->property("Menu");
  ASSERT_NE(menu_path, nullptr);
  EXPECT_STREQ(g_variant_get_string(menu_path, nullptr), "/MenuBar");
  g_variant_unref(menu_path);

  const Entry root = layout(*host);
  std::vector<std::string> top;
  for (const auto& e : root.children) top.push_back(e.type == "separator" ? "---" : e.label);
  const std::vector<std::string> want = {"Checking Drumal\u2026",
                                         "---",
                                         "---",
                                         "Open dashboard",
                                         "Forgejo runners",
                                         "Pair Wendra device",
                                         "Open Beszel",
                                         "Open Semaphore",
                                         "Refresh now",
                                         "Check for updates",
                                         "Launch at startup",
                                         "---",
                                         "Quit Corvenal v0.4.4"};
  EXPECT_EQ(top, want);
  EXPECT_FALSE(root.children[0].enabled);
  const Entry* runners = find(root, "Forgejo runners");
  ASSERT_NE(runners, nullptr);
  // This property is what tells a tray host that the entry opens a submenu.
  EXPECT_EQ(runners->children_display, "submenu");
  ASSERT_EQ(runners->children.size(), 1u);
  EXPECT_EQ(runners->children[0].label, "Open Forgejo runners");
  const Entry* pair = find(root, "Pair Wendra device");
  ASSERT_NE(pair, nullptr);
  EXPECT_FALSE(pair->enabled);
  EXPECT_TRUE(pair->children.empty());
  const Entry* launch = find(root, "Launch at startup");
  ASSERT_NE(launch, nullptr);
  EXPECT_EQ(launch->toggle_type, "checkmark");
  EXPECT_EQ(launch->toggle_state, 0);
}

TEST_F(TrayDbus, ClicksReachTheActions) {
  install_and_register();
  const Entry root = layout(*host);
  const Entry* refresh = find(root, "Refresh now");
  ASSERT_NE(refresh, nullptr);
  click(*host, refresh->id);
  ASSERT_TRUE(pump_until([&] { return !actions.calls.empty(); }));
  EXPECT_EQ(actions.calls, std::vector<std::string>{"refresh"});

  // A disabled item answers nothing.
  click(*host, root.children[0].id);
  GVariant* r = host->call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                           g_variant_new("(ii)", 10, 20));
  if (r) g_variant_unref(r);
  ASSERT_TRUE(pump_until([&] { return actions.calls.size() == 2; }));
  settle();
  EXPECT_EQ(actions.calls, (std::vector<std::string>{"refresh", "show index.html"}));
}

TEST_F(TrayDbus, LaunchAtStartupCheckFollowsTheSwitch) {
  install_and_register();
  Entry root = layout(*host);  // the entries point into it: keep it alive
  const Entry* launch = find(root, "Launch at startup");
  ASSERT_NE(launch, nullptr);
  click(*host, launch->id);
  // The counter shows that the switch was tried; settling then lets the menu catch up before the
  // layout is read again.
  ASSERT_TRUE(pump_until([&] { return autostart.switches == 1; }));
  settle();
  EXPECT_TRUE(autostart.on);
  // Assigning to root destroys the entries this pointer led to, so it is dropped first.
  launch = nullptr;
  root = layout(*host);
  const Entry* now_on = find(root, "Launch at startup");
  ASSERT_NE(now_on, nullptr);
  EXPECT_EQ(now_on->toggle_state, 1);

  // A failing switch keeps the old state and says why.
  autostart.switch_fails = true;
  click(*host, now_on->id);
  ASSERT_TRUE(pump_until([&] { return autostart.switches == 2; }));
  settle();
  EXPECT_TRUE(autostart.on);
  root = layout(*host);
  const Entry* still_on = find(root, "Launch at startup");
  ASSERT_NE(still_on, nullptr);
  EXPECT_EQ(still_on->toggle_state, 1);
  EXPECT_EQ(actions.calls.back(), "notify Couldn't change launch at startup | read-only folder");
}

TEST_F(TrayDbus, RegistersAgainWhenAWatcherReappears) {
  install_and_register();
  host->vanish();
  settle();
  host->appear();
  ASSERT_TRUE(pump_until([&] { return host->registrations.size() == 2; }));
  // The item must come back under the same bus name.
  EXPECT_EQ(host->registrations[0], host->registrations[1]);
}

constexpr const char* kNoHost =
    "info corvenal: no notification-area host is running (nothing owns "
    "org.kde.StatusNotifierWatcher); the tray icon will show when one starts\n";
constexpr const char* kHostStarted =
    "info corvenal: a notification-area host started; the tray icon shows there\n";

TEST_F(TrayDbus, SaysWhenNoHostIsRunningAndWhenOneStarts) {
  // The capture has to exist before install(), or the first message could be missed.
  test::LogCapture log;
  ASSERT_TRUE(tray->install().ok());
  ASSERT_TRUE(pump_until([&] { return log.count(kNoHost) == 1; })) << log.text();
  settle();
  EXPECT_EQ(log.text(), kNoHost);

  host->appear();
  ASSERT_TRUE(pump_until([&] { return !host->registrations.empty(); }));
  // The registration and the log line are awaited separately, so the test does not depend on which
  // comes first.
  ASSERT_TRUE(pump_until([&] { return log.count(kHostStarted) == 1; })) << log.text();
  settle();
  EXPECT_EQ(log.text(), std::string(kNoHost) + kHostStarted);

  // A host that goes (a panel restarting) is said again, and its return.
  host->vanish();
  ASSERT_TRUE(pump_until([&] { return log.count(kNoHost) == 2; })) << log.text();
  host->appear();
  ASSERT_TRUE(pump_until([&] { return log.count(kHostStarted) == 2; })) << log.text();
  settle();
  EXPECT_EQ(log.text(), std::string(kNoHost) + kHostStarted + kNoHost + kHostStarted);
}

TEST_F(TrayDbus, SaysNothingOfTheHostWhenOneIsRunning) {
  test::LogCapture log;
  host->appear();
  // Without this wait the tray could be installed before the name is owned and would rightly
  // report that no host is running.
  ASSERT_TRUE(pump_until([&] { return host->owned; }));
  ASSERT_TRUE(tray->install().ok());
  ASSERT_TRUE(pump_until([&] { return !host->registrations.empty(); }));
  settle();
  EXPECT_EQ(log.text(), "");
}

TEST_F(TrayDbus, MenuChangesDoNotRegisterAgain) {
  install_and_register();
  // The values are kept as text so the same characters serve for the number and the expected
  // caption: "11" becomes 11.0 and must be shown as "CPU 11%".
  for (const char* cpu : {"11", "22", "33"}) {
    publish(snapshot(HealthLevel::Ok, "All good", std::stod(cpu)));
    const std::string line =
        std::string("build__box \u2014 CPU ") + cpu + "% \u00B7 mem 0% \u00B7 disk 0%";
    const Entry root = layout(*host);
    EXPECT_NE(find(root, line), nullptr) << line;
  }
  // Gives a late, unwanted registration time to arrive before the count is checked.
  settle();
  EXPECT_EQ(host->registrations.size(), 1u);

  // A watcher that comes (back) is the one reason to register again.
  host->vanish();
  settle();
  host->appear();
  ASSERT_TRUE(pump_until([&] { return host->registrations.size() == 2; }));
  publish(snapshot(HealthLevel::Ok, "All good", 44));
  settle();
  EXPECT_EQ(host->registrations.size(), 2u);
}

TEST_F(TrayDbus, GetAllAnswersEveryItemProperty) {
  install_and_register();
  GVariant* r = host->call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_NE(r, nullptr);
  std::map<std::string, std::string> type, value;
  GVariant* all = g_variant_get_child_value(r, 0);
  GVariantIter it;
  g_variant_iter_init(&it, all);
  const gchar* name = nullptr;
  GVariant* v = nullptr;
  // The loop form releases v before each new round and name is only borrowed, so both are copied
  // into the maps. Leaving the loop early would require an unref of v.
  while (g_variant_iter_loop(&it, "{&sv}", &name, &v)) {
    type[name] = g_variant_get_type_string(v);
    // FALSE leaves out type annotations, so an empty pixmap list prints as "[]" and not as
    // "@a(iiay) []".
    gchar* printed = g_variant_print(v, FALSE);
    value[name] = printed;
    g_free(printed);
  }
  g_variant_unref(all);
  g_variant_unref(r);

  const std::map<std::string, std::string> want = {{"Category", "s"},
                                                   {"Id", "s"},
                                                   {"Title", "s"},
                                                   {"Status", "s"},
                                                   {"WindowId", "i"},
                                                   {"IconName", "s"},
                                                   {"IconThemePath", "s"},
                                                   {"IconPixmap", "a(iiay)"},
                                                   {"OverlayIconName", "s"},
                                                   {"OverlayIconPixmap", "a(iiay)"},
                                                   {"AttentionIconName", "s"},
                                                   {"AttentionIconPixmap", "a(iiay)"},
                                                   {"AttentionMovieName", "s"},
                                                   {"ToolTip", "(sa(iiay)ss)"},
                                                   {"ItemIsMenu", "b"},
                                                   {"Menu", "o"}};
  // A property missing from the answer reads as an empty string and fails against its signature.
  // Properties beyond this list are not noticed.
  for (const auto& [prop, sig] : want) EXPECT_EQ(type[prop], sig) << prop;
  // Nothing laid over the icon, no attention state.
  EXPECT_EQ(value["OverlayIconPixmap"], "[]");
  EXPECT_EQ(value["AttentionIconPixmap"], "[]");
  EXPECT_EQ(value["AttentionMovieName"], "''");
  EXPECT_EQ(value["OverlayIconName"], "''");
}

TEST_F(TrayDbus, SignalsOnlyWhatChanged) {
  install_and_register();
  // Signals caused by installing and registering must be in before the list is cleared, or they
  // would count as caused by the first snapshot.
  settle();
  host->signals.clear();
  publish(snapshot(HealthLevel::Ok, "All good", 7.1));
  // The order of the two signals is not part of what is tested, so they are sorted before
  // comparing.
  std::sort(host->signals.begin(), host->signals.end());
  EXPECT_EQ(host->signals, (std::vector<std::string>{"NewIcon", "NewToolTip"}));
  ASSERT_TRUE(tray->shown().has_value());
  EXPECT_EQ(tray->shown()->level, 0);
  // "_" in a caption is not a mnemonic.
  EXPECT_NE(find(layout(*host), "build__box \u2014 CPU 7% \u00B7 mem 0% \u00B7 disk 0%"), nullptr);

  host->signals.clear();
  // 7.1 and 7.3 both show as 7%, so nothing visible differs and no signal may be sent.
  publish(snapshot(HealthLevel::Ok, "All good", 7.3));  // same model
  EXPECT_TRUE(host->signals.empty());

  publish(snapshot(HealthLevel::Ok, "All fine", 7.3));  // text only
  EXPECT_EQ(host->signals, std::vector<std::string>{"NewToolTip"});

  host->signals.clear();
  publish(snapshot(HealthLevel::Critical, "All fine", 7.3));  // level only
  EXPECT_EQ(host->signals, std::vector<std::string>{"NewIcon"});
  GVariant* pix = host->property("IconPixmap");
  ASSERT_NE(pix, nullptr);
  GVariant* bytes = nullptr;
  gint32 w, h;
  g_variant_get_child(pix, 0, "(ii@ay)", &w, &h, &bytes);
  gsize n = 0;
  const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  ASSERT_EQ(n, 4096u);
  // Byte 0 is the alpha of the top left pixel and byte 1 its red. The colour is not multiplied by
  // alpha, so red keeps its full value even where the pixel is transparent.
  EXPECT_EQ(data[1], 248);  // critical red, also in a transparent pixel
  g_variant_unref(bytes);
  g_variant_unref(pix);
}

TEST(TrayLabels, UnderscoresAreDoubled) {
  // Every underscore is doubled on its own, whatever stands next to it: one becomes two and a pair
  // becomes four. Menu hosts read a single one as a mnemonic mark and a doubled one as a literal
  // underscore.
  EXPECT_EQ(escape_mnemonics("a_b__c"), "a__b____c");
  EXPECT_EQ(escape_mnemonics("plain"), "plain");
}

}  // namespace
}  // namespace corvenal
