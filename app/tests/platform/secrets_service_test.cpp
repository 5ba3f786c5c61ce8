// The Secret Service store against a fake service on a D-Bus session of this
// program's own: one that never answers, one whose prompt call never
// returns, one that leaves a single call unanswered or fails it, and one
// that returns items the store must not take as its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/private_bus.hpp"
#include "platform/secret_store.hpp"
#include "secrets/secrets.hpp"
#include "support/log_capture.hpp"

namespace corvenal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kRoot = "/org/freedesktop/secrets";
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";
constexpr const char* kNoAnswer = "the Secret Service did not answer in time";
constexpr const char* kLocked = "the keyring is locked: unlock it, then Sync";
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";

struct FakeItem {
  std::map<std::string, std::string> attributes;
  std::string secret;
};

// Owns org.freedesktop.secrets on its own connection and answers in a
// message filter (on GDBus's worker thread), so a call can also be left
// without any reply. gnome-keyring 42 answers these calls the same way:
// OpenSession "plain" (NotSupported for other algorithms), ReadAlias,
// the Locked property, Unlock with a prompt for a locked collection,
// SearchItems, item GetAll/GetSecret/Delete, CreateItem; a path that holds
// no object is answered as gnome-keyring 42.1 answers a deleted item's
// GetAll (GDBus's UnknownMethod "Object does not exist at path").
class FakeSecretService {
 public:
  enum class Mode { Answer, Silent, PromptNeverReturns };

