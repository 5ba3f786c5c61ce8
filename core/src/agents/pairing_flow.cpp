#include <fmt/format.h>

#include "corvenal/agents/pairing.hpp"
#include "corvenal/ground/utf8.hpp"

namespace corvenal {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(1500);
constexpr auto kTimeLimit = std::chrono::seconds(180);
constexpr const char* kQueueText =
    "The Drumal quick-task queue is missing or ambiguous; apply the Drumal update and check the "
    "corvenal membership";

bool final_status(const std::string& s) { return s == "success" || s == "stopped" || s == "error"; }

}  // namespace

bool is_node_name(std::string_view name) {
  // "all" is the every-host group and "ungrouped" (in any case) the group of
  // every host without one: as a limit either would run on many nodes.
  if (name.empty() || name == "all" || equals_ascii_case_insensitive(name, "ungrouped"))
    return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string not_a_node_name_text(std::string_view name) {
  return fmt::format("Not a node name: {}", name);
}

Result<uint32_t, HttpError> find_quick_task_project(
    const std::vector<semaphore::Project>& projects) {
  std::optional<uint32_t> found;
  for (const auto& p : projects) {
    if (p.name != kQuickTaskProject) continue;
    if (found) return err(HttpError::status(409));
    found = p.id;
  }
  if (!found) return err(HttpError::status(409));
  return *found;
}

std::string semaphore_refusal_text(const HttpError& e) {
  if (e.is_sign_in() || e.is_status(403))
    return "Semaphore refused: the corvenal user needs the task_runner role";
  return e.display();
}

Result<PairReply> request_pairing_link(const SemaphoreClient& client, const std::string& token,
                                       const std::string& node, Clock& clock) {
  // The project is found by name; the client's own project number plays no part.
  auto projects = client.projects(token);
  if (!projects) {
    if (projects.error().is_status(409)) return err(std::string(kQueueText));
    return err(semaphore_refusal_text(projects.error()));
  }
  auto project = find_quick_task_project(projects.value());
  if (!project) return err(std::string(kQueueText));

  SemaphoreClient quick(client.client(), client.base(), project.value());
  auto templates = quick.templates(token);
  if (!templates) return err(semaphore_refusal_text(templates.error()));
  const semaphore::Template* tpl = nullptr;
  for (const auto& t : templates.value()) {
    if (t.name == kPairTemplate) {
      tpl = &t;
      break;
    }
  }
  if (!tpl) return err(fmt::format("No \"{}\" template", kPairTemplate));
  // Semaphore 2.13+ ignore a task's limit unless the template allows it and
  // then run the play on every host of the inventory.
  if (tpl->task_params && !tpl->task_params->allow_override_limit)
    return err(fmt::format(
        "The \"{}\" template does not let a task limit its hosts; allow overriding the limit in "
        "its Ansible options",
        kPairTemplate));

  auto started = quick.start_task(token, tpl->id, node, "Corvenal pairing for " + node);
  if (!started) return err(semaphore_refusal_text(started.error()));
  const uint64_t task_id = started->id;
  const auto since = clock.now_mono();

  std::string status;
  for (;;) {
    clock.sleep_for(kPollInterval);
    auto task = quick.task(token, task_id);
    if (!task) return err(semaphore_refusal_text(task.error()));
    status = task->status;
    if (final_status(status)) break;
    auto elapsed = clock.now_mono() - since;
    if (elapsed > kTimeLimit) {
      return err(
          fmt::format("Task #{} is still {} after {}s", task_id, status, kTimeLimit.count()));
    }
  }

  auto output = quick.task_output(token, task_id);
  if (!output) return err(semaphore_refusal_text(output.error()));
  std::vector<std::string> lines;
  lines.reserve(output->size());
  for (auto& l : output.value()) lines.push_back(std::move(l.output));

  if (status != "success") {
    return err(fmt::format("Task #{} {}: {}", task_id, status, output_tail(lines)));
  }
  auto link = link_for_node(parse_pairing_output(lines), node);
  if (!link) return err(fmt::format("Task #{} printed no link for {}", task_id, node));
  auto svg = render_qr_svg(link->url);
  if (!svg) return err(svg.error());
  return PairReply{node, std::move(link->url), link->expires, task_id, std::move(svg.value())};
}

}  // namespace corvenal
