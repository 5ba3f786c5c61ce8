// A locked keyring, against a gnome-keyring of this test program's own (on
// a D-Bus session of its own, so that locking it never reaches the other
// test programs): the unlock prompt is dismissed over D-Bus, left open, or
// cancelled, and a later unlock recovers.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#define SECRET_WITH_UNSTABLE 1
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "platform/private_bus.hpp"
#include "platform/secret_store.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros would rename our own types.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef Status
#undef None
#undef Bool

namespace corvenal {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "pw-locked-test";
constexpr const char* kSecrets = "org.freedesktop.secrets";

// The bus and keyring of this program, started by the first test before
// anything connects to a session bus.
struct PrivateKeyring {
  // Keyring files of its own, for the daemon and for the one the bus starts
  // again after a dismissed prompt: the environment's own daemon writes the
  // shared ones meanwhile, and a restarted daemon read them without "entry".
  test::TempDir data;
  bool data_set = setenv("XDG_DATA_HOME", data.path().c_str(), 1) == 0;
  test::PrivateBus bus;
  std::string address;
  PrivateKeyring() : address(bus.address) {
    auto keyring = test::run_child({"sh", "-c",
                                    std::string("printf %s ") + kPassword +
                                        " | gnome-keyring-daemon --unlock --components=secrets"
                                        // Until it owns its name: a call before would start another.
                                        " && gdbus wait --session --timeout 20"
                                        " org.freedesktop.secrets"},
                                   {}, 20s);
    if (keyring.exit_code != 0) address.clear();
  }
};

PrivateKeyring& keyring() {
  static PrivateKeyring k;
  return k;
}

// GLib's shared connection; one reference kept for the program's life.
GDBusConnection* bus() {
  static GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return c;
}

const char* kLogin = "/org/freedesktop/secrets/collection/login";

bool collection_locked() {
  GVariant* r = g_dbus_connection_call_sync(
      bus(), kSecrets, kLogin, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
  if (!r) return false;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  const bool locked = g_variant_get_boolean(v);
  g_variant_unref(v);
  g_variant_unref(r);
  return locked;
}

void lock_collection() {
  GVariantBuilder paths;
  g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&paths, "o", kLogin);
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      bus(), kSecrets, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
      g_variant_new("(ao)", &paths), nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  if (error) ADD_FAILURE() << error->message, g_error_free(error);
  if (r) g_variant_unref(r);
  ASSERT_TRUE(collection_locked());
}

// What the person typing the password would do, without a prompt.
void unlock_collection() {
  GError* error = nullptr;
  secret_service_disconnect();  // a lock ends the secret sessions
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  ASSERT_TRUE(service) << (error ? error->message : "");
  SecretValue* pw = secret_value_new(kPassword, -1, "text/plain");
  GVariant* secret = secret_service_encode_dbus_secret(service, pw);
  secret_value_unref(pw);
  GVariant* r = g_dbus_connection_call_sync(
      bus(), kSecrets, "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", kLogin, secret), nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000,
      nullptr, &error);
  if (error) ADD_FAILURE() << error->message, g_error_free(error);
  if (r) g_variant_unref(r);
  g_object_unref(service);
  ASSERT_FALSE(collection_locked());
}

// Watches the bus for calls to prompts (dbus-monitor), so the test can
// answer the prompt the store opened as a person would: Dismiss.
class PromptWatch {
 public:
  PromptWatch() {
    const auto file = dir_.path() / "monitor.txt";
    fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = test::spawn_child({"dbus-monitor", "--session",
                              "type='method_call',interface='org.freedesktop.Secret.Prompt'"},
                             {}, fd_, -1);
    // Ready once it shows its own NameAcquired-free start: give it a probe.
    EXPECT_TRUE(test::wait_until(
        [&] {
          dismiss_quietly("/org/freedesktop/secrets/prompt/probe");
          return dir_.read("monitor.txt").find("prompt/probe") != std::string::npos;
        },
        20s));
  }
  ~PromptWatch() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      test::wait_child(pid_, 10s);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Paths of the prompts asked to show, in order.
  std::vector<std::string> prompts() { return calls("Prompt"); }
  // Prompts dismissed by anyone but the probe.
  std::vector<std::string> dismissed() { return calls("Dismiss"); }

