#include <fmt/format.h>

#include "corvenal/agents/pairing.hpp"
#include "corvenal/ground/utf8.hpp"

namespace corvenal {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(1500);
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

std::optional<PairingTasks::Entry> PairingTasks::find(const std::string& node) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(node);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void PairingTasks::remember(const std::string& node, Entry e) {
  std::lock_guard lock(mu_);
  entries_[node] = e;
}

void PairingTasks::forget(const std::string& node, uint64_t task) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(node);
  if (it != entries_.end() && it->second.task == task) entries_.erase(it);
}

bool template_limits_hosts(const semaphore::Template& tpl,
                           const std::optional<semaphore::Version>& version) {
  const bool allowed = tpl.task_params && tpl.task_params->allow_override_limit;
  // 2.13+ write task_params only when a prompt is ticked: a template without
  // it there ignores every limit.
  if (!version || *version >= semaphore::Version{2, 13, 0}) return allowed;
  return !tpl.task_params || allowed;
}

namespace {

// Semaphore's version, nothing when it cannot be read as one (a build from
// source, a server without /api/info); or the failure that ends the flow.
Result<std::optional<semaphore::Version>> server_version(const SemaphoreClient& client,
                                                         const std::string& token) {
  auto info = client.info(token);
  if (info) return semaphore::parse_version(info->version);
  const HttpError& e = info.error();
  if (e.is_status(404) || e.is_decode()) return std::optional<semaphore::Version>();
  return err(semaphore_refusal_text(e));
}

// A task the flow gave up on earlier: a failure text while Semaphore still
// holds it, nothing once it has ended (and it is forgotten).
std::optional<std::string> still_held(const SemaphoreClient& client, const std::string& token,
                                      const std::string& node, PairingTasks& unfinished) {
  auto earlier = unfinished.find(node);
  if (!earlier) return std::nullopt;
  SemaphoreClient held(client.client(), client.base(), earlier->project);
  auto task = held.task(token, earlier->task);
  if (task && !final_status(task->status))
    return fmt::format("Task #{} for {} is still {}: try again when it has ended", earlier->task,
                       node, task->status);
  if (!task) {
    // A task (or project) that is gone holds nothing; any other failure
    // leaves the question open, so nothing starts.
    if (!semaphore::is_project_not_found(task.error()))
      return semaphore_refusal_text(task.error());
  }
  unfinished.forget(node, earlier->task);
  return std::nullopt;
}

}  // namespace

Result<PairReply> request_pairing_link(const SemaphoreClient& client, const std::string& token,
                                       const std::string& node, Clock& clock,
                                       PairingTasks& unfinished) {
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
  auto version = server_version(client, token);
  if (!version) return err(version.error());
  if (!template_limits_hosts(*tpl, version.value()))
    return err(fmt::format(
        "The \"{}\" template does not let a task limit its hosts; allow overriding the limit in "
        "its Ansible options",
        kPairTemplate));
  if (auto held = still_held(client, token, node, unfinished)) return err(std::move(*held));

  auto started = quick.start_task(token, tpl->id, node, "Corvenal pairing for " + node);
  if (!started) return err(semaphore_refusal_text(started.error()));
  const uint64_t task_id = started->id;
  // Until it ends, Semaphore may still run it: remembered on every way out.
  const PairingTasks::Entry entry{project.value(), task_id};
  auto give_up = [&](std::string text) -> Result<PairReply> {
    unfinished.remember(node, entry);
    return err(std::move(text));
  };
  const auto queued = clock.now_mono();
  std::optional<std::chrono::steady_clock::time_point> left_queue;

  std::string status;
  for (;;) {
    clock.sleep_for(kPollInterval);
    auto task = quick.task(token, task_id);
    if (!task) return give_up(semaphore_refusal_text(task.error()));
    status = task->status;
    if (final_status(status)) break;
    const auto now = clock.now_mono();
    // The time limit counts from when the task leaves Semaphore's queue.
    if (!left_queue && status != "waiting") left_queue = now;
    const auto since = left_queue ? *left_queue : queued;
    const auto limit = left_queue ? kPairRunLimit : kPairQueueLimit;
    if (now - since > limit)
      return give_up(fmt::format("Task #{} is still {} after {}s", task_id, status, limit.count()));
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
