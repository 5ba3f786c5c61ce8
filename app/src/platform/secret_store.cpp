// The Secret Service store. The D-Bus calls are made here by hand, through
// libsecret's connection and session, because libsecret's own calls do not
// fit: its searches and deletions match every item whose attributes merely
// include ours, in every collection; its _sync calls wait for an unlock
// prompt for good; and (0.20.5) each secret it reads leaves the D-Bus reply
// behind, secret bytes included (about 1.3 kB a read). Every call is made
// asynchronously and waited for on the keyring thread (keyring_thread.hpp),
// so a service that never answers is given up on at the call's deadline.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#define SECRET_WITH_UNSTABLE 1
#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvenal/ground/log.hpp"
#include "platform/keyring_thread.hpp"

namespace corvenal {
namespace {

using keyring::Call;
using keyring::Clock;
using keyring::KeyringThread;
using keyring::Reply;
using keyring::Timer;

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
constexpr const char* kPropsIface = "org.freedesktop.DBus.Properties";
constexpr const char* kSchemaName = "dev.corvenal.Credential";
constexpr const char* kLockedError = "org.freedesktop.Secret.Error.IsLocked";
constexpr const char* kNoSessionError = "org.freedesktop.Secret.Error.NoSession";
constexpr const char* kNoAnswer = "the Secret Service did not answer in time";
// What gnome-keyring 42.1 answers for an item deleted meanwhile (GDBus's
// answer for a path without an object; newer GDBus says UnknownObject), and
// the Secret Service API's own name for it.
constexpr const char* kGoneErrors[] = {"org.freedesktop.DBus.Error.UnknownMethod",
                                       "org.freedesktop.DBus.Error.UnknownObject",
                                       "org.freedesktop.Secret.Error.NoSuchObject"};

auto logger() { return log::get("corvenal::secrets"); }

bool valid_utf8(const std::string& s) {
  return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// Attribute values must be UTF-8 text.
bool usable_name(const std::string& name) { return !name.empty() && valid_utf8(name); }

std::string error_text(GError* error, const char* fallback) {
  if (!error) return fallback;
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message && *error->message ? error->message : fallback;
  return text;
}

struct Found {
  std::string path;
  guint64 modified = 0;
};

// A prompt opened by Unlock, watched from the keyring thread's context for
// as long as it stays open, whether or not a call waits on it.
struct OpenPrompt {
  std::string path;
  bool completed = false;
  bool dismissed = true;
  bool vanished = false;  // the service left the bus
  bool logged = false;    // its time-out is in the log
  // When a wait on it last reached the time limit: calls made before then
  // (queued behind that wait) share that time limit.
  std::optional<Clock::time_point> gave_up_at;
  std::shared_ptr<std::atomic<bool>> stopped_asking;
  guint completed_sub = 0;
  guint watch = 0;
};

using PromptBox = std::shared_ptr<OpenPrompt>;

void free_box(gpointer box) { delete static_cast<PromptBox*>(box); }

}  // namespace

struct SecretServiceStore::Impl {
  SecretStoreOptions options;
  // A prompt was dismissed (or the service ended under it): no new prompt
  // until retry(). Shared with the prompt's signal handlers.
  std::shared_ptr<std::atomic<bool>> stopped_asking = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu;
  GCancellable* waiting = nullptr;  // the prompt wait's, under mu

  // ---- on the keyring thread ----

  SecretService* service = nullptr;
  GDBusConnection* bus = nullptr;
  PromptBox prompt;            // the unlock prompt left open, if any
  Clock::time_point asked_at;  // when the store call under way was made
  Clock::time_point deadline;  // of the store call under way
  bool shown = false;          // on_wait(true) was called for it
  // When a call last ended because the service did not answer: store
  // calls made before then (queued behind it, as the other lookups of a
  // poll are) fail at once with the same text.
  std::optional<Clock::time_point> silent_at;
  std::set<std::string> oversized;  // entries whose size is in the log

  ~Impl() {
    forget_prompt();
    if (service) g_object_unref(service);
    if (bus) g_object_unref(bus);
  }

  // ---- one store call: its deadline and its hint ----

