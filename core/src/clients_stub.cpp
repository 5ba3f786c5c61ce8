// Temporary stand-ins until the service clients land.
#include "corvenal/beszel.hpp"
#include "corvenal/forgejo.hpp"
#include "corvenal/semaphore.hpp"

namespace corvenal {
namespace {
// The one failure that the client methods below return. It is a request error of kind Other, so
// display() shows its text unchanged.
HttpError todo() { return HttpError::request(TransportError::other("not implemented")); }
}  // namespace

namespace beszel {
// Each decoder in this group reports failure and leaves its output object untouched, so a caller
// that checks the result never takes an empty record for a decoded one.
bool decode_value(const json::Value&, Info&, std::string& e) { e = "not implemented"; return false; }
bool decode_value(const json::Value&, System&, std::string& e) { e = "not implemented"; return false; }
bool decode_value(const json::Value&, Stats&, std::string& e) { e = "not implemented"; return false; }
bool decode_value(const json::Value&, StatRecord&, std::string& e) { e = "not implemented"; return false; }
bool decode_value(const json::Value&, Auth&, std::string& e) { e = "not implemented"; return false; }
// Default-constructed options, with no limits of its own.
json::ParseOptions stats_parse_options() { return {}; }
// The time is ignored and the filter is empty.
std::string stats_filter(UtcTime) { return {}; }
}  // namespace beszel

// The constructor keeps what it is given and sends nothing. The mutex lives on the heap because a
// std::mutex cannot be moved, and the client has to be movable.
BeszelClient::BeszelClient(HttpClientPtr c, std::string url, std::shared_ptr<Clock> clock)
    : base_(std::move(url)), client_(std::move(c)), clock_(std::move(clock)),
      cache_mu_(std::make_unique<std::mutex>()) {}
// Moving hands over the mutex pointer, so the source is left with a null cache_mu_ and must not be
// used for anything that locks it.
BeszelClient::BeszelClient(BeszelClient&& o) noexcept = default;
// This and the two calls below ignore their arguments and fail at once, without using client_,
// clock_ or the mutex.
Result<std::string, HttpError> BeszelClient::token(const std::string&, const std::string&, bool) { return err(todo()); }
Result<std::vector<beszel::System>, HttpError> BeszelClient::systems(const std::string&, const std::string&) { return err(todo()); }
Result<std::vector<beszel::StatRecord>, HttpError> BeszelClient::history(const std::string&, const std::string&, int64_t) { return err(todo()); }

namespace semaphore {
// Same contract as the decoders above: the error text is set, the result is false and the output
// stays as it was.
bool decode_value(const json::Value&, Task&, std::string& e) { e = "not implemented"; return false; }
bool decode_value(const json::Value&, Template&, std::string& e) { e = "not implemented"; return false; }
bool decode_value(const json::Value&, OutputLine&, std::string& e) { e = "not implemented"; return false; }
bool decode_value(const json::Value&, Project&, std::string& e) { e = "not implemented"; return false; }
bool decode_value(const json::Value&, Schedule&, std::string& e) { e = "not implemented"; return false; }
// None of the arguments reach the result, which is an empty body.
std::string start_task_body(uint64_t, std::string_view, std::string_view) { return {}; }
}  // namespace semaphore

// The project number is fixed for the life of the client, so the calls below take only a
// credential or task argument where they need one.
SemaphoreClient::SemaphoreClient(HttpClientPtr c, std::string url, uint32_t project)
    : base_(std::move(url)), client_(std::move(c)), project_(project) {}
// The calls from here to get_raw return the shared error and never an empty list, so a caller can
// tell "no data" from "not available".
Result<std::vector<semaphore::Task>, HttpError> SemaphoreClient::last_tasks(const std::string&) const { return err(todo()); }
Result<std::vector<semaphore::Schedule>, HttpError> SemaphoreClient::schedules(const std::string&) const { return err(todo()); }
Result<std::vector<semaphore::Template>, HttpError> SemaphoreClient::templates(const std::string&) const { return err(todo()); }
Result<semaphore::Task, HttpError> SemaphoreClient::task(const std::string&, uint64_t) const { return err(todo()); }
Result<std::vector<semaphore::OutputLine>, HttpError> SemaphoreClient::task_output(const std::string&, uint64_t) const { return err(todo()); }
Result<std::vector<semaphore::Project>, HttpError> SemaphoreClient::projects(const std::string&) const { return err(todo()); }
// Nothing is started: the error comes back before any request is made.
Result<semaphore::Task, HttpError> SemaphoreClient::start_task(const std::string&, uint64_t, const std::string&, const std::string&) const { return err(todo()); }
Result<HttpResponse, HttpError> SemaphoreClient::get_raw(const std::string&, const std::string&) const { return err(todo()); }

namespace forgejo {
bool decode_value(const json::Value&, Raw&, std::string& e) { e = "not implemented"; return false; }
// The raw record is discarded and a value-initialized Runner is returned.
Runner Runner::from_raw(Raw) { return {}; }
// The headers are not read; the answer is the minimum wait in every case.
uint64_t retry_after_secs(const Headers&) { return kMinRetryAfterSecs; }
}  // namespace forgejo

// The text is fixed, whatever error the object holds.
std::string ForgejoError::display() const { return "not implemented"; }
// Both arguments are ignored: the client is built from the process-wide HTTP defaults.
Result<HttpClientPtr> forgejo_http_client(const std::string&, const std::string&) { return http_client(); }
// There is no pin for any input.
std::optional<std::string> forgejo_pin(const std::string&, const std::string&) { return std::nullopt; }
ForgejoClient::ForgejoClient(HttpClientPtr c, std::string url) : base_(std::move(url)), client_(std::move(c)) {}
Result<std::vector<forgejo::Runner>, ForgejoError> ForgejoClient::runners(const std::string&, const std::string&) const {
  // The shared HttpError is wrapped, since this client has an error type of its own.
  return err(ForgejoError::http(todo()));
}

}  // namespace corvenal
