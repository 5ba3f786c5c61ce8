// Messages from the page through the bridge: checked, routed to the real
// command handler (its outside effects replaced by stand-ins), answered
// exactly once with JSON the page can read. The first input line, when it
// starts with "corvenal:" or "https:", is the sender's address.
#include "corvenal/agents/pairing.hpp"
#include "fuzz_support.hpp"
#include "page/bridge_protocol.hpp"
#include "page/commands.hpp"
#include "shell/shell_services.hpp"

using namespace corvenal;

namespace {

CommandEnv stand_in_env() {
  CommandEnv env;
  env.app.state = std::make_shared<State>(Config::defaults());
  // Beszel's last node list: other names are refused before any wait.
  env.app.state->pairings.set_nodes({"alpha", "Node-01"});
  env.open_service = [](const std::string& service) -> Status<> {
    auto url = service_url(Config::defaults(), service);
    if (!url) return err(url.error());
    return check_web_address(url.value());
  };
  env.update_status_json = [] { return std::string("{\"phase\":\"idle\"}"); };
  env.check_for_updates = [] {};
  env.snapshot_json = [](const State&) { return std::string("null"); };
  env.clear_secret_failure = [] {};
  env.semaphore_token = [](const Config&) -> Result<std::string> { return std::string("token"); };
  // No client is ever used: the stand-in flow answers at once.
  env.http_client = []() -> Result<HttpClientPtr> { return HttpClientPtr{}; };
  env.pair_flow = [](const Config&, const HttpClientPtr&, const std::string&,
                     const std::string& node) -> Result<std::string> {
    return pair_reply_json(
        PairReply{node, "https://alpha.example/pair#b", std::nullopt, 1, "<svg/>"});
  };
  env.spawn = [](std::function<void()> task) { task(); };
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const CommandEnv env = stand_in_env();
  auto s = fuzz::text(data, size);
  BridgeSource source{"corvenal://localhost/index.html", "dashboard"};
  if (s.rfind("corvenal:", 0) == 0 || s.rfind("https:", 0) == 0) {
    auto nl = s.find('\n');
    source.uri = std::string(s.substr(0, nl));
    s = nl == std::string_view::npos ? std::string_view{} : s.substr(nl + 1);
  }
  if (auto request = parse_bridge_message(s, "k3y"))
    fuzz::check(request->kind == BridgeRequest::Invoke || request->kind == BridgeRequest::Listen,
                "a request has a kind");

  int replies = 0;
  PagePermissions permissions;
  std::string name = route_bridge_message(
      permissions, "k3y", source, s,
      [](const std::string& n, const json::Value& args, ReplyFn reply) {
        return command_handler(env, n, args, std::move(reply));
      },
      [&](CommandReply reply) {
        ++replies;
        std::string answer = bridge_answer(reply);
        fuzz::check_json(answer, "a bridge answer is JSON");
        fuzz::check_json(reply.json, "a reply's value is JSON");
      });
  fuzz::check(replies == 1, "a message is answered exactly once", s);
  if (!name.empty())
    fuzz::check(permissions.is_own_page(source.uri), "only our page is served", source.uri);
  return 0;
}
