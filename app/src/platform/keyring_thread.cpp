/*
 * Runs jobs on one dedicated thread and bounds their waits by a deadline. Other threads hand work
 * to run, which blocks until loop has executed it; between jobs loop iterates the context so that
 * callbacks arrive. Inside a job, a Call sends a request, and waiting for it iterates that same
 * context until the callback marks it done. The waits therefore belong on the keyring thread.
 */
#include "platform/keyring_thread.hpp"

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

namespace corvenal::keyring {

KeyringThread& KeyringThread::instance() {
  static KeyringThread* t = new KeyringThread();  // never destroyed: it never ends
  return *t;
}

KeyringThread::KeyringThread() : ctx_(g_main_context_new()) {
  std::thread([this] { loop(); }).detach();
}

// Must not be called from the keyring thread: it would wait for a job that only that thread can
// start.
void KeyringThread::run(const std::function<void()>& job) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  {
    std::lock_guard lock(mu_);
    // The job can be captured by reference because run does not return before it has finished.
    // What it throws is dropped, and the promise is set regardless, or the caller would wait
    // forever.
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

void KeyringThread::loop() {
  // GIO delivers an asynchronous result to the context that was the thread's default at the start.
  // Without this, replies would go to the global context and the waits here would not see them.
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

guint ms_left(Clock::time_point deadline) {
  // With 2.3 ms left this gives 3, and 5 ms past the deadline it gives 1. The upper bound lets the
  // result fit the signed timeout of a D-Bus call.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<guint>(std::clamp<long long>(left, 1, G_MAXINT));
}

Timer::Timer(guint ms, GSourceFunc fn, gpointer data) : source_(g_timeout_source_new(ms)) {
  g_source_set_callback(source_, fn, data, nullptr);
  g_source_attach(source_, KeyringThread::instance().context());
}

Timer::~Timer() {
  g_source_destroy(source_);
  g_source_unref(source_);
}

bool wait_until(const std::function<bool()>& done, Clock::time_point deadline) {
  GMainContext* ctx = KeyringThread::instance().context();
  while (!done()) {
    // Checked after done(), so an operation that has finished counts as in time even if the
    // deadline has passed.
    if (Clock::now() >= deadline) return true;
    // Armed again on every pass: one that fired early (GLib's clock and
    // ours differ by a fraction of a millisecond) leaves no blocking pass
    // without a timer.
    Timer wake(
        ms_left(deadline), [](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
    // The timer's callback does nothing; its firing makes this call return so that the deadline is
    // looked at again.
    g_main_context_iteration(ctx, TRUE);
  }
  return false;
}

bool wait_or_cancel(const bool& done, GCancellable* cancellable, Clock::time_point deadline) {
  if (!wait_until([&] { return done; }, deadline)) return false;
  // Cancelling only asks for the end. The callback has still to run and write to the caller's
  // data, so the loop below goes on until it has.
  g_cancellable_cancel(cancellable);
  GMainContext* ctx = KeyringThread::instance().context();
  while (!done) g_main_context_iteration(ctx, TRUE);
  return true;
}

Call::Call(GDBusConnection* bus, const char* name, const std::string& path, const char* iface,
           const char* method, GVariant* params, const char* reply_type, Clock::time_point deadline)
    : deadline_(deadline) {
  // The callback gets this object's address, so the Call has to stay in place until finished has
  // run.
  g_dbus_connection_call(bus, name, path.c_str(), iface, method, params, G_VARIANT_TYPE(reply_type),
                         G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(ms_left(deadline)), cancellable_,
                         &Call::finished, this);
}

Call::~Call() {
  // Comes first, as a pending callback would otherwise write into a destroyed object.
  give_up();
  if (reply_) g_variant_unref(reply_);
  if (error_) g_error_free(error_);
  g_object_unref(cancellable_);
}

void Call::finished(GObject* source, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Call*>(data);
  c->reply_ = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &c->error_);
  c->done_ = true;
}

// The wait stands on the left so that it runs even when late_ is already set; once true, late_
// stays true.
void Call::wait() { late_ = wait_or_cancel(done_, cancellable_, deadline_) || late_; }

void Call::give_up() {
  if (done_) return;
  // Unlike wait, this leaves late_ alone: a call given up early does not count as late.
  g_cancellable_cancel(cancellable_);
  GMainContext* ctx = KeyringThread::instance().context();
  while (!done_) g_main_context_iteration(ctx, TRUE);
}

bool Call::timed_out() const { return g_error_matches(error_, G_IO_ERROR, G_IO_ERROR_TIMED_OUT); }

Reply Call::take_reply() {
  Reply r(reply_);
  // Ownership passes to the returned Reply. Clearing the pointer keeps the destructor from
  // releasing it again, and a second call returns an empty Reply.
  reply_ = nullptr;
  return r;
}

std::string Call::remote_error() const {
  std::string remote;
  if (error_ && g_dbus_error_is_remote_error(error_)) {
    gchar* name = g_dbus_error_get_remote_error(error_);
    if (name) remote = name;
    g_free(name);
  }
  return remote;
}

}  // namespace corvenal::keyring