  explicit FakeSecretService(const std::string& address) {
    GError* error = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!conn_) {
      ADD_FAILURE() << (error ? error->message : "no connection");
      if (error) g_error_free(error);
      return;
    }
    g_dbus_connection_set_exit_on_close(conn_, FALSE);
    g_dbus_connection_add_filter(conn_, &FakeSecretService::filter, this, nullptr);
    GVariant* r = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
    guint32 got = 0;
    if (r) g_variant_get(r, "(u)", &got), g_variant_unref(r);
    if (error) ADD_FAILURE() << error->message, g_error_free(error);
    owned_ = got == 1;  // PRIMARY_OWNER
  }

  bool owned() const { return owned_; }

  void set_mode(Mode m) {
    std::lock_guard lock(mu_);
    mode_ = m;
  }
  void set_locked(bool locked) {
    std::lock_guard lock(mu_);
    locked_ = locked;
  }
  void set_items(std::map<std::string, FakeItem> items) {
    std::lock_guard lock(mu_);
    items_ = std::move(items);
  }
  std::map<std::string, FakeItem> items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  // "Member path" of every call received, in order.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t count(const std::string& member) {
    size_t n = 0;
    for (const auto& c : calls())
      if (c.rfind(member + " ", 0) == 0) ++n;
    return n;
  }
  void clear_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // One call ("Member path") answered with this error, or never answered
  // when the error's name is empty.
  void set_failure(const std::string& call, std::string name, std::string text) {
    std::lock_guard lock(mu_);
    failures_[call] = {std::move(name), std::move(text)};
  }
  void clear_failures() {
    std::lock_guard lock(mu_);
    failures_.clear();
  }

 private:
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return message;
    static_cast<FakeSecretService*>(data)->answer(message);
    g_object_unref(message);
    return nullptr;  // taken: GDBus adds no reply of its own
  }

  void reply(GDBusMessage* call, GVariant* body) {
    GDBusMessage* r = g_dbus_message_new_method_reply(call);
    g_dbus_message_set_body(r, body);
    g_dbus_connection_send_message(conn_, r, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(r);
  }
  void fail(GDBusMessage* call, const char* name, const char* text) {
    GDBusMessage* r = g_dbus_message_new_method_error_literal(call, name, text);
    g_dbus_connection_send_message(conn_, r, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(r);
  }

  GVariant* item_properties(const FakeItem& item) {
    GVariantBuilder attrs;
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [k, v] : item.attributes)
      g_variant_builder_add(&attrs, "{ss}", k.c_str(), v.c_str());
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "Attributes", g_variant_builder_end(&attrs));
    g_variant_builder_add(&props, "{sv}", "Label", g_variant_new_string("item"));
    g_variant_builder_add(&props, "{sv}", "Locked", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&props, "{sv}", "Created", g_variant_new_uint64(1));
    g_variant_builder_add(&props, "{sv}", "Modified", g_variant_new_uint64(1));
    return g_variant_new("(a{sv})", &props);
  }

  void answer(GDBusMessage* m) {
    const std::string path = g_dbus_message_get_path(m) ? g_dbus_message_get_path(m) : "";
    const std::string member = g_dbus_message_get_member(m) ? g_dbus_message_get_member(m) : "";
    GVariant* body = g_dbus_message_get_body(m);
    std::unique_lock lock(mu_);
    calls_.push_back(member + " " + path);
    if (mode_ == Mode::Silent) return;
    if (auto f = failures_.find(member + " " + path); f != failures_.end()) {
      if (f->second.first.empty()) return;
      return fail(m, f->second.first.c_str(), f->second.second.c_str());
    }
    if (member == "Prompt" && mode_ == Mode::PromptNeverReturns) return;
    if (member == "GetAll" && path == kRoot) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
      const char* collections[] = {kLogin, nullptr};
      g_variant_builder_add(&props, "{sv}", "Collections", g_variant_new_objv(collections, -1));
      return reply(m, g_variant_new("(a{sv})", &props));
    }
    if (member == "OpenSession") {
      const gchar* algorithm = "";
      g_variant_get_child(body, 0, "&s", &algorithm);
      if (std::string(algorithm) != "plain")
        return fail(m, "org.freedesktop.DBus.Error.NotSupported", "Algorithm is not supported");
      return reply(m, g_variant_new("(vo)", g_variant_new_string(""),
                                    "/org/freedesktop/secrets/session/s1"));
    }
    if (member == "ReadAlias") return reply(m, g_variant_new("(o)", kLogin));
    if (member == "Get" && path == kLogin)
      return reply(m, g_variant_new("(v)", g_variant_new_boolean(locked_)));
    if (member == "Unlock") {
      const char* none[] = {nullptr};
      return reply(m, g_variant_new("(@aoo)", g_variant_new_objv(none, -1),
                                    "/org/freedesktop/secrets/prompt/u1"));
    }
    // Every item it holds, whatever was asked: the store must expect a
    // service that returns more than gnome-keyring's own filter would.
    if (member == "SearchItems") {
      GVariantBuilder found;
      g_variant_builder_init(&found, G_VARIANT_TYPE("ao"));
      for (const auto& [p, item] : items_) g_variant_builder_add(&found, "o", p.c_str());
      return reply(m, g_variant_new("(ao)", &found));
    }
    if (member == "CreateItem") {
      const std::string made = std::string(kLogin) + "/made" + std::to_string(++made_);
      FakeItem item;
      GVariant* props = g_variant_get_child_value(body, 0);
      if (GVariant* attrs = g_variant_lookup_value(props, "org.freedesktop.Secret.Item.Attributes",
                                                   G_VARIANT_TYPE("a{ss}"))) {
        GVariantIter it;
        const gchar *k = nullptr, *v = nullptr;
        g_variant_iter_init(&it, attrs);
        while (g_variant_iter_next(&it, "{&s&s}", &k, &v)) item.attributes[k] = v;
        g_variant_unref(attrs);
      }
      g_variant_unref(props);
      items_[made] = std::move(item);
      return reply(m, g_variant_new("(oo)", made.c_str(), "/"));
    }
    auto it = items_.find(path);
    if (it == items_.end()) {
      const std::string text = "Object does not exist at path \u201c" + path + "\u201d";
      return fail(m, kUnknownMethod, text.c_str());
    }
    if (member == "GetAll") return reply(m, item_properties(it->second));
    if (member == "GetSecret") {
      const std::string& s = it->second.secret;
      return reply(
          m, g_variant_new("((o@ay@ays))", "/org/freedesktop/secrets/session/s1",
                           g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                           g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, s.data(), s.size(), 1),
                           "text/plain"));
    }
    if (member == "Delete") {
      items_.erase(it);
      return reply(m, g_variant_new("(o)", "/"));
    }
    fail(m, "org.freedesktop.DBus.Error.UnknownMethod", "not in this fake");
  }

  GDBusConnection* conn_ = nullptr;
  bool owned_ = false;
  std::mutex mu_;
  Mode mode_ = Mode::Answer;
  bool locked_ = false;
  int made_ = 0;
  std::map<std::string, FakeItem> items_;
  std::vector<std::string> calls_;
  std::map<std::string, std::pair<std::string, std::string>> failures_;
};

