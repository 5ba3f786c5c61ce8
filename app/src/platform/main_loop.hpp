// Hands work from any thread to the GTK main loop.
#pragma once

#include <functional>

namespace corvenal::platform {

// Runs f on the main thread, where the GTK main loop runs: at once when
// called there, else queued for the loop. f never runs on another thread.
// Once the loop has ended (run_main_loop returned), f is dropped, and so is
// work queued before the end that the loop did not reach.
void run_on_main(std::function<void()> f);

// Runs the main loop on the main thread (`run` is g_application_run or
// g_main_loop_run) and gives its result; from its end on, run_on_main drops
// all work until a loop runs again.
int run_main_loop(const std::function<int()>& run);

}  // namespace corvenal::platform
