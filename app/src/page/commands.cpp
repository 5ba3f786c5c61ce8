#include "page/commands.hpp"

#include <exception>
#include <memory>
#include <thread>

#include "corvenal/agents/pairing.hpp"
#include "corvenal/ground/http.hpp"
#include "corvenal/ground/log.hpp"
#include "corvenal/services/semaphore.hpp"

namespace corvenal {

CommandReply reply_value(std::string json) { return {true, std::move(json)}; }

CommandReply reply_error(const std::string& text) {
  std::string out;
  json::append_string(out, text);
  return {false, std::move(out)};
}

bool is_command_name(const std::string& name) {
  for (const char* n : kCommandNames)
    if (name == n) return true;
  return false;
}

std::string unknown_command_text(const std::string& name) {
  return "command " + name + " not found";
}

std::string argument_error_text(const std::string& command, const std::string& key) {
  return "invalid args `" + key + "` for command `" + command + "`: expected a string";
}

namespace {

const std::string* string_arg(const json::Value& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The pair task's body; every path replies exactly once.
CommandReply run_pair(const CommandEnv& env, const json::Value& args) {
  const std::string* node = string_arg(args, "node");
  if (!node) return reply_error(argument_error_text("pair", "node"));
  State& state = *env.app.state;
  // Only a node of Beszel's last list may become the task's host limit. A
  // bad name is refused before the turn's wait; before Beszel's first answer
  // this waits up to first_node_list for it.
  if (auto refused = state.pairings.refusal(*node, env.first_node_list))
    return reply_error(*refused);
  // One pairing task at a time, the user's ahead of enrolments; the turn
  // comes before the gate on every path.
  Pairings::Turn turn = state.pairings.take_turn(Pairings::Who::User);
  ReadGuard gate(state.update_gate);
  // The wait behind enrolments can be long: the node may have left the list.
  if (auto refused = state.pairings.refusal(*node)) return reply_error(*refused);
  Config config = state.config().clone();
  auto token = env.semaphore_token(config);
  if (!token) return reply_error(token.error());
  // Nothing was asked of Semaphore yet: the poller has nothing new to read.
  auto client = env.http_client ? env.http_client() : http_client();
  if (!client) return reply_error(client.error());
  Result<std::string> flow = err(std::string("the pairing failed unexpectedly"));
  try {
    flow = env.pair_flow(config, client.value(), token.value(), *node);
  } catch (const std::exception& e) {
    flow = err(std::string(e.what()));
  } catch (...) {
    flow = err(std::string("the pairing failed unexpectedly"));
  }
  state.refresh_signal.notify();
  gate.release();
  turn.release();
  return flow ? reply_value(std::move(flow).value()) : reply_error(flow.error());
}

void spawn(const CommandEnv& env, std::function<void()> task) {
  if (env.spawn) {
    env.spawn(std::move(task));
  } else {
    std::thread(std::move(task)).detach();
  }
}

}  // namespace

bool command_handler(const CommandEnv& env, const std::string& name, const json::Value& args,
                     ReplyFn reply) {
  if (name == "snapshot") {
    reply(reply_value(env.snapshot_json(*env.app.state)));
  } else if (name == "keyring") {
    reply(reply_value(keyring_json(env.app.state->keyring_waiting())));
  } else if (name == "refresh") {
    // Forgetting the failure waits while a 1Password lookup holds the
    // secrets mutex, which must not stall the event loop.
    spawn(env, [env, reply = std::move(reply)]() {
      try {
        env.clear_secret_failure();
      } catch (...) {
      }
      env.app.state->refresh_signal.notify();
      reply(reply_value("null"));
    });
  } else if (name == "open_service") {
    const std::string* service = string_arg(args, "service");
    if (!service) {
      reply(reply_error(argument_error_text("open_service", "service")));
    } else if (auto opened = env.open_service(*service); !opened) {
      reply(reply_error(opened.error()));
    } else {
      reply(reply_value("null"));
    }
  } else if (name == "update_status") {
    reply(reply_value(env.update_status_json()));
  } else if (name == "check_for_updates") {
    env.check_for_updates();
    reply(reply_value("null"));
  } else if (name == "pair") {
    auto task = [env, args, reply = std::move(reply)]() {
      CommandReply answer;
      try {
        answer = run_pair(env, args);
      } catch (const std::exception& e) {
        answer = reply_error(e.what());
      } catch (...) {
        answer = reply_error("the pairing failed unexpectedly");
      }
      reply(std::move(answer));
    };
    spawn(env, std::move(task));
  } else {
    return false;
  }
  return true;
}

PairFlow semaphore_pair_flow(std::shared_ptr<Clock> clock, std::shared_ptr<State> state) {
  return [clock, state](const Config& config, const HttpClientPtr& http, const std::string& token,
                        const std::string& node) -> Result<std::string> {
    SemaphoreClient client(http, config.semaphore_url, config.semaphore_project);
    auto reply = request_pairing_link(client, token, node, *clock, state->pairings.unfinished());
    if (!reply) return err(reply.error());
    return pair_reply_json(reply.value());
  };
}

}  // namespace corvenal
