/*
 * Decodes the JSON records of the Wendra service into plain structs, up to the Shell that holds
 * projects and threads. Each decoder names its fields in one chain on a RecordReader and returns
 * the reader's final verdict. decode_shell is the entry point for a response body and applies the
 * size and depth limits set here.
 */
#include "corvenal/agents/wendra.hpp"
#include "ground/record_reader.hpp"

namespace corvenal::wendra {

using detail::RecordReader;

bool decode_value(const json::Value& v, Project& out, std::string& err) {
  RecordReader r(v, "struct Project", 2, 2, err);
  r.required("id", out.id).required("title", out.title);
  // No step of the chain is checked by itself, so what stands in out counts only when this returns
  // true.
  return r.ok();
}

bool decode_value(const json::Value& v, Session& out, std::string& err) {
  RecordReader r(v, "struct Session", 3, 1, err);
  r.required("status", out.status)
      .optional("providerName", out.providerName)
      .optional("activeTurnId", out.activeTurnId);
  return r.ok();
}

bool decode_value(const json::Value& v, Turn& out, std::string& err) {
  // Neither time is required, unlike the other records here, which each have at least one required
  // field.
  RecordReader r(v, "struct Turn", 2, 0, err);
  r.optional("startedAt", out.startedAt).optional("completedAt", out.completedAt);
  return r.ok();
}

bool decode_value(const json::Value& v, PlanProgress& out, std::string& err) {
  RecordReader r(v, "struct PlanProgress", 3, 3, err);
  r.required("step", out.step)
      .required("completedSteps", out.completedSteps)
      .required("totalSteps", out.totalSteps);
  return r.ok();
}

bool decode_value(const json::Value& v, RuntimeRequest& out, std::string& err) {
  RecordReader r(v, "struct RuntimeRequest", 1, 1, err);
  r.required("kind", out.kind);
  return r.ok();
}

bool decode_value(const json::Value& v, Thread& out, std::string& err) {
  // In every decoder here the first number equals the count of fields in the chain, and the second
  // the position of the last required one. Here that is 23 fields, with updatedAt in sixth place.
  // Adding or moving a field means going over both.
  RecordReader r(v, "struct Thread", 23, 6, err);
  // Reset before the chain runs, so a value from an earlier use of out cannot survive a step that
  // leaves the field alone.
  out.modelSelection = nullptr;
  r.required("id", out.id)
      .required("projectId", out.projectId)
      .required("title", out.title)
      .defaulted("modelSelection", out.modelSelection)  // null is a value here
      .optional("branch", out.branch)
      .required("updatedAt", out.updatedAt)
      .optional("archivedAt", out.archivedAt)
      .optional("deletedAt", out.deletedAt)
      .optional("settledOverride", out.settledOverride)
      .optional("snoozedUntil", out.snoozedUntil)
      .optional("latestTurn", out.latestTurn)
      .optional("session", out.session)
      .defaulted("hasPendingApprovals", out.hasPendingApprovals)
      .defaulted("hasPendingUserInput", out.hasPendingUserInput)
      .optional("backgroundLiveness", out.backgroundLiveness)
      .optional("planProgress", out.planProgress)
      .optional("status", out.status)
      .optional("activityRunStatus", out.activityRunStatus)
      .optional("providerInstanceId", out.providerInstanceId)
      .optional("latestRunStartedAt", out.latestRunStartedAt)
      .optional("activityRunStartedAt", out.activityRunStartedAt)
      .optional("pendingRuntimeRequest", out.pendingRuntimeRequest)
      .defaulted("pendingBackgroundTasks", out.pendingBackgroundTasks);
  return r.ok();
}

bool decode_value(const json::Value& v, Shell& out, std::string& err) {
  RecordReader r(v, "struct Shell", 2, 2, err);
  r.required("projects", out.projects).required("threads", out.threads);
  return r.ok();
}

// fetch_shell takes its download cap from these options too, so the transfer and the parser share
// one size limit.
json::ParseOptions remote_parse_options() {
  json::ParseOptions o;
  // 16 << 20 is 16,777,216 bytes, or 16 MiB.
  o.max_bytes = 16u << 20;
  o.max_depth = 64;
  return o;
}

Result<Shell, HttpError> decode_shell(std::string_view body) {
  return decode_json<Shell>(body, remote_parse_options());
}

}  // namespace corvenal::wendra
