#include "tray/tray.hpp"

#include "corvenal/ground/clock.hpp"
#include "ground/autostart.hpp"
#include "ground/state.hpp"

namespace corvenal {

Tray::Tray(TrayView& view, TrayActions& actions, Autostart& autostart, std::shared_ptr<State> state,
           std::shared_ptr<Clock> clock)
    : view_(view),
      actions_(actions),
      autostart_(autostart),
      state_(std::move(state)),
      clock_(std::move(clock)) {}

TrayModel Tray::build_model() {
  const auto on = autostart_.is_enabled();
  const bool autostart = on.ok() && on.value();
  // Copied out under the state's own mutex, never while holding Shown's.
  const auto snapshot = state_->last_snapshot();
  TrayModel model = build_tray_model(snapshot.get(), autostart, clock_->now_utc());
  if (state_->keyring_waiting()) show_keyring_wait(model);
  return model;
}

Status<> Tray::install() {
  TrayModel model = build_model();
  auto created = view_.create(tray_icon_image(model.level), model.tooltip, build_tray_menu(model));
  if (!created.ok()) return created;
  std::lock_guard lock(shown_mu_);
  installed_ = true;
  shown_ = std::move(model);
  return ok_unit();
}

void Tray::refresh() {
  TrayModel model = build_model();
  // The view is only used on the main loop, so holding the mutex while it
  // works never waits for another thread.
  std::lock_guard lock(shown_mu_);
  if (shown_ && *shown_ == model) return;
  if (installed_) {
    (void)view_.set_menu(build_tray_menu(model));  // on failure the old menu stays
    (void)view_.set_tooltip(model.tooltip);
    if (!shown_ || shown_->level != model.level) (void)view_.set_icon(tray_icon_image(model.level));
  }
  shown_ = std::move(model);
}

void Tray::on_menu(const std::string& id) {
  if (!handle_tray_menu(id, state_->config(), autostart_, actions_)) return;
  refresh();
  // A failed switch leaves the model as it was, so nothing was redrawn;
  // show the item's state again in case the desktop flipped it on click.
  std::optional<bool> checked;
  {
    std::lock_guard lock(shown_mu_);
    if (installed_ && shown_) checked = shown_->autostart;
  }
  if (checked) view_.show_check("autostart", *checked);
}

void Tray::on_activate() { actions_.show_dashboard("index.html"); }

std::optional<TrayModel> Tray::shown() const {
  std::lock_guard lock(shown_mu_);
  return shown_;
}

}  // namespace corvenal
