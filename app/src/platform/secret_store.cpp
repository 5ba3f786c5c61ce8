// The Secret Service store. The D-Bus calls are made here by hand, through
// libsecret's connection and session, because libsecret's own calls do not
// fit: its searches and deletions match every item whose attributes merely
// include ours, in every collection; its _sync calls wait for an unlock
// prompt for good; and (0.20.5) each secret it reads leaves the D-Bus reply
// behind, secret bytes included (about 1.3 kB a read). Every call is made
// asynchronously and waited for on the keyring thread's own context, so a
// service that never answers is given up on at the call's deadline.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#define SECRET_WITH_UNSTABLE 1
#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvenal/ground/log.hpp"

namespace corvenal {
namespace {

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

auto logger() { return log::get("corvenal::secrets"); }

bool valid_utf8(const std::string& s) {
  return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// Attribute values must be UTF-8 text.
bool usable_name(const std::string& name) { return !name.empty() && valid_utf8(name); }

// The one thread that talks to the Secret Service, for the process's life.
// It iterates its own main context whenever it has no job, so the replies
// and signals of the service's proxy never pile up. Jobs run one after
// another, never inside each other: at most one unlock prompt is open.
class KeyringThread {
 public:
  static KeyringThread& instance() {
    static KeyringThread* t = new KeyringThread();  // never destroyed: it never ends
    return *t;
  }

  GMainContext* context() const { return ctx_; }

  void run(const std::function<void()>& job) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([&job, done] {
        try {
          job();
        } catch (...) {
        }
        done->set_value();
      });
    }
    g_main_context_wakeup(ctx_);
    finished.wait();
  }

 private:
  KeyringThread() : ctx_(g_main_context_new()) {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    g_main_context_push_thread_default(ctx_);
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mu_);
        if (!jobs_.empty()) {
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
      }
      if (job) {
        job();
        continue;
      }
      // A job queued meanwhile has woken the context: this returns at once.
      g_main_context_iteration(ctx_, TRUE);
    }
  }

  GMainContext* ctx_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
};

std::string error_text(GError* error, const char* fallback) {
  if (!error) return fallback;
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message && *error->message ? error->message : fallback;
  return text;
}

// Owns a GVariant (or nothing).
struct Reply {
  GVariant* v = nullptr;
  Reply() = default;
  explicit Reply(GVariant* x) : v(x) {}
  Reply(Reply&& o) noexcept : v(o.v) { o.v = nullptr; }
  Reply& operator=(Reply&& o) noexcept {
    std::swap(v, o.v);
    return *this;
  }
  ~Reply() {
    if (v) g_variant_unref(v);
  }
  explicit operator bool() const { return v != nullptr; }
};

struct Found {
  std::string path;
  guint64 modified = 0;
};

using Clock = std::chrono::steady_clock;

guint ms_until(Clock::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<guint>(std::clamp<long long>(left, 0, G_MAXINT));
}

// One source on the keyring thread's context, destroyed with its owner.
struct Timer {
  GSource* source = nullptr;
  Timer(guint ms, GSourceFunc fn, gpointer data) {
    source = g_timeout_source_new(ms);
    g_source_set_callback(source, fn, data, nullptr);
    g_source_attach(source, KeyringThread::instance().context());
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() {
    g_source_destroy(source);
    g_source_unref(source);
  }
};

// An asynchronous D-Bus call under way; its reply is taken by settle().
struct Call {
  bool done = false;
  GVariant* reply = nullptr;
  GError* error = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
    g_object_unref(cancellable);
  }
  static void finished(GObject* source, GAsyncResult* result, gpointer data) {
    auto* c = static_cast<Call*>(data);
    c->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &c->error);
    c->done = true;
  }
};