  template <class F>
  auto timed(Clock::time_point queued, F&& work) {
    asked_at = queued;
    deadline = Clock::now() + options.call_budget;
    shown = false;
    Timer hint(
        static_cast<guint>(std::clamp<long long>(options.hint_after.count(), 0, G_MAXINT)),
        [](gpointer data) {
          static_cast<Impl*>(data)->show(true);
          return G_SOURCE_REMOVE;
        },
        this);
    struct Hide {
      Impl* impl;
      ~Hide() { impl->show(false); }
    } hide{this};
    return work();
  }

  void show(bool waiting) {
    if (shown == waiting) return;
    shown = waiting;
    if (options.on_wait) options.on_wait(waiting);
  }

  bool time_left() const { return Clock::now() < deadline; }

  std::string no_answer() {
    silent_at = Clock::now();
    return kNoAnswer;
  }

  // ---- the service ----

  Status<> connect() {
    if (silent_at && asked_at <= *silent_at) return err(std::string(kNoAnswer));
    if (service) return ok_unit();
    struct Got {
      bool done = false;
      SecretService* service = nullptr;
      GError* error = nullptr;
    } got;
    GCancellable* cancellable = g_cancellable_new();
    secret_service_get(
        SECRET_SERVICE_OPEN_SESSION, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
          auto* g = static_cast<Got*>(data);
          g->service = secret_service_get_finish(result, &g->error);
          g->done = true;
        },
        &got);
    const bool late = keyring::wait_or_cancel(got.done, cancellable, deadline);
    g_object_unref(cancellable);
    if (!got.service) {
      std::string text =
          late ? no_answer()
               : "the Secret Service is not reachable: " + error_text(got.error, "no answer");
      if (got.error) g_error_free(got.error);
      return err(std::move(text));
    }
    service = got.service;
    if (!bus)
      bus = G_DBUS_CONNECTION(g_object_ref(g_dbus_proxy_get_connection(G_DBUS_PROXY(service))));
    return ok_unit();
  }

  // The secret session ends with a lock of the keyring (gnome-keyring):
  // the next call opens a new one.
  void drop_session() {
    if (service) g_object_unref(service);
    service = nullptr;
    secret_service_disconnect();
  }

  // Sends a call and waits for its reply until the store call's deadline.
  // `gone`, when given, tells whether it failed because the object is gone.
  Result<Reply> call(const std::string& path, const char* iface, const char* method,
                     GVariant* params, const char* reply_type, bool* gone = nullptr) {
    if (options.before_call) options.before_call(method);
    // No time left: not sent, since the service would still carry out a
    // CreateItem or Delete given up on at once. The service answered all
    // it was asked, so the calls queued behind still ask it.
    if (!time_left()) {
      if (params) g_variant_unref(g_variant_ref_sink(params));
      if (gone) *gone = false;
      return err(std::string(kNoAnswer));
    }
    Call c(bus, kBusName, path, iface, method, params, reply_type, deadline);
    c.wait();
    if (gone)
      *gone = std::find(std::begin(kGoneErrors), std::end(kGoneErrors), c.remote_error()) !=
              std::end(kGoneErrors);
    return settle(c);
  }

  // The reply of a finished call, or its failure text.
  Result<Reply> settle(Call& c) {
    if (auto r = c.take_reply()) return r;
    if (c.unanswered()) return err(no_answer());
    const std::string remote = c.remote_error();
    // A lost session, or a service that ended (and is started again by the
    // bus on the next call): the caller may try once more.
    if (remote == kNoSessionError || remote == "org.freedesktop.DBus.Error.NoReply" ||
        remote == "org.freedesktop.DBus.Error.ServiceUnknown")
      drop_session();
    const bool locked = remote == kLockedError;
    return err(locked ? std::string(kKeyringLocked)
                      : "the Secret Service failed: " + error_text(c.error(), "no answer"));
  }