struct World {
  test::PrivateBus bus;
  FakeSecretService service{bus.address};
};

World& world() {
  static World w;
  return w;
}

class FakeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(world().bus.address.empty()) << "no private D-Bus session";
    ASSERT_TRUE(fake().owned()) << "the fake does not own the Secret Service's name";
    fake().set_mode(FakeSecretService::Mode::Answer);
    fake().set_locked(false);
    fake().set_items({});
    fake().clear_failures();
    fake().clear_calls();
  }
  static FakeSecretService& fake() { return world().service; }
  // A locked keyring whose Prompt call never returns; every other call is
  // answered.
  static SecretStoreOptions prompt_never_returns(std::chrono::milliseconds limit) {
    fake().set_mode(FakeSecretService::Mode::PromptNeverReturns);
    fake().set_locked(true);
    SecretStoreOptions options;
    options.unlock_wait = limit;
    options.call_budget = 10min;
    return options;
  }
};

// What on_wait reported, with the time of each report.
struct WaitLog {
  std::mutex mu;
  std::vector<std::pair<bool, Clock::time_point>> reports;
  std::function<void(bool)> hook() {
    return [this](bool waiting) {
      std::lock_guard lock(mu);
      reports.emplace_back(waiting, Clock::now());
    };
  }
  std::vector<std::pair<bool, Clock::time_point>> seen() {
    std::lock_guard lock(mu);
    return reports;
  }
};

// A service that owns the name and never replies: each store call ends at
// its budget, retry included, and shows that it waits meanwhile. A wait
// whose wake-up fired a little before the deadline blocked on with no
// timer left (until GDBus's own 25 s, or for good), in most of thirty short
// calls.
TEST_F(FakeServiceTest, SilentServiceEndsEachCallAtItsBudgetAndShowsTheWait) {
  fake().set_mode(FakeSecretService::Mode::Silent);
  WaitLog log;
  SecretStoreOptions options;
  options.call_budget = 2s;
  options.hint_after = 100ms;
  options.on_wait = log.hook();
  // What a busy shared machine may add to a call; an overrun was 25 s.
  constexpr auto kMargin = 2s;
  {
    SecretServiceStore store(options);
    const auto started = Clock::now();
    auto pending = std::async(std::launch::async, [&] { return store.get("entry"); });
    ASSERT_EQ(pending.wait_for(options.call_budget + kMargin), std::future_status::ready)
        << "the lookup was not bounded";
    EXPECT_EQ(pending.get().error(), kNoAnswer);
    auto seen = log.seen();
    ASSERT_EQ(seen.size(), 2u) << "the wait was not shown, or not ended";
    EXPECT_TRUE(seen[0].first);
    EXPECT_LT(seen[0].second - started, options.call_budget) << "shown only at the end";
  }

  options.call_budget = 300ms;
  SecretServiceStore store(options);
  struct Kind {
    const char* what;
    std::function<std::string()> call;  // its failure text
    std::string failure;
  };
  const std::vector<Kind> kinds = {
      {"get", [&] { return store.get("entry").error(); }, kNoAnswer},
      {"write", [&] { return store.write("entry", "value").value_or("written"); }, kNoAnswer},
      {"remove",  // reports nothing
       [&] {
         store.remove("entry");
         return std::string();
       },
       ""},
  };
  for (int round = 0; round < 10; ++round) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(kind.what) + " #" + std::to_string(round));
      const size_t reports = log.seen().size();
      const auto started = Clock::now();
      auto pending = std::async(std::launch::async, kind.call);
      ASSERT_EQ(pending.wait_for(options.call_budget + kMargin), std::future_status::ready)
          << "the call was not bounded by its budget";
      const auto took = Clock::now() - started;
      EXPECT_EQ(pending.get(), kind.failure);
      EXPECT_GE(took, options.call_budget) << "ended before its budget";

      auto seen = log.seen();
      ASSERT_EQ(seen.size(), reports + 2) << "the wait was not shown, or not ended";
      EXPECT_TRUE(seen[reports].first);
      EXPECT_FALSE(seen[reports + 1].first);
    }
  }
}