  static void dismiss_quietly(const std::string& prompt);

 private:
  std::vector<std::string> calls(const std::string& member) {
    std::vector<std::string> out;
    std::istringstream in(dir_.read("monitor.txt"));
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(" path=");
      if (at == std::string::npos || line.find("; member=" + member) == std::string::npos) continue;
      const auto end = line.find(';', at);
      std::string path = line.substr(at + 6, end - at - 6);
      if (path.find("probe") == std::string::npos) out.push_back(path);
    }
    return out;
  }

  test::TempDir dir_;
  int fd_ = -1;
  pid_t pid_ = -1;
};

void PromptWatch::dismiss_quietly(const std::string& prompt) {
  GVariant* r = g_dbus_connection_call_sync(
      bus(), kSecrets, prompt.c_str(), "org.freedesktop.Secret.Prompt", "Dismiss", nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
  if (r) g_variant_unref(r);
}

bool has_owner(const char* name) {
  GVariant* r = g_dbus_connection_call_sync(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

// The person at the prompter's window (on the test's X display): waits for
// it to show, then types the password and Return. The window grabs the
// keyboard when it shows, so the keys reach it.
// Other tests' windows on the shared display come and go: one gone between
// the tree walk and a read of its properties is no failure of this test
// (Xlib's default handler would end the process).
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

bool type_password_into_prompter() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const auto previous_handler = XSetErrorHandler(ignore_x_error);
  auto prompter_shown = [&] {
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned n = 0;
    bool found = false;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return false;
    for (unsigned i = 0; i < n && !found; ++i) {
      XClassHint hint{};
      XWindowAttributes attrs{};
      if (XGetClassHint(d, children[i], &hint)) {
        found = hint.res_name &&
                std::string(hint.res_name).find("gcr-prompter") != std::string::npos &&
                XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      }
    }
    if (children) XFree(children);
    return found;
  };
  const bool shown = test::wait_until(prompter_shown, 20s);
  if (shown) {
    auto press = [&](KeySym sym) {
      const KeyCode code = XKeysymToKeycode(d, sym);
      XTestFakeKeyEvent(d, code, True, CurrentTime);
      XTestFakeKeyEvent(d, code, False, CurrentTime);
      XFlush(d);
    };
    for (const char* c = kPassword; *c; ++c) press(*c == '-' ? XK_minus : XK_a + (*c - 'a'));
    press(XK_Return);
    XSync(d, False);
  }
  XCloseDisplay(d);
  XSetErrorHandler(previous_handler);
  return shown;
}

// The unique name of a bus name's owner, or nothing.
std::string name_owner(const char* name) {
  GVariant* r = g_dbus_connection_call_sync(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "GetNameOwner",
                                            g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"),
                                            G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
  if (!r) return "";
  const gchar* owner = nullptr;
  g_variant_get(r, "(&s)", &owner);
  std::string out = owner ? owner : "";
  g_variant_unref(r);
  return out;
}

// Ends what the store waits on when a test leaves early.
struct CancelOnExit {
  SecretServiceStore& store;
  ~CancelOnExit() { store.cancel(); }
};

void dismiss(const std::string& prompt) {
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      bus(), kSecrets, prompt.c_str(), "org.freedesktop.Secret.Prompt", "Dismiss", nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  // Already ended (a prompter that could not start) is no failure here.
  if (error) g_error_free(error);
  if (r) g_variant_unref(r);
}

class LockedKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(keyring().address.empty()) << "no private D-Bus session with a keyring";
    ASSERT_EQ(SecretServiceStore().write("entry", "stored value"), std::nullopt);
  }
  void TearDown() override {
    if (collection_locked()) unlock_collection();
  }
};

TEST_F(LockedKeyringTest, DismissedPromptFailsWithItsTextUntilSyncAndUnlockRecovers) {
  PromptWatch watch;
  std::atomic<int> opened{0}, closed{0};
  SecretStoreOptions options;
  options.on_wait = [&](bool waiting) { ++(waiting ? opened : closed); };
  SecretServiceStore store(options);
  lock_collection();

  auto first = std::async(std::launch::async, [&] { return store.get("entry"); });
  auto second = std::async(std::launch::async, [&] { return store.get("entry"); });
  CancelOnExit guard{store};
  ASSERT_TRUE(test::wait_until([&] { return !watch.prompts().empty(); }, 20s));
  // The person sees the prompter's window, then dismisses it.
  EXPECT_TRUE(test::wait_until([] { return has_owner("org.gnome.keyring.SystemPrompter"); }, 20s));
  dismiss(watch.prompts().front());
  for (auto* f : {&first, &second}) {
    ASSERT_EQ(f->wait_for(20s), std::future_status::ready);
    auto r = f->get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the keyring is locked: unlock it, then Sync");
  }
  EXPECT_EQ(watch.prompts().size(), 1u) << "more than one unlock prompt";
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(closed.load(), 1);

  // No new prompt on the next poll; write and remove fail the same way.
  EXPECT_EQ(store.get("entry").error(), "the keyring is locked: unlock it, then Sync");
  EXPECT_EQ(store.write("entry", "x"), "the keyring is locked: unlock it, then Sync");
  store.remove("entry");
  EXPECT_EQ(watch.prompts().size(), 1u);

  // Sync asks again; the person unlocks meanwhile by other means.
  unlock_collection();
  store.retry();
  auto again = store.get("entry");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, "stored value");
}

