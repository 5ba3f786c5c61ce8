// Test helpers for the update run: a desktop that records what it is sent,
// an installer that records what it is given.
#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "corvenal/ground/log.hpp"
#include "ground/desktop.hpp"
#include "ground/state.hpp"
#include "support/log_capture.hpp"
#include "update/installer.hpp"

namespace corvenal::test {

class RecordingDesktop final : public Desktop {
 public:
  void notify(const Notification&) override {}
  void emit(const std::string& event, const std::string& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back(event + " " + payload);
  }
  void refresh_tray() override {
    std::lock_guard lock(mu_);
    ++tray_refreshes_;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  int tray_refreshes() const {
    std::lock_guard lock(mu_);
    return tray_refreshes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  int tray_refreshes_ = 0;
};

// Records the bytes and whether update_gate was held for writing meanwhile.
class RecordingInstaller final : public Installer {
 public:
  RecordingInstaller(std::shared_ptr<State> state, Status<> result)
      : state_(std::move(state)), result_(std::move(result)) {}
  Status<> install(std::string_view bytes) override {
    installed.emplace_back(bytes);
    bool free = state_->update_gate.try_lock();
    if (free) state_->update_gate.unlock();
    gate_held.push_back(!free);
    return result_;
  }
  std::vector<std::string> installed;
  std::vector<bool> gate_held;

 private:
  std::shared_ptr<State> state_;
  Status<> result_;
};


}  // namespace corvenal::test
