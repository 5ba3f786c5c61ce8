// The Wendra agent server of a node: its orchestration-shell records (read
// strictly, as objects or in positional form, with the server's own
// camelCase member names), the pairing link, the token exchange and the
// shell request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvenal/ground/clock.hpp"
#include "corvenal/ground/http.hpp"
#include "corvenal/ground/json.hpp"
#include "corvenal/ground/result.hpp"
#include "corvenal/ground/time.hpp"

namespace corvenal::wendra {

struct Project {
  std::string id;
  std::string title;
};

struct Session {
  std::string status;
  std::optional<std::string> providerName;
  std::optional<std::string> activeTurnId;
};

struct Turn {
  std::optional<UtcTime> startedAt;
  std::optional<UtcTime> completedAt;
};

struct PlanProgress {
  std::string step;
  uint32_t completedSteps = 0;
  uint32_t totalSteps = 0;
  bool operator==(const PlanProgress&) const = default;
};

struct RuntimeRequest {
  std::string kind;
};

struct Thread {
  std::string id;
  std::string projectId;
  std::string title;
  json::Value modelSelection;  // null when missing
  std::optional<std::string> branch;
  UtcTime updatedAt;
  std::optional<UtcTime> archivedAt;
  std::optional<UtcTime> deletedAt;
  std::optional<std::string> settledOverride;
  std::optional<UtcTime> snoozedUntil;
  std::optional<Turn> latestTurn;
  std::optional<Session> session;
  bool hasPendingApprovals = false;
  bool hasPendingUserInput = false;
  std::optional<std::string> backgroundLiveness;
  std::optional<PlanProgress> planProgress;
  std::optional<std::string> status;
  std::optional<std::string> activityRunStatus;
  std::optional<std::string> providerInstanceId;
  std::optional<UtcTime> latestRunStartedAt;
  std::optional<UtcTime> activityRunStartedAt;
  std::optional<RuntimeRequest> pendingRuntimeRequest;
  std::vector<json::Value> pendingBackgroundTasks;
};

struct Shell {
  std::vector<Project> projects;
  std::vector<Thread> threads;
};

// Found by argument-dependent lookup from the shared JSON layer.
bool decode_value(const json::Value& v, Project& out, std::string& err);
bool decode_value(const json::Value& v, Session& out, std::string& err);
bool decode_value(const json::Value& v, Turn& out, std::string& err);
bool decode_value(const json::Value& v, PlanProgress& out, std::string& err);
bool decode_value(const json::Value& v, RuntimeRequest& out, std::string& err);
bool decode_value(const json::Value& v, Thread& out, std::string& err);
bool decode_value(const json::Value& v, Shell& out, std::string& err);

// Limits on a document that comes from another machine.
json::ParseOptions remote_parse_options();

// A shell response body: the Shell, or the undecodable-body failure
// ("unexpected response").
Result<Shell, HttpError> decode_shell(std::string_view body);

// ---- pairing link and token exchange ----

// One node's access to its agent server.
struct WendraToken {
  std::string base;   // origin (and path prefix), no trailing "/"
  std::string token;  // the access token
  UtcTime expires;
  bool operator==(const WendraToken&) const = default;
};

// The token endpoint's reply.
struct TokenResponse {
  std::string access_token;
  std::optional<int64_t> expires_in;
};

bool decode_value(const json::Value& v, WendraToken& out, std::string& err);
bool decode_value(const json::Value& v, TokenResponse& out, std::string& err);

// Compact {"base":…,"token":…,"expires":…}, expires in RFC 3339 UTC.
std::string token_json(const WendraToken& t);
std::optional<WendraToken> parse_token_json(std::string_view text);

struct LinkParts {
  std::string base;
  std::string bootstrap;
};

// "https://host[:port][/prefix]/pair#[token=]BOOTSTRAP"; nothing otherwise.
std::optional<LinkParts> parse_pairing_link(std::string_view link);

// application/x-www-form-urlencoded (WHATWG): ASCII letters, digits and
// "*-._" stay, a space becomes "+", every other byte %XX.
std::string form_encode(std::string_view s);

// Trades the link's bootstrap token for an access token: one POST to
// "{base}/oauth/token", no redirects followed (they would resend the
// bootstrap token). The expiry counts from the clock's time after decoding.
Result<WendraToken> exchange_token(HttpClient& client, std::string_view link, Clock& clock);

// ---- the orchestration shell ----

// GET "{base}/api/orchestration/shell" with the protocol header and the
// bearer token: 401 and 403 give the sign-in failure; any other non-2xx the
// status failure; an undecodable body "unexpected response".
Result<Shell, HttpError> fetch_shell(HttpClient& client, const WendraToken& token);

}  // namespace corvenal::wendra
