#include "platform/main_loop.hpp"

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "corvenal/ground/log.hpp"

namespace corvenal::platform {

namespace {

// Static initialisation runs on the thread that runs main(), which is
// GTK's and the loop's.
const std::thread::id main_thread = std::this_thread::get_id();
// Loop runs ended so far; queued work belongs to the run it was sent in.
std::atomic<uint64_t> ends{0};
// Between a run's end and the next run: work is dropped at once.
std::atomic<bool> ended{false};

struct Job {
  std::function<void()> f;
  uint64_t ends_before;
};

void run_now(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    log::get("corvenal")->warn("main-loop task failed: {}", e.what());
  } catch (...) {
  }
}

gboolean dispatch(gpointer p) {
  auto* job = static_cast<Job*>(p);
  // Only the loop it was sent to runs it, on the main thread; anything else
  // iterating the default context, or a later loop, drops it.
  if (std::this_thread::get_id() == main_thread && job->ends_before == ends.load()) run_now(job->f);
  return G_SOURCE_REMOVE;
}

}  // namespace

// Not g_main_context_invoke: when no thread owns the context (between
// iterations, or after the loop has ended) it runs the function at once on
// the calling thread.
void run_on_main(std::function<void()> f) {
  if (ended.load()) return;
  if (std::this_thread::get_id() == main_thread) {
    run_now(f);
    return;
  }
  auto* job = new Job{std::move(f), ends.load()};
  g_idle_add_full(G_PRIORITY_DEFAULT, dispatch, job,
                  [](gpointer p) { delete static_cast<Job*>(p); });
}

int run_main_loop(const std::function<int()>& run) {
  ended = false;
  const int code = run();
  ++ends;
  ended = true;
  return code;
}

}  // namespace corvenal::platform
