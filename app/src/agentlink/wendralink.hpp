// The program's side of the agent-server link: per-node enrolment in the
// background, the stored access tokens, and the per-node shell step of a
// poll cycle.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvenal/agents/wendra.hpp"
#include "corvenal/ground/clock.hpp"
#include "corvenal/ground/credentials.hpp"
#include "corvenal/ground/http.hpp"
#include "corvenal/ground/result.hpp"
#include "ground/state.hpp"

namespace corvenal {

// "connecting…"
inline constexpr const char* kConnectingText = "connecting\u2026";
// A failed node is tried again at most this often.
inline constexpr std::chrono::seconds kEnrollmentBackoff{600};

// Per node, the enrolment attempt in progress (error absent) or the last
// failed one. Held in memory only.
class Enrollment {
 public:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::optional<std::string> error;
  };

  Enrollment() = default;
  ~Enrollment();
  Enrollment(const Enrollment&) = delete;
  Enrollment& operator=(const Enrollment&) = delete;

  std::optional<Entry> entry(const std::string& node) const;
  // Waits for every enrolment task started so far (tests, shutdown).
  void join_all();
  // Tasks started since the program began.
  size_t tasks_started() const;

 private:
  friend std::string enrollment_status(const AppHandle& app, const std::string& node);
  friend void enroll_node(AppHandle app, std::string node);

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void start_task(const AppHandle& app, const std::string& node);

  mutable std::mutex mu_;  // the map only; never held across a wait
  std::map<std::string, Entry> entries_;

  mutable std::mutex tasks_mu_;
  std::vector<Task> tasks_;
  size_t started_ = 0;
};

// The node's agent-server status text: "connecting…" while an attempt runs
// (starting one when none runs and no failure younger than 600 s is
// remembered), else the remembered failure's text. Never fails.
std::string enrollment_status(const AppHandle& app, const std::string& node);

// One enrolment attempt (runs on its own thread, started by
// enrollment_status); records its outcome and wakes the poller.
void enroll_node(AppHandle app, std::string node);

// The node's credential entry "wendra-{node}".
std::string token_entry_name(const std::string& node);
// The stored token; nothing when missing, unreadable or invalid.
std::optional<wendra::WendraToken> read_token(CredentialStore& store, const std::string& node);
Status<> store_token(CredentialStore& store, const std::string& node,
                     const wendra::WendraToken& token);
// True while more than three days remain before the token expires.
bool token_usable_at(const wendra::WendraToken& token, UtcTime now);
// The stored token while more than three days remain before it expires;
// a store that cannot be read now is a failure with its text.
Result<std::optional<wendra::WendraToken>> usable_token(CredentialStore& store, Clock& clock,
                                                        const std::string& node);

// One node of the poll cycle's shell step: its Shell, or its error text
// (the enrolment status when it has no usable token or the token was
// refused; a refused token's entry is deleted).
// `asked` (when given) is false when the text is not the server's answer:
// the node is being linked (no usable token, or the token was refused) or
// its store could not be read.
Result<wendra::Shell> node_shell(const AppHandle& app, HttpClient& client, const std::string& node,
                                 bool* asked = nullptr);

}  // namespace corvenal
