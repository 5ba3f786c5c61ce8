// A small fake lab for the poller tests: Beszel and Semaphore over HTTP,
// Forgejo over HTTPS, a fake `op` tool, an in-memory credential store, a
// fake clock and a desktop that records what it was asked to show.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agentlink/wendralink.hpp"
#include "corvenal/ground/log.hpp"
#include "ground/desktop.hpp"
#include "ground/state.hpp"
#include "poller/poller.hpp"
#include "secrets/secrets.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/log_capture.hpp"
#include "support/memory_store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace corvenal::test {

class RecordingDesktop final : public Desktop {
 public:
  void notify(const Notification& n) override {
    std::lock_guard lock(mu_);
    notes_.push_back(n);
  }
  void emit(const std::string& event, const std::string& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(event, payload);
  }
  void refresh_tray() override {
    std::lock_guard lock(mu_);
    ++tray_refreshes_;
  }
  std::vector<Notification> notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int tray_refreshes() {
    std::lock_guard lock(mu_);
    return tray_refreshes_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    notes_.clear();
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Notification> notes_;
  std::vector<std::pair<std::string, std::string>> events_;
  int tray_refreshes_ = 0;
};

// The fake tool answers `op read op://test/NAME` with the file NAME in its
// folder, and logs each reference it was asked for.
inline constexpr const char* kFakeOp = R"SH(#!/bin/sh
d="${0%/*}"
echo "$2" >> "$d/op.log"
name="${2##*/}"
if [ -f "$d/$name" ]; then cat "$d/$name"; exit 0; fi
echo "[ERROR] no item $name" >&2
exit 1
)SH";

struct Lab {
  FakeService beszel{false};
  FakeService semaphore{false};
  FakeService forgejo{true};
  TempDir dir;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(UtcTime{1741338300, 0});
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  AppHandle app;

  explicit Lab(long timeout_ms = 30000) {
    trust_test_cert(timeout_ms);
    dir.write("op/op", kFakeOp);
    ::chmod((dir / "op/op").c_str(), 0755);
  }

  Config config() const {
    Config c = Config::defaults();
    c.beszel_url = beszel.base() + "/";
    c.semaphore_url = semaphore.base();
    c.semaphore_project = 1;
    c.poll_seconds = 20;
    c.op_account = "";
    c.beszel_identity_ref = "op://test/beszel-identity";
    c.beszel_password_ref = "op://test/beszel-password";
    c.semaphore_token_ref = "op://test/semaphore-token";
    c.forgejo_url = forgejo.base();
    c.forgejo_address = "";
    c.forgejo_org = "lab";
    c.forgejo_token_ref = "op://test/forgejo-token";
    return c;
  }

  // Builds the application handle (call after adjusting the config).
  AppHandle& make_app(const Config& c) {
    app.state = std::make_shared<State>(c);
    app.enrollment = std::make_shared<Enrollment>();
    app.store = store;
    app.clock = clock;
    app.secrets = std::make_shared<SecretLookup>(store, clock, (dir / "op/op").string());
    app.desktop = desktop;
    return app;
  }
  AppHandle& make_app() { return make_app(config()); }

  // What 1Password holds.
  void op_value(const std::string& name, const std::string& value) {
    dir.write("op/" + name, value);
  }
  std::vector<std::string> op_log() const {
    std::vector<std::string> out;
    std::ifstream in(dir / "op/op.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void store_secrets() {
    store->write("beszel-identity", "admin@lab");
    store->write("beszel-password", "pw");
    store->write("semaphore-token", "sem-token");
    store->write("forgejo-token", "fj-token");
  }

  static std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// Drops white space outside JSON strings, so fixtures can be laid out for
// reading while the comparison stays byte-exact.
inline std::string compact(const std::string& text) {
  std::string out;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      out += c;
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

}  // namespace corvenal::test
