#include "platform/main_loop.hpp"

#include <glib.h>

#include "corvenal/ground/log.hpp"

namespace corvenal::platform {

void run_on_main(std::function<void()> f) {
  auto* job = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(p))();
        } catch (const std::exception& e) {
          log::get("corvenal")->warn("main-loop task failed: {}", e.what());
        } catch (...) {
        }
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace corvenal::platform