// The unlock prompt's time limit is kept the same way as a call's budget:
// a prompt left open is waited on by each later call, each time up to the
// limit, never much longer.
TEST_F(FakeServiceTest, EachWaitOnAnOpenPromptEndsAtItsLimit) {
  SecretStoreOptions options = prompt_never_returns(300ms);
  options.hint_after = 10min;  // nothing else wakes the keyring thread
  SecretServiceStore store(options);
  constexpr auto kMargin = 2s;  // as for a call's budget
  for (int call = 0; call < 30; ++call) {
    SCOPED_TRACE(call);
    const auto started = Clock::now();
    auto pending = std::async(std::launch::async, [&] { return store.get("entry"); });
    if (pending.wait_for(options.unlock_wait + kMargin) != std::future_status::ready) {
      store.cancel();  // lets the stuck wait end
      pending.wait();
      FAIL() << "the prompt wait was not bounded by its limit";
    }
    const auto took = Clock::now() - started;
    EXPECT_EQ(pending.get().error(), kLocked);
    EXPECT_GE(took, options.unlock_wait) << "ended before its limit";
  }
  EXPECT_EQ(fake().count("Unlock"), 1u) << "a second prompt was opened";
  EXPECT_EQ(fake().count("Prompt"), 1u);
  EXPECT_EQ(fake().count("Dismiss"), 0u);
}

// Only an item that is gone is skipped: a read of its properties that fails
// for any other reason fails the lookup, so `op` is not asked and no second
// item is written beside the one that could not be read.
TEST_F(FakeServiceTest, AnItemWhosePropertiesCannotBeReadFailsTheLookupUnlessItIsGone) {
  const std::string item = std::string(kLogin) + "/1";
  struct Case {
    const char* what;
    const char* error;  // GetAll's answer for the item; "" for none
    const char* text;
    std::string failure;  // "" when the item is taken as gone
  };
  const std::vector<Case> cases = {
      {"gone (gnome-keyring 42.1)", kUnknownMethod, "Object does not exist at path", ""},
      {"gone (newer GDBus)", "org.freedesktop.DBus.Error.UnknownObject", "No such object", ""},
      {"gone (named as in the Secret Service API)", "org.freedesktop.Secret.Error.NoSuchObject",
       "No such item", ""},
      {"no answer", "", "", kNoAnswer},
      {"locked", "org.freedesktop.Secret.Error.IsLocked", "Cannot get secret of a locked object",
       kLocked},
      {"refused", "org.freedesktop.DBus.Error.AccessDenied", "Not allowed",
       "the Secret Service failed: Not allowed"},
  };
  Config config;
  config.op_account = "";
  config.beszel_password_ref = "op://Drumal/Beszel hub/password";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake().set_items({{item, {{{"service", "corvenal"}, {"user", "beszel-password"}}, "stored"}}});
    fake().clear_failures();
    fake().set_failure("GetAll " + item, c.error, c.text);
    fake().clear_calls();
    SecretStoreOptions options;
    options.call_budget = 1s;
    // `echo` stands in for the tool: it prints a value whatever it is asked.
    SecretLookup lookup(std::make_shared<SecretServiceStore>(options), system_clock(), "echo");
    auto r = lookup.get_secret(config, SecretKind::BeszelPassword);
    if (c.failure.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(fake().count("CreateItem"), 1u) << "what the tool answered was not kept";
    } else {
      ASSERT_FALSE(r.ok()) << "read as no entry";
      EXPECT_EQ(r.error(), c.failure);
      EXPECT_EQ(fake().count("CreateItem"), 0u) << "a second item was written";
      EXPECT_EQ(fake().items().size(), 1u);
    }
  }
}