// gnome-keyring 42 leaves the bus when its client dismisses a prompt, and
// comes back with every collection locked: a prompt left unanswered stays
// open for the person, later polls wait on it, and an answer recovers.
TEST_F(LockedKeyringTest, UnansweredPromptStaysOpenAfterTheLimitAndALaterAnswerRecovers) {
  PromptWatch watch;
  const std::string daemon = name_owner(kSecrets);
  ASSERT_FALSE(daemon.empty());
  std::atomic<int> opened{0}, closed{0};
  SecretStoreOptions options;
  options.unlock_wait = 500ms;
  options.on_wait = [&](bool waiting) { ++(waiting ? opened : closed); };
  SecretServiceStore store(options);
  lock_collection();
  for (int poll = 1; poll <= 2; ++poll) {
    SCOPED_TRACE(poll);
    auto r = store.get("entry");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the keyring is locked: unlock it, then Sync");
    EXPECT_EQ(opened.load(), poll);
    EXPECT_EQ(closed.load(), poll);
  }
  EXPECT_EQ(watch.prompts().size(), 1u) << "the second poll opened another prompt";
  // A round trip to the service: it is the same daemon, still locked.
  EXPECT_TRUE(collection_locked());
  EXPECT_EQ(name_owner(kSecrets), daemon) << "the keyring service left the bus";
  EXPECT_TRUE(watch.dismissed().empty()) << "a prompt was dismissed";

  // The person answers the prompt later: the next poll reads again.
  ASSERT_TRUE(type_password_into_prompter()) << "the prompter's window did not show";
  ASSERT_TRUE(test::wait_until([] { return !collection_locked(); }, 20s))
      << "the typed password did not unlock the keyring";
  auto later = store.get("entry");
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(*later, "stored value");
  EXPECT_TRUE(watch.dismissed().empty());
  EXPECT_EQ(name_owner(kSecrets), daemon);
}

TEST_F(LockedKeyringTest, CancelEndsAWaitAndLeavesThePromptOpen) {
  PromptWatch watch;
  const std::string daemon = name_owner(kSecrets);
  SecretStoreOptions patient;
  patient.unlock_wait = 10min;
  SecretServiceStore waiting(patient);
  lock_collection();
  auto pending = std::async(std::launch::async, [&] { return waiting.get("entry"); });
  CancelOnExit guard{waiting};
  ASSERT_TRUE(test::wait_until([&] { return watch.prompts().size() == 1; }, 20s));
  waiting.cancel();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pending.get().error(), "the keyring unlock was cancelled");
  EXPECT_TRUE(collection_locked());
  EXPECT_EQ(name_owner(kSecrets), daemon);
  EXPECT_TRUE(watch.dismissed().empty()) << "a prompt was dismissed";
}

}  // namespace
}  // namespace corvenal
