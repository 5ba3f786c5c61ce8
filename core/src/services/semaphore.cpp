/*
 * Talks to the Semaphore API with a bearer token passed on each call, and turns every answer into
 * a decoded value or an HttpError. Two rules judge the status: project reads treat 401 and 403 as
 * a refused token and 404 as a missing project, while the project list, the info record and the
 * start of a task treat only 401 as refused. The client keeps just the base address, the HTTP
 * client and the project number, so calls do not depend on each other.
 */
#include "corvenal/services/semaphore.hpp"

#include <fmt/format.h>

namespace corvenal {
namespace {

using namespace semaphore;

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Every request of this client is built here, so none goes out without the token or a body cap.
HttpRequest with_bearer(std::string method, std::string url, const std::string& token, size_t cap) {
  HttpRequest req;
  req.max_body_bytes = cap;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.emplace_back("Authorization", "Bearer " + token);
  return req;
}

// Requests outside a project's reads: only 401 is a refused token.
template <class T>
Result<T, HttpError> send_rule_b(HttpClient& client, const HttpRequest& req) {
  auto resp = client.send(req);
  if (!resp) return err(HttpError::request(std::move(resp).error()));
  if (resp->success()) return decode_json<T>(resp.value());
  // A 403 falls through to the plain status below, so the caller can still see the code.
  if (resp->status == 401) return err(HttpError::sign_in());
  return err(HttpError::status(resp->status));
}

// Project-scoped reads: 403 and 401 are a refused token.
Result<HttpResponse, HttpError> judge_project_read(Result<HttpResponse, TransportError> resp,
                                                   uint32_t project) {
  // No answer at all: there is no status to judge, and the transport error is passed on.
  if (!resp) return err(HttpError::request(std::move(resp).error()));
  // A project the token may not see answers 403: that is a refused token too.
  if (resp->status == 403) return err(HttpError::sign_in());
  // The body is handed back undecoded; the caller picks the type.
  if (resp->success()) return std::move(resp).value();
  if (resp->status == 401) return err(HttpError::sign_in());
  // Semaphore answers 404, not 403, for a project the user is not a member of.
  if (resp->status == 404)
    return err(HttpError::answered(404, semaphore::project_not_found_text(project)));
  return err(HttpError::status(resp->status));
}

}  // namespace

std::string semaphore::project_not_found_text(uint32_t project) {
  return fmt::format("Semaphore project {} not found for this token", project);
}

// Recognises the 404 error built by judge_project_read. It tests kind and code, not the message,
// so the wording can change without breaking callers.
bool semaphore::is_project_not_found(const HttpError& e) {
  return e.kind() == HttpError::Kind::Answered && e.code() == 404;
}

SemaphoreClient::SemaphoreClient(HttpClientPtr client, std::string url, uint32_t project)
    : base_(trim_slashes(std::move(url))), client_(std::move(client)), project_(project) {}

// path is relative to the project and has no leading slash: "tasks/5" for project 9 requests
// /api/project/9/tasks/5.
Result<HttpResponse, HttpError> SemaphoreClient::get_raw(const std::string& token,
                                                         const std::string& path,
                                                         size_t cap) const {
  return judge_project_read(
      client_->send(with_bearer("GET", fmt::format("{}/api/project/{}/{}", base_, project_, path),
                                token, cap)),
      project_);
}

Result<std::vector<Task>, HttpError> SemaphoreClient::last_tasks(const std::string& token) const {
  return get<std::vector<Task>>(token, "tasks/last");
}

Result<std::vector<Schedule>, HttpError> SemaphoreClient::schedules(
    const std::string& token) const {
  // Sent directly, because the raw status is needed: the project rule would turn a 404 into
  // "project not found" before it could be read as an empty list.
  auto resp = client_->send(with_bearer(
      "GET", fmt::format("{}/api/project/{}/schedules", base_, project_), token, kListBodyCap));
  // Semaphore before 2.10.9 has no GET route for schedules (405), and a
  // server without the route answers 404: such a server lists none. The
  // tasks were read first, so the project itself exists.
  if (resp && (resp->status == 404 || resp->status == 405)) return std::vector<Schedule>{};
  // 404 is already handled here, so this can no longer report a missing project.
  auto judged = judge_project_read(std::move(resp), project_);
  if (!judged) return err(std::move(judged).error());
  return decode_json<std::vector<Schedule>>(judged.value());
}

Result<std::vector<Template>, HttpError> SemaphoreClient::templates(
    const std::string& token) const {
  return get<std::vector<Template>>(token, "templates");
}

// A single record gets its own cap, as does the output of a task below.
Result<Task, HttpError> SemaphoreClient::task(const std::string& token, uint64_t id) const {
  return get<Task>(token, fmt::format("tasks/{}", id), kRecordBodyCap);
}

Result<std::vector<OutputLine>, HttpError> SemaphoreClient::task_output(const std::string& token,
                                                                        uint64_t id) const {
  return get<std::vector<OutputLine>>(token, fmt::format("tasks/{}/output", id), kOutputBodyCap);
}

// Not tied to project_: it can be called to find out which project number to use.
Result<std::vector<Project>, HttpError> SemaphoreClient::projects(const std::string& token) const {
  return send_rule_b<std::vector<Project>>(
      *client_, with_bearer("GET", base_ + "/api/projects", token, kListBodyCap));
}

Result<Info, HttpError> SemaphoreClient::info(const std::string& token) const {
  return send_rule_b<Info>(*client_,
                           with_bearer("GET", base_ + "/api/info", token, kRecordBodyCap));
}

// Although the path names a project, this is judged by the looser rule: a 403 or 404 comes back as
// a plain status, not as a refused token or a missing project.
Result<Task, HttpError> SemaphoreClient::start_task(const std::string& token, uint64_t template_id,
                                                    const std::string& node,
                                                    const std::string& message) const {
  auto req = with_bearer("POST", fmt::format("{}/api/project/{}/tasks", base_, project_), token,
                         kRecordBodyCap);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = start_task_body(template_id, node, message);
  return send_rule_b<Task>(*client_, req);
}

}  // namespace corvenal
