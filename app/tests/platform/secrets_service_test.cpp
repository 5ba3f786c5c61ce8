// The Secret Service store against a fake service on a D-Bus session of this
// program's own: one that never answers, one whose prompt call never
// returns, and one that returns items the store must not take as its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/private_bus.hpp"
#include "platform/secret_store.hpp"

namespace corvenal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kRoot = "/org/freedesktop/secrets";
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";
constexpr const char* kNoAnswer = "the Secret Service did not answer in time";

struct FakeItem {
  std::map<std::string, std::string> attributes;
  std::string secret;
};

// Owns org.freedesktop.secrets on its own connection and answers in a
// message filter (on GDBus's worker thread), so a call can also be left
// without any reply. gnome-keyring 42 answers these calls the same way:
// OpenSession "plain" (NotSupported for other algorithms), ReadAlias,
// the Locked property, Unlock with a prompt for a locked collection,
// SearchItems, item GetAll/GetSecret/Delete, CreateItem.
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
    if (it == items_.end())
      return fail(m, "org.freedesktop.Secret.Error.NoSuchObject", "No such item");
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
    fake().clear_calls();
  }
  static FakeSecretService& fake() { return world().service; }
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
// its budget, retry included, and shows that it waits meanwhile.
TEST_F(FakeServiceTest, SilentServiceEndsEachCallAtItsBudgetAndShowsTheWait) {
  fake().set_mode(FakeSecretService::Mode::Silent);
  WaitLog log;
  SecretStoreOptions options;
  options.call_budget = 2s;
  options.hint_after = 100ms;
  options.on_wait = log.hook();
  SecretServiceStore store(options);

  // Yardstick: a call may take the budget plus whatever this machine adds;
  // without the budget it took 25 s per call, its retry again as long.
  const auto started = Clock::now();
  auto pending = std::async(std::launch::async, [&] { return store.get("entry"); });
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready) << "the lookup was not bounded";
  const auto took = Clock::now() - started;
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kNoAnswer);
  EXPECT_GE(took, 2s);

  auto seen = log.seen();
  ASSERT_EQ(seen.size(), 2u) << "the wait was not shown, or not ended";
  EXPECT_TRUE(seen[0].first);
  EXPECT_FALSE(seen[1].first);
  EXPECT_LT(seen[0].second - started, 2s) << "shown only at the end";

  // Writes and removals are bounded the same way.
  const auto write_started = Clock::now();
  EXPECT_EQ(store.write("entry", "value"), std::string(kNoAnswer));
  store.remove("entry");
  EXPECT_LT(Clock::now() - write_started, 30s);
  EXPECT_EQ(log.seen().size(), 6u);
}

// A Prompt call that never returns: the unlock time limit and cancel() end
// it; the prompt is never dismissed and the next call waits on it again.
TEST_F(FakeServiceTest, PromptCallThatNeverReturnsEndsAtTheLimitOrOnCancel) {
  fake().set_mode(FakeSecretService::Mode::PromptNeverReturns);
  fake().set_locked(true);
  SecretStoreOptions options;
  options.unlock_wait = 1s;
  options.call_budget = 10min;  // the service answers everything else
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
  fake().set_mode(FakeSecretService::Mode::PromptNeverReturns);
  fake().set_locked(true);
  WaitLog log;
  SecretStoreOptions options;
  options.unlock_wait = 5s;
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
