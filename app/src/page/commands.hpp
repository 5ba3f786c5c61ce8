// The page's seven commands: dispatch, arguments, and the pair and refresh
// bodies. The reply is one-shot and may come later from another thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "corvenal/agents/pairing.hpp"
#include "corvenal/ground/clock.hpp"
#include "corvenal/ground/config.hpp"
#include "corvenal/ground/http.hpp"
#include "corvenal/ground/json.hpp"
#include "corvenal/ground/result.hpp"
#include "ground/state.hpp"
#include "page/page_permissions.hpp"

namespace corvenal {

// The answer to one call: a JSON value, or a failure whose value is the
// error text written as a JSON string.
struct CommandReply {
  bool ok = true;
  std::string json = "null";
  bool operator==(const CommandReply&) const = default;
};
using ReplyFn = std::function<void(CommandReply)>;

CommandReply reply_value(std::string json);
CommandReply reply_error(const std::string& text);

// Runs the pairing flow for a checked node name over the given HTTP client
// with the Semaphore token; gives the PairReply as JSON or the flow's text.
using PairFlow =
    std::function<Result<std::string>(const Config& config, const HttpClientPtr& client,
                                      const std::string& token, const std::string& node)>;

// What the commands reach besides the application handle.
struct CommandEnv {
  AppHandle app;
  std::function<Status<>(const std::string& service)> open_service;
  std::function<std::string()> update_status_json;
  std::function<void()> check_for_updates;
  std::function<std::string(const State&)> snapshot_json;  // "null" before the first cycle
  std::function<void()> clear_secret_failure;
  std::function<Result<std::string>(const Config&)> semaphore_token;
  // Builds the HTTP client of one pairing; the failure is its text.
  std::function<Result<HttpClientPtr>()> http_client;
  PairFlow pair_flow;
  // How long a pairing asked for before Beszel's first answer waits for it.
  std::chrono::milliseconds first_node_list = std::chrono::minutes(2);
  // Starts a background task (a detached thread unless a test says otherwise).
  std::function<void(std::function<void()>)> spawn;
};

// The "keyring" command's answer and event: {"waiting":true} while the
// keyring's unlock prompt is open.
inline std::string keyring_json(bool waiting) {
  return waiting ? "{\"waiting\":true}" : "{\"waiting\":false}";
}

bool is_command_name(const std::string& name);

// Handles the seven commands (true) or leaves the call alone (false).
bool command_handler(const CommandEnv& env, const std::string& name, const json::Value& args,
                     ReplyFn reply);

// The shell's own answers: a command that does not exist, a bad argument.
std::string unknown_command_text(const std::string& name);
std::string argument_error_text(const std::string& command, const std::string& key);

// The pairing flow against the configured Semaphore server: a
// SemaphoreClient over the given client, and the quick task on the node;
// the tasks it gives up on are kept in the state's pairings.
PairFlow semaphore_pair_flow(std::shared_ptr<Clock> clock, std::shared_ptr<State> state);

}  // namespace corvenal
