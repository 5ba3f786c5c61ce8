/*
 * Owns the tray icon and the logic behind it and ties them together: clicks go from SniTray to
 * Tray, and Tray draws through SniTray. A refresh runs directly on the thread that built the host;
 * from other threads it is queued for the main loop.
 */
#include "platform/tray_host.hpp"

#include <glib.h>

#include <thread>

#include "corvenal/ground/log.hpp"
#include "platform/sni_tray.hpp"

namespace corvenal {
namespace {

// These run from GLib callbacks: nothing may be thrown through C frames.
template <class F>
void guarded(const char* what, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    log::get("corvenal")->warn("tray {} failed: {}", what, e.what());
  } catch (...) {
    log::get("corvenal")->warn("tray {} failed", what);
  }
}

}  // namespace

struct TrayHost::Impl {
  std::thread::id main_thread = std::this_thread::get_id();
  // Declared before `tray`, which is given a reference to it: members are destroyed in reverse
  // order, so `tray` goes first.
  std::unique_ptr<SniTray> view;
  std::unique_ptr<Tray> tray;
};

TrayHost::TrayHost(TrayActions& actions, Autostart& autostart, std::shared_ptr<State> state,
                   std::shared_ptr<Clock> clock)
    : impl_(std::make_shared<Impl>()) {
  Impl* impl = impl_.get();
  // The callbacks hold a plain pointer, since a shared one would make the Impl own itself and
  // never be freed.
  impl_->view = std::make_unique<SniTray>(TrayEvents{
      [impl](const std::string& id) { guarded("menu action", [&] { impl->tray->on_menu(id); }); },
      [impl] { guarded("click", [&] { impl->tray->on_activate(); }); },
  });
  impl_->tray =
      std::make_unique<Tray>(*impl_->view, actions, autostart, std::move(state), std::move(clock));
}

TrayHost::~TrayHost() = default;

Status<> TrayHost::install() { return impl_->tray->install(); }

void TrayHost::refresh() {
  if (std::this_thread::get_id() == impl_->main_thread) {
    guarded("refresh", [&] { impl_->tray->refresh(); });
    return;
  }
  // Queued refreshes that outlive the host find it gone and do nothing.
  auto* weak = new std::weak_ptr<Impl>(impl_);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        // The lock keeps the Impl alive until this refresh is done.
        if (auto impl = static_cast<std::weak_ptr<Impl>*>(p)->lock()) {
          guarded("refresh", [&] { impl->tray->refresh(); });
        }
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer p) { delete static_cast<std::weak_ptr<Impl>*>(p); });
}

std::optional<TrayModel> TrayHost::shown() const { return impl_->tray->shown(); }

}  // namespace corvenal