// The lookups of one poll are queued together: once one has ended because
// the service did not answer, the others fail at once with its text, and
// the next poll asks again.
TEST_F(FakeServiceTest, SilentServiceCostsOneWaitPerPoll) {
  fake().set_mode(FakeSecretService::Mode::Silent);
  SecretStoreOptions options;
  options.call_budget = 1s;
  SecretServiceStore store(options);
  for (int poll = 1; poll <= 2; ++poll) {
    SCOPED_TRACE(poll);
    fake().clear_calls();
    const auto started = Clock::now();
    std::vector<std::future<Result<std::optional<std::string>>>> lookups;
    for (const char* name : {"beszel-identity", "semaphore-token", "forgejo-token"})
      lookups.push_back(std::async(std::launch::async, [&store, name] { return store.get(name); }));
    for (auto& l : lookups) {
      ASSERT_EQ(l.wait_for(4 * options.call_budget), std::future_status::ready);
      EXPECT_EQ(l.get().error(), kNoAnswer);
    }
    const auto took = Clock::now() - started;
    EXPECT_GE(took, options.call_budget) << "the service was not asked";
    // Three waits one after another took three budgets.
    EXPECT_LT(took, 2 * options.call_budget) << "each lookup waited on its own";
    EXPECT_EQ(fake().calls().size(), 1u) << "asked more than once, or not again";
  }
}

// A call is not sent once its store call's time is spent: the service
// would still create or delete an item given up on at once, and as the
// service answered everything it was asked, the store calls queued
// meanwhile still ask it. Here the time runs out just before each of the
// three kinds of call that change the keyring.
TEST_F(FakeServiceTest, NoCallIsSentOnceTheTimeIsSpent) {
  const std::string item = std::string(kLogin) + "/1";
  const FakeItem old{{{"service", "corvenal"}, {"user", "forgejo-token"}}, "old"};
  auto write = [](SecretServiceStore& s) -> Result<std::optional<std::string>> {
    if (auto failed = s.write("forgejo-token", "new")) return err(*failed);
    return std::optional<std::string>();
  };
  struct Case {
    const char* method;  // the call before which the time runs out
    std::function<Result<std::optional<std::string>>(SecretServiceStore&)> change;
    bool fails;     // the store call fails for want of time
    size_t items;   // in the keyring afterwards
  };
  const Case cases[] = {
      {"CreateItem", write, true, 1},
      // The new item is kept; the old one, older, goes at the next write.
      {"Delete", write, false, 2},
      {"GetSecret", [](SecretServiceStore& s) { return s.get("forgejo-token"); }, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    fake().set_items({{item, old}});
    SecretStoreOptions options;
    options.call_budget = 500ms;
    std::promise<void> spending;
    std::atomic<bool> armed{true};
    options.before_call = [&](const char* method) {
      if (std::string(method) != c.method || !armed.exchange(false)) return;
      spending.set_value();
      std::this_thread::sleep_for(options.call_budget + 200ms);
    };
    SecretServiceStore store(options);
    fake().clear_calls();
    auto changed = std::async(std::launch::async, [&] { return c.change(store); });
    spending.get_future().wait();
    // Queued while the time runs out: asks the service after it.
    auto queued = std::async(std::launch::async, [&] { return store.get("semaphore-token"); });
    ASSERT_EQ(changed.wait_for(10s), std::future_status::ready);
    auto r = changed.get();
    if (c.fails) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), kNoAnswer);
    } else {
      EXPECT_TRUE(r.ok()) << r.error();
    }
    ASSERT_EQ(queued.wait_for(10s), std::future_status::ready);
    auto later = queued.get();
    EXPECT_TRUE(later.ok() && *later == std::nullopt) << (later ? "a value" : later.error());
    EXPECT_EQ(fake().count("SearchItems"), 2u) << "the queued lookup did not ask";
    // One more call on the same connection: the service has taken every
    // call sent before it once this is answered.
    ASSERT_TRUE(SecretServiceStore().get("beszel-identity").ok());
    EXPECT_EQ(fake().count(c.method), 0u) << "sent with no time left";
    EXPECT_EQ(fake().items().size(), c.items);
    EXPECT_EQ(fake().items().count(item), 1u);
  }
}

