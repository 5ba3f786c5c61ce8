// The Semaphore client: last tasks and schedules of a project every poll,
// and the quick-task requests of the pairing flow. It holds no token: each
// call is given the API token.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvenal/ground/http.hpp"
#include "corvenal/ground/json.hpp"
#include "corvenal/ground/time.hpp"

namespace corvenal {
namespace semaphore {

struct Task {
  uint64_t id = 0;
  uint64_t template_id = 0;
  std::string status;  // "success", "error", "stopped", "running", ...
  std::optional<UtcTime> created;
  std::optional<UtcTime> start;
  std::optional<UtcTime> end;
  std::string message;    // empty when missing
  std::string tpl_alias;  // empty when missing
  std::optional<std::string> user_name;
};

// The Ansible prompts a template allows a task to override (Semaphore 2.13+).
struct TemplateParams {
  bool allow_override_limit = false;  // missing or null: not allowed
};

struct Template {
  uint64_t id = 0;
  std::string name;
  // Missing or null: written by a version without template prompts.
  std::optional<TemplateParams> task_params;
};

struct OutputLine {
  std::string output;
};

struct Project {
  uint32_t id = 0;
  std::string name;
};

// GET /api/info (2.8 and later): "2.13.0-75ffe9c-1742166024", or
// "undefined-…" from a build from source.
struct Info {
  std::string version;
};

// The release a version text names; nothing when it names none.
struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  auto operator<=>(const Version&) const = default;
};
std::optional<Version> parse_version(std::string_view text);

// A project-scoped read's 404: Semaphore answers it, not 403, for a project
// the token's user is not a member of (and for a record that is gone). It is
// shown as the text and told by the error's kind and status.
std::string project_not_found_text(uint32_t project);
bool is_project_not_found(const HttpError& e);

struct Schedule {
  std::string name;  // empty when missing
  std::string cron_format;
  bool active = true;    // true when missing
  std::string tpl_name;  // empty when missing
};

bool decode_value(const json::Value& v, Task& out, std::string& err);
bool decode_value(const json::Value& v, TemplateParams& out, std::string& err);
bool decode_value(const json::Value& v, Template& out, std::string& err);
bool decode_value(const json::Value& v, OutputLine& out, std::string& err);
bool decode_value(const json::Value& v, Project& out, std::string& err);
bool decode_value(const json::Value& v, Schedule& out, std::string& err);
bool decode_value(const json::Value& v, Info& out, std::string& err);

// The compact start body:
// {"limit":node,"message":…,"params":{"limit":[node]},"template_id":…}.
std::string start_task_body(uint64_t template_id, std::string_view node, std::string_view message);

}  // namespace semaphore

namespace semaphore {
// What each answer can hold, with room to spare; a larger body is refused
// as it arrives ("unexpected response"). A task's output can be long.
inline constexpr size_t kRecordBodyCap = 1u << 20;
inline constexpr size_t kListBodyCap = 4u << 20;
inline constexpr size_t kOutputBodyCap = 16u << 20;
}  // namespace semaphore

class SemaphoreClient {
 public:
  // Every trailing "/" is removed from url; cannot fail.
  SemaphoreClient(HttpClientPtr client, std::string url, uint32_t project);
  static SemaphoreClient make(HttpClientPtr client, std::string url, uint32_t project) {
    return SemaphoreClient(std::move(client), std::move(url), project);
  }

  const std::string& base() const { return base_; }
  uint32_t project() const { return project_; }
  const HttpClientPtr& client() const { return client_; }

  // Project-scoped reads: 403 and 401 count as a refused token; 404 is
  // "Semaphore project {n} not found for this token" (a project the token's
  // user is not a member of).
  Result<std::vector<semaphore::Task>, HttpError> last_tasks(const std::string& token) const;
  Result<std::vector<semaphore::Schedule>, HttpError> schedules(const std::string& token) const;
  Result<std::vector<semaphore::Template>, HttpError> templates(const std::string& token) const;
  Result<semaphore::Task, HttpError> task(const std::string& token, uint64_t id) const;
  Result<std::vector<semaphore::OutputLine>, HttpError> task_output(const std::string& token,
                                                                    uint64_t id) const;

  // Only 401 counts as a refused token here; 403 is a status failure.
  Result<std::vector<semaphore::Project>, HttpError> projects(const std::string& token) const;
  Result<semaphore::Info, HttpError> info(const std::string& token) const;
  Result<semaphore::Task, HttpError> start_task(const std::string& token, uint64_t template_id,
                                                const std::string& node,
                                                const std::string& message) const;

  // GET {base}/api/project/{project}/{path}, decoded as T.
  template <class T>
  Result<T, HttpError> get(const std::string& token, const std::string& path,
                           size_t cap = semaphore::kListBodyCap) const {
    auto r = get_raw(token, path, cap);
    if (!r) return err(std::move(r).error());
    return decode_json<T>(r.value());
  }

 private:
  Result<HttpResponse, HttpError> get_raw(const std::string& token, const std::string& path,
                                          size_t cap) const;

  std::string base_;
  HttpClientPtr client_;
  uint32_t project_;
};

}  // namespace corvenal