  // The default collection's path, or nothing when there is none.
  Result<std::optional<std::string>> default_collection() {
    auto r = call(kServicePath, kServiceIface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    if (!r) return err(r.error());
    const gchar* path = nullptr;
    g_variant_get(r->v, "(&o)", &path);
    if (!path || std::string(path) == "/") return std::optional<std::string>();
    return std::optional<std::string>(path);
  }

  Result<bool> locked(const std::string& path) {
    auto r =
        call(path, kPropsIface, "Get", g_variant_new("(ss)", kCollectionIface, "Locked"), "(v)");
    if (!r) return err(r.error());
    GVariant* inner = nullptr;
    g_variant_get(r->v, "(v)", &inner);
    const bool is =
        g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
    g_variant_unref(inner);
    return is;
  }

  // ---- the unlock prompt ----

  // Starts watching a prompt the service made: its Completed signal and the
  // service's presence, both handled on the keyring thread's context.
  void watch_prompt(const std::string& path) {
    prompt = std::make_shared<OpenPrompt>();
    prompt->path = path;
    prompt->stopped_asking = stopped_asking;
    prompt->completed_sub = g_dbus_connection_signal_subscribe(
        bus, nullptr, kPromptIface, "Completed", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, gpointer data) {
          auto& p = **static_cast<PromptBox*>(data);
          if (p.completed || !g_variant_is_of_type(params, G_VARIANT_TYPE("(bv)"))) return;
          gboolean dismissed = TRUE;
          g_variant_get_child(params, 0, "b", &dismissed);
          p.dismissed = dismissed;
          p.completed = true;
          if (dismissed) *p.stopped_asking = true;
        },
        new PromptBox(prompt), free_box);
    prompt->watch = g_bus_watch_name_on_connection(
        bus, kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto& p = **static_cast<PromptBox*>(data);
          if (p.completed || p.vanished) return;
          p.vanished = true;  // every collection is locked again
          *p.stopped_asking = true;
        },
        new PromptBox(prompt), free_box);
  }

  // Stops watching the prompt; the prompt itself is left to the person
  // (gnome-keyring 42 leaves the bus when its client dismisses one).
  void forget_prompt() {
    if (!prompt) return;
    if (bus) g_dbus_connection_signal_unsubscribe(bus, prompt->completed_sub);
    g_bus_unwatch_name(prompt->watch);
    prompt.reset();
  }

  // Opens the unlock prompt, or takes the one still open, and waits for it:
  // the person's answer, the time limit or cancel(), whichever comes first.
  Status<> unlock(const std::string& collection) {
    // A prompt answered meanwhile (its answer is seen by the caller's
    // check of the lock) or ended with the service.
    if (prompt && (prompt->completed || prompt->vanished)) forget_prompt();
    if (*stopped_asking) return err(std::string(kKeyringLocked));
    bool fresh = false;
    if (!prompt) {
      GVariantBuilder paths;
      g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
      g_variant_builder_add(&paths, "o", collection.c_str());
      auto r = call(kServicePath, kServiceIface, "Unlock", g_variant_new("(ao)", &paths), "(aoo)");
      if (!r) return err(r.error());
      const gchar* prompt_path = nullptr;
      g_variant_get_child(r->v, 1, "&o", &prompt_path);
      const std::string path = prompt_path ? prompt_path : "/";
      if (path == "/") return ok_unit();  // unlocked without asking
      watch_prompt(path);
      fresh = true;
    }
    const PromptBox p = prompt;
    if (!fresh && p->gave_up_at && asked_at <= *p->gave_up_at)
      return err(std::string(kKeyringLocked));

    // Cancellable from before the prompt shows, so no cancel() is missed.
    GCancellable* cancellable = g_cancellable_new();
    {
      std::lock_guard lock(mu);
      waiting = cancellable;
    }
    const gulong cancel_handler =
        g_cancellable_connect(cancellable, G_CALLBACK(+[](GCancellable*, gpointer) {
                                g_main_context_wakeup(KeyringThread::instance().context());
                              }),
                              nullptr, nullptr);
    const auto began = Clock::now();
    const auto limit = began + options.unlock_wait;
    std::optional<Call> asked;
    if (fresh)
      asked.emplace(bus, kBusName, p->path, kPromptIface, "Prompt", g_variant_new("(s)", ""), "()",
                    limit);
    show(true);
    // The person's answer, the service's refusal to show it, cancel() or
    // the time limit: the same wait as a call's, with the limit as deadline.
    keyring::wait_until(
        [&] {
          return p->completed || p->vanished || (asked && asked->refused()) ||
                 g_cancellable_is_cancelled(cancellable);
        },
        limit);
    // A Prompt call still unanswered is given up here: the prompt itself
    // stays with the person.
    if (asked) asked->give_up();
    g_cancellable_disconnect(cancellable, cancel_handler);
    {
      std::lock_guard lock(mu);
      waiting = nullptr;
    }
    const bool cancelled = g_cancellable_is_cancelled(cancellable);
    g_object_unref(cancellable);
    // Time spent with the person does not count against the service.
    deadline += Clock::now() - began;

    if (p->completed && !p->dismissed) {
      forget_prompt();
      return ok_unit();
    }
    std::string why;
    if (p->completed) {
      why = "its unlock prompt was dismissed";
    } else if (p->vanished) {
      why = "the keyring service ended";
      drop_session();
    } else if (asked && asked->refused()) {
      // The service refused to show it: no more prompts until Sync.
      why = settle(*asked).error();
      *stopped_asking = true;
    } else if (cancelled) {
      return err(std::string(kKeyringCancelled));
    } else {
      // Unanswered in time: it stays open, and the next call waits on it.
      p->gave_up_at = Clock::now();
      if (p->logged) return err(std::string(kKeyringLocked));
      p->logged = true;
      logger()->warn(
          "the keyring stayed locked (no answer in time); its unlock prompt stays open and "
          "the secrets are read again once it is answered");
      return err(std::string(kKeyringLocked));
    }
    forget_prompt();
    logger()->warn("the keyring stayed locked ({}); the secrets are read again after Sync", why);
    return err(std::string(kKeyringLocked));
  }