// An entry larger than a write may store reads as missing at every poll;
// the log names it once.
TEST_F(FakeServiceTest, OversizedEntryIsNamedInTheLogOnce) {
  const std::string fits = std::string(1278, 'a') + "\xF0\x9D\x84\x9E";  // 1280 UTF-16 units
  const std::string item = std::string(kLogin) + "/1";
  for (const std::string& secret : {fits + "b", std::string(1 << 20, 'x')}) {
    SCOPED_TRACE(secret.size());
    fake().set_items({{item, {{{"service", "corvenal"}, {"user", "semaphore-token"}}, secret}}});
    test::LogCapture log;
    SecretServiceStore store;
    for (int poll = 1; poll <= 2; ++poll) {
      auto r = store.get("semaphore-token");
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_FALSE(r->has_value());
    }
    EXPECT_EQ(log.count("larger than a write may store"), 1u) << log.text();
    EXPECT_EQ(log.count("semaphore-token"), 1u) << log.text();
  }
}

// A Prompt call that never returns: the unlock time limit and cancel() end
// it; the prompt is never dismissed and the next call waits on it again.
TEST_F(FakeServiceTest, PromptCallThatNeverReturnsEndsAtTheLimitOrOnCancel) {
  SecretStoreOptions options = prompt_never_returns(1s);
  SecretServiceStore store(options);
  for (int poll = 1; poll <= 2; ++poll) {
    SCOPED_TRACE(poll);
    auto pending = std::async(std::launch::async, [&] { return store.get("entry"); });
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(pending.get().error(), "the keyring is locked: unlock it, then Sync");
  }
  EXPECT_EQ(fake().count("Unlock"), 1u) << "a second prompt was opened";
  EXPECT_EQ(fake().count("Prompt"), 1u);

  SecretStoreOptions patient = options;
  patient.unlock_wait = 10min;
  SecretServiceStore waiting(patient);
  auto pending = std::async(std::launch::async, [&] { return waiting.get("entry"); });
  ASSERT_TRUE(test::wait_until([&] { return fake().count("Prompt") == 2; }, 20s));
  waiting.cancel();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pending.get().error(), "the keyring unlock was cancelled");
  EXPECT_EQ(fake().count("Dismiss"), 0u);
}

