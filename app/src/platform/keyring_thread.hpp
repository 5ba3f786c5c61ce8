// The one thread that talks to the Secret Service, and its one wait: every
// D-Bus call of the store, and the unlock prompt, is waited for here until
// a deadline, and never past it.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace corvenal::keyring {

using Clock = std::chrono::steady_clock;

// It iterates its own main context whenever it has no job, so the replies
// and signals of the service's proxy never pile up. Jobs run one after
// another, never inside each other: at most one unlock prompt is open.
class KeyringThread {
 public:
  static KeyringThread& instance();
  GMainContext* context() const { return ctx_; }
  // Runs `job` on the thread and waits until it has run.
  void run(const std::function<void()>& job);

 private:
  KeyringThread();
  void loop();

  GMainContext* ctx_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
};

// The time left until `deadline` in whole milliseconds, rounded up and at
// least 1: a timer (or D-Bus timeout) armed with it never ends first.
guint ms_left(Clock::time_point deadline);

// One source on the keyring thread's context, destroyed with its owner.
class Timer {
 public:
  Timer(guint ms, GSourceFunc fn, gpointer data);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  GSource* source_;
};

// Iterates the keyring thread's context until `done()` holds or `deadline`
// has come, whichever first; true when the deadline came first. Each pass
// that may block has a timer armed for the time left.
bool wait_until(const std::function<bool()>& done, Clock::time_point deadline);

// wait_until for an asynchronous operation that reports by setting `done`:
// at the deadline it is cancelled and waited for (it then reports at once).
bool wait_or_cancel(const bool& done, GCancellable* cancellable, Clock::time_point deadline);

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

// A D-Bus call sent from the keyring thread. It carries the time left until
// its deadline as its own timeout, so the service's silence ends it even
// where nobody waits on it; a call still under way when its owner goes is
// given up.
class Call {
 public:
  Call(GDBusConnection* bus, const char* name, const std::string& path, const char* iface,
       const char* method, GVariant* params, const char* reply_type, Clock::time_point deadline);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  bool done() const { return done_; }
  // Waits for the reply until the deadline, then gives the call up.
  void wait();
  // Gives the call up now, if it is still under way.
  void give_up();
  // The service did not answer before the deadline.
  bool unanswered() const { return late_ || timed_out(); }
  // The service (or the bus) answered with an error.
  bool refused() const {
    return done_ && !reply_ && !unanswered() && !g_cancellable_is_cancelled(cancellable_);
  }

  Reply take_reply();
  GError* error() const { return error_; }
  // The D-Bus error name of a failure the service sent, or "".
  std::string remote_error() const;

 private:
  static void finished(GObject* source, GAsyncResult* result, gpointer data);
  bool timed_out() const;

  Clock::time_point deadline_;
  bool done_ = false;
  bool late_ = false;
  GVariant* reply_ = nullptr;
  GError* error_ = nullptr;
  GCancellable* cancellable_ = g_cancellable_new();
};

}  // namespace corvenal::keyring