  // The default collection, connected and unlocked; nothing when the
  // service has no default collection.
  Result<std::optional<std::string>> open() {
    if (auto c = connect(); !c) return err(c.error());
    auto collection = default_collection();
    if (!collection || !*collection) return collection;
    auto is_locked = locked(**collection);
    if (!is_locked) return err(is_locked.error());
    if (*is_locked) {
      if (auto u = unlock(**collection); !u) return err(u.error());
    } else if (prompt) {
      forget_prompt();  // answered, or unlocked by other means
    }
    return collection;
  }

  // Our items: exactly service and user (xdg:schema aside), newest first.
  Result<std::vector<Found>> search(const std::string& collection, const std::string& name) {
    GVariantBuilder attrs;
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attrs, "{ss}", "service", kCredentialService);
    g_variant_builder_add(&attrs, "{ss}", "user", name.c_str());
    auto r =
        call(collection, kCollectionIface, "SearchItems", g_variant_new("(a{ss})", &attrs), "(ao)");
    if (!r) return err(r.error());
    std::vector<Found> found;
    GVariantIter* iter = nullptr;
    const gchar* path = nullptr;
    g_variant_get(r->v, "(ao)", &iter);
    std::vector<std::string> paths;
    while (g_variant_iter_next(iter, "&o", &path)) {
      // Only items of this collection, whatever the service returns.
      const std::string p = path;
      if (p.size() > collection.size() + 1 && p.compare(0, collection.size(), collection) == 0 &&
          p[collection.size()] == '/' && p.find('/', collection.size() + 1) == std::string::npos)
        paths.push_back(p);
    }
    g_variant_iter_free(iter);
    for (const auto& p : paths) {
      bool gone = false;
      auto props =
          call(p, kPropsIface, "GetAll", g_variant_new("(s)", kItemIface), "(a{sv})", &gone);
      if (!props && gone) continue;  // deleted meanwhile
      // Not "no entry": the value would be fetched again and written beside it.
      if (!props) return err(props.error());
      GVariant* dict = g_variant_get_child_value(props->v, 0);
      GVariant* attributes = g_variant_lookup_value(dict, "Attributes", G_VARIANT_TYPE("a{ss}"));
      Found f{p, 0};
      g_variant_lookup(dict, "Modified", "t", &f.modified);
      g_variant_unref(dict);
      if (!attributes) continue;
      // Both attributes present and equal, and nothing else.
      bool exact = true, has_service = false, has_user = false;
      GVariantIter it;
      const gchar *key = nullptr, *value = nullptr;
      g_variant_iter_init(&it, attributes);
      while (g_variant_iter_next(&it, "{&s&s}", &key, &value)) {
        const std::string k = key;
        if (k == "service") {
          has_service = true;
          exact = exact && std::string(value) == kCredentialService;
        } else if (k == "user") {
          has_user = true;
          exact = exact && std::string(value) == name;
        } else if (k != "xdg:schema") {
          exact = false;
        }
      }
      g_variant_unref(attributes);
      if (exact && has_service && has_user) found.push_back(std::move(f));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.modified > b.modified; });
    return found;
  }

  // Read as missing; named in the log once while it stays too large.
  std::optional<std::string> oversized_entry(const std::string& name) {
    if (oversized.insert(name).second)
      logger()->warn("the keyring entry {} is larger than a write may store; it is read as missing",
                     name);
    return std::nullopt;
  }

  Result<std::optional<std::string>> read_secret(const std::string& item, const std::string& name) {
    auto r =
        call(item, kItemIface, "GetSecret",
             g_variant_new("(o)", secret_service_get_session_dbus_path(service)), "((oayays))");
    if (!r) return err(r.error());
    GVariant* encoded = g_variant_get_child_value(r->v, 0);
    // Never more than a write may store: a larger secret is not decoded
    // (nor copied) and reads as missing. An encrypted one carries up to
    // one 16-byte block of padding.
    GVariant* bytes = g_variant_get_child_value(encoded, 2);
    const gsize size = g_variant_get_size(bytes);
    g_variant_unref(bytes);
    if (size > kMaxEntryUtf8Bytes + 16) {
      g_variant_unref(encoded);
      return oversized_entry(name);
    }
    SecretValue* value = secret_service_decode_dbus_secret(service, encoded);
    g_variant_unref(encoded);
    if (!value) {
      // Encrypted for another session: a restarted service reuses paths.
      drop_session();
      return err(std::string("the Secret Service sent a secret that cannot be read"));
    }
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    std::optional<std::string> text;
    if (data) text.emplace(data, len);
    secret_value_unref(value);
    if (text && !entry_fits(*text)) return oversized_entry(name);
    oversized.erase(name);
    return text;
  }

  void delete_item(const std::string& item) {
    // A deletion that wants confirmation returns a prompt: it is not
    // shown, and never dismissed (see forget_prompt).
    (void)call(item, kItemIface, "Delete", nullptr, "(o)");
  }

  // The session or the service was lost on the way (see call): worth one
  // more try, unless the person's answer is what ended it.
  bool lost_service(const std::string& failure) const {
    return !service && failure != kKeyringLocked && failure != kKeyringCancelled && time_left();
  }

  Result<std::optional<std::string>> get(Clock::time_point queued, const std::string& name) {
    return timed(queued, [&] {
      auto r = get_once(name);
      if (!r && lost_service(r.error())) r = get_once(name);
      return r;
    });
  }

  Result<std::optional<std::string>> get_once(const std::string& name) {
    auto collection = open();
    if (!collection) return err(collection.error());
    if (!*collection) return std::optional<std::string>();
    auto found = search(**collection, name);
    if (!found) return err(found.error());
    if (found->empty()) return std::optional<std::string>();
    return read_secret(found->front().path, name);
  }

  std::optional<std::string> write(Clock::time_point queued, const std::string& name,
                                   const std::string& value) {
    return timed(queued, [&] {
      auto failed = write_once(name, value);
      if (failed && lost_service(*failed)) failed = write_once(name, value);
      return failed;
    });
  }

  std::optional<std::string> write_once(const std::string& name, const std::string& value) {
    auto collection = open();
    if (!collection) return collection.error();
    if (!*collection) return std::string("the Secret Service has no default keyring");
    auto old = search(**collection, name);
    if (!old) return old.error();

    const std::string label = std::string(kCredentialService) + ": " + name;
    GVariantBuilder attrs;
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attrs, "{ss}", "service", kCredentialService);
    g_variant_builder_add(&attrs, "{ss}", "user", name.c_str());
    g_variant_builder_add(&attrs, "{ss}", "xdg:schema", kSchemaName);
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string(label.c_str()));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          g_variant_builder_end(&attrs));
    SecretValue* secret =
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    GVariant* encoded = secret_service_encode_dbus_secret(service, secret);
    secret_value_unref(secret);
    if (!encoded) {
      g_variant_builder_clear(&props);
      return std::string("the Secret Service refused the entry");
    }
    // Added beside the old items, which go only once the new one is kept:
    // a failed write leaves the old value.
    auto r = call(**collection, kCollectionIface, "CreateItem",
                  g_variant_new("(a{sv}@(oayays)b)", &props, encoded, FALSE), "(oo)");
    if (!r) return r.error();
    const gchar *item = nullptr, *prompt_path = nullptr;
    g_variant_get(r->v, "(&o&o)", &item, &prompt_path);
    // Locked meanwhile: the prompt it returns is not shown (nor dismissed).
    if (prompt_path && std::string(prompt_path) != "/") return std::string(kKeyringLocked);
    for (const auto& f : *old) {
      if (item && f.path != item) delete_item(f.path);
    }
    return std::nullopt;
  }

  void remove(Clock::time_point queued, const std::string& name) {
    timed(queued, [&] {
      auto collection = open();
      if (!collection || !*collection) return;
      auto found = search(**collection, name);
      if (!found) return;
      for (const auto& f : *found) delete_item(f.path);
    });
  }
};

