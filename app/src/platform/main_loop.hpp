// Hands work from any thread to the GTK main loop.
#pragma once

#include <functional>

namespace corvenal::platform {

// Runs f on the main loop: at once when called there, else queued.
void run_on_main(std::function<void()> f);

}  // namespace corvenal::platform