// Calls queued behind a wait that reaches the time limit (the other
// fetches of the same poll) share it; a call made later waits again.
TEST_F(FakeServiceTest, CallsQueuedBehindAnUnansweredPromptShareItsTimeLimit) {
  WaitLog log;
  SecretStoreOptions options = prompt_never_returns(5s);
  options.hint_after = 10min;
  options.on_wait = log.hook();
  SecretServiceStore store(options);
  auto waits = [&] {
    size_t n = 0;
    for (const auto& [waiting, at] : log.seen()) n += waiting ? 1 : 0;
    return n;
  };
  auto first = std::async(std::launch::async, [&] { return store.get("entry"); });
  ASSERT_TRUE(test::wait_until([&] { return fake().count("Prompt") == 1; }, 20s));
  auto second = std::async(std::launch::async, [&] { return store.get("entry"); });
  for (auto* f : {&first, &second}) {
    ASSERT_EQ(f->wait_for(30s), std::future_status::ready);
    EXPECT_EQ(f->get().error(), "the keyring is locked: unlock it, then Sync");
  }
  EXPECT_EQ(waits(), 1u) << "the queued call waited on the prompt again";

  EXPECT_EQ(store.get("entry").error(), "the keyring is locked: unlock it, then Sync");
  EXPECT_EQ(waits(), 2u) << "a later call did not wait on the prompt";
  EXPECT_EQ(fake().count("Unlock"), 1u);
  EXPECT_EQ(fake().count("Prompt"), 1u);
  EXPECT_EQ(fake().count("Dismiss"), 0u);
}

// Only items of the default collection whose attributes are exactly ours
// are read, replaced or deleted, and a secret is read up to the write
// limit: what the service returns beyond that is left alone.
TEST_F(FakeServiceTest, ItemsThatAreNotExactlyOursAreNeitherReadNorDeleted) {
  const std::map<std::string, std::string> ours = {{"service", "corvenal"}, {"user", "entry"}};
  struct Case {
    const char* what;
    std::string path;
    std::map<std::string, std::string> attributes;
    std::string secret;
    bool read;      // read as the entry's value
    bool replaced;  // ours: deleted once a write has stored the new value
  };
  const std::string login = std::string(kLogin) + "/";
  const std::string fits = std::string(1278, 'a') + "\xF0\x9D\x84\x9E";  // 1280 UTF-16 units
  const std::map<std::string, std::string> generic = {
      {"service", "corvenal"}, {"user", "entry"}, {"xdg:schema", "org.freedesktop.Secret.Generic"}};
  const std::vector<Case> cases = {
      {"ours", login + "1", ours, "the value", true, true},
      {"ours, schema named", login + "2", generic, "the value", true, true},
      {"ours, at the write limit", login + "3", ours, fits, true, true},
      // Like an entry that is not UTF-8: missing, so a new value replaces it.
      {"ours, over the write limit", login + "7", ours, fits + "b", false, true},
      {"ours, far over the write limit", login + "8", ours, std::string(1 << 20, 'x'), false, true},
      {"in another collection", "/org/freedesktop/secrets/collection/other/1", ours, "foreign",
       false, false},
      {"the collection itself", kLogin, ours, "the collection", false, false},
      {"below an item", login + "1/x", ours, "deeper", false, false},
      {"no user", login + "4", {{"service", "corvenal"}}, "no user", false, false},
      {"no service", login + "5", {{"user", "entry"}}, "no service", false, false},
      {"other user",
       login + "6",
       {{"service", "corvenal"}, {"user", "else"}},
       "else",
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake().set_items({{c.path, {c.attributes, c.secret}}});
    SecretServiceStore store;
    auto r = store.get("entry");
    ASSERT_TRUE(r.ok()) << r.error();
    if (c.read) {
      EXPECT_TRUE(*r == c.secret) << "the value was not read whole";
    } else {
      EXPECT_FALSE(r->has_value()) << "read an item it must not read";
    }
    ASSERT_EQ(store.write("entry", "new"), std::nullopt);
    EXPECT_EQ(fake().items().count(c.path), c.replaced ? 0u : 1u);
    store.remove("entry");
    EXPECT_EQ(fake().items().count(c.path), c.replaced ? 0u : 1u) << "deleted an item not ours";
    EXPECT_EQ(fake().items().size(), c.replaced ? 0u : 1u) << "our new item was kept";
  }
}

}  // namespace
}  // namespace corvenal