namespace {

// Runs `job` on the keyring thread; a thread that cannot start or a job
// that throws becomes the failure text.
template <class T, class F, class G>
T on_keyring(F&& job, G failed) {
  std::optional<T> out;
  std::string failure = "the Secret Service failed unexpectedly";
  try {
    KeyringThread::instance().run([&] {
      try {
        out.emplace(job());
      } catch (const std::exception& e) {
        failure += std::string(": ") + e.what();
      }
    });
  } catch (const std::exception& e) {
    failure += std::string(": ") + e.what();
  }
  if (out) return std::move(*out);
  return failed(failure);
}

}  // namespace

SecretServiceStore::SecretServiceStore(SecretStoreOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}

SecretServiceStore::~SecretServiceStore() = default;

Result<std::optional<std::string>> SecretServiceStore::get(const std::string& name) {
  using R = Result<std::optional<std::string>>;
  if (!usable_name(name)) return std::optional<std::string>();
  auto impl = impl_;
  R r = on_keyring<R>([&, queued = Clock::now()] { return impl->get(queued, name); },
                      [](const std::string& text) { return R(err(text)); });
  // Like an entry that cannot be decoded: treated as missing.
  if (r && *r && !valid_utf8(**r)) return std::optional<std::string>();
  return r;
}

std::optional<std::string> SecretServiceStore::write(const std::string& name,
                                                     const std::string& value) {
  using R = std::optional<std::string>;
  if (auto bad = check_entry(name, value)) return bad;
  if (!valid_utf8(name)) return std::string("the entry name is not valid UTF-8 text");
  if (!valid_utf8(value)) return std::string("the value is not valid UTF-8 text");
  auto impl = impl_;
  return on_keyring<R>([&, queued = Clock::now()] { return impl->write(queued, name, value); },
                       [](const std::string& text) { return R(text); });
}

void SecretServiceStore::remove(const std::string& name) {
  if (!usable_name(name)) return;
  auto impl = impl_;
  (void)on_keyring<bool>(
      [&, queued = Clock::now()] {
        impl->remove(queued, name);
        return true;
      },
      [](const std::string&) { return false; });
}

void SecretServiceStore::retry() { *impl_->stopped_asking = false; }

void SecretServiceStore::cancel() {
  std::lock_guard lock(impl_->mu);
  if (impl_->waiting) g_cancellable_cancel(impl_->waiting);
}

}  // namespace corvenal