// Iterates the keyring thread's context until `done`, or until `stop` says
// to give up: then `cancellable` is cancelled and the iteration goes on
// until the cancelled operation has reported (it reports at once).
template <class Stop>
void iterate_until(const bool& done, GCancellable* cancellable, Stop stop) {
  GMainContext* ctx = KeyringThread::instance().context();
  while (!done) {
    if (stop()) g_cancellable_cancel(cancellable);
    g_main_context_iteration(ctx, TRUE);
  }
}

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
  std::optional<std::chrono::steady_clock::time_point> gave_up_at;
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

  // Iterates until `done`, cancelling at the store call's deadline; true
  // when the deadline came first.
  bool wait_for(const bool& done, GCancellable* cancellable) {
    bool late = false;
    Timer wake(
        ms_until(deadline), [](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
    iterate_until(done, cancellable, [&] { return late = late || !time_left(); });
    return late;
  }

  // ---- the service ----

  Status<> connect() {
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
    const bool late = wait_for(got.done, cancellable);
    g_object_unref(cancellable);
    if (!got.service) {
      std::string text =
          late ? std::string(kNoAnswer)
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
  Result<Reply> call(const std::string& path, const char* iface, const char* method,
                     GVariant* params, const char* reply_type) {
    Call c;
    g_dbus_connection_call(bus, kBusName, path.c_str(), iface, method, params,
                           G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, G_MAXINT,
                           c.cancellable, &Call::finished, &c);
    return settle(c, wait_for(c.done, c.cancellable));
  }

  // The reply of a finished call, or its failure text.
  Result<Reply> settle(Call& c, bool late) {
    if (c.reply) {
      Reply r(c.reply);
      c.reply = nullptr;
      return r;
    }
    if (late) return err(std::string(kNoAnswer));
    std::string remote;
    if (c.error && g_dbus_error_is_remote_error(c.error)) {
      gchar* name = g_dbus_error_get_remote_error(c.error);
      if (name) remote = name;
      g_free(name);
    }
    // A lost session, or a service that ended (and is started again by the
    // bus on the next call): the caller may try once more.
    if (remote == kNoSessionError || remote == "org.freedesktop.DBus.Error.NoReply" ||
        remote == "org.freedesktop.DBus.Error.ServiceUnknown")
      drop_session();
    const bool locked = remote == kLockedError;
    return err(locked ? std::string(kKeyringLocked)
                      : "the Secret Service failed: " + error_text(c.error, "no answer"));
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
    std::optional<Call> asked;
    if (fresh) {
      asked.emplace();
      g_dbus_connection_call(bus, kBusName, p->path.c_str(), kPromptIface, "Prompt",
                             g_variant_new("(s)", ""), G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NONE,
                             G_MAXINT, asked->cancellable, &Call::finished, &*asked);
    }
    const auto began = Clock::now();
    const auto limit = began + options.unlock_wait;
    show(true);
    {
      Timer wake(
          ms_until(limit), [](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
      GMainContext* ctx = KeyringThread::instance().context();
      while (!p->completed && !p->vanished && !(asked && asked->done && !asked->reply) &&
             Clock::now() < limit && !g_cancellable_is_cancelled(cancellable))
        g_main_context_iteration(ctx, TRUE);
      // A Prompt call still unanswered is given up here: the prompt itself
      // stays with the person.
      if (asked) iterate_until(asked->done, asked->cancellable, [] { return true; });
    }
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
    } else if (asked && !asked->reply && !g_cancellable_is_cancelled(asked->cancellable)) {
      // The service refused to show it: no more prompts until Sync.
      why = settle(*asked, false).error();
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
      auto props = call(p, kPropsIface, "GetAll", g_variant_new("(s)", kItemIface), "(a{sv})");
      if (!props) continue;  // gone meanwhile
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

  Result<std::optional<std::string>> read_secret(const std::string& item) {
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
      logger()->warn("a keyring entry is larger than a write may store; it is read as missing");
      return std::optional<std::string>();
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
    if (text && !entry_fits(*text)) {
      logger()->warn("a keyring entry is larger than a write may store; it is read as missing");
      return std::optional<std::string>();
    }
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
    return read_secret(found->front().path);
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
