// Everything one poll cycle learned, in the form the page and the tray show
// it, and its compact JSON form (the contract with the page: key names, key
// order and the writing of absent values are fixed).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvenal/agents/history.hpp"
#include "corvenal/agents/wendra.hpp"
#include "corvenal/agents/wendra_summary.hpp"
#include "corvenal/ground/json.hpp"
#include "corvenal/ground/time.hpp"

namespace corvenal {

// Severity, lowest first; problems sort most severe first.
enum class HealthLevel : uint8_t { Ok = 0, Unknown = 1, Warn = 2, Critical = 3 };
enum class RunnerState : uint8_t { Idle = 0, Busy = 1, Offline = 2, Unknown = 3 };
enum class TaskState : uint8_t { Ok = 0, Failed = 1, Running = 2, Stopped = 3 };
// Thread rows sort by this order.
enum class ThreadActivity : uint8_t { Input = 0, Working = 1, Background = 2, Error = 3, Idle = 4 };

// The JSON texts: "ok", "unknown", "warn", "critical"; ...
const char* to_text(HealthLevel v);
const char* to_text(RunnerState v);
const char* to_text(TaskState v);
const char* to_text(ThreadActivity v);

struct Problem {
  HealthLevel level = HealthLevel::Ok;
  std::string text;
  bool operator==(const Problem&) const = default;
};

struct NodeRow {
  std::string id;
  std::string name;
  std::string host;
  std::string status;
  HealthLevel level = HealthLevel::Ok;
  std::vector<std::string> reasons;
  double cpu = 0;
  double memory = 0;
  double disk = 0;
  std::optional<double> temp;
  std::optional<double> load;
  uint64_t uptime = 0;
  uint32_t services_total = 0;
  uint32_t services_failed = 0;
  std::string version;
};

struct TaskRow {
  uint64_t id = 0;
  uint64_t template_id = 0;
  std::string name;
  TaskState state = TaskState::Ok;
  std::optional<UtcTime> started;
  std::optional<UtcTime> ended;
  std::string message;
  std::optional<std::string> user;
  bool operator==(const TaskRow&) const = default;
};

struct ScheduleRow {
  std::string name;
  std::string cron;
  std::string template_name;  // JSON key "template"
  bool active = false;
  bool operator==(const ScheduleRow&) const = default;
};

struct HistoryPoint {
  int64_t t = 0;  // milliseconds since the epoch
  double cpu = 0;
  double memory = 0;
  double net_up = 0;
  double net_down = 0;
  double disk_read = 0;
  double disk_write = 0;
  std::optional<double> temp;
  std::optional<double> load;
};

struct HistorySeries {
  std::string id;
  std::string name;
  std::vector<HistoryPoint> points;
};

struct ThreadRow {
  std::string id;
  std::string node;
  std::string title;
  std::string project;
  ThreadActivity activity = ThreadActivity::Idle;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> branch;
  std::optional<UtcTime> turn_started;
  UtcTime updated;
  std::optional<wendra::PlanProgress> plan;
};

struct RunnerRow {
  uint64_t id = 0;
  std::string name;
  std::string os;
  std::vector<std::string> labels;
  RunnerState state = RunnerState::Unknown;
  HealthLevel level = HealthLevel::Unknown;
  bool operator==(const RunnerRow&) const = default;
};

struct RunnersSummary {
  bool configured = false;
  HealthLevel level = HealthLevel::Unknown;
  std::string summary;
  uint64_t online = 0;
  uint64_t busy = 0;
  uint64_t idle = 0;
  uint64_t offline = 0;
  uint64_t unknown = 0;
  std::vector<RunnerRow> runners;
  std::optional<std::string> error;
  bool operator==(const RunnersSummary&) const = default;
};

struct Snapshot {
  UtcTime taken;
  HealthLevel level = HealthLevel::Ok;
  std::string headline;
  std::vector<Problem> problems;
  std::vector<NodeRow> nodes;
  std::vector<TaskRow> latest;
  std::vector<TaskRow> recent;
  std::vector<TaskRow> day;
  std::vector<ScheduleRow> schedules;
  std::vector<HistorySeries> history;
  std::vector<ThreadRow> threads;
  std::vector<WendraSummary> wendra;
  WendraHistory wendra_history;
  std::optional<std::string> beszel_error;
  std::optional<std::string> semaphore_error;
  // Why no thread count is known: no agent server was asked (their nodes come
  // from Beszel), or every one asked failed; null when none was asked because
  // no node is up, or when at least one answered. No count then reads as a
  // quiet lab.
  std::optional<std::string> wendra_error;
  RunnersSummary runners;
};

// ---- JSON form: compact, every key present in declaration order ----
void write_json(json::Writer& w, const Problem& v);
void write_json(json::Writer& w, const NodeRow& v);
void write_json(json::Writer& w, const TaskRow& v);
void write_json(json::Writer& w, const ScheduleRow& v);
void write_json(json::Writer& w, const HistoryPoint& v);
void write_json(json::Writer& w, const HistorySeries& v);
void write_json(json::Writer& w, const ThreadRow& v);
void write_json(json::Writer& w, const WendraSummary& v);
void write_json(json::Writer& w, const RunnerRow& v);
void write_json(json::Writer& w, const RunnersSummary& v);
void write_json(json::Writer& w, const Snapshot& v);

std::string to_json(const Snapshot& s);
// "null" before the first cycle has finished.
std::string to_json(const std::shared_ptr<const Snapshot>& s);

}  // namespace corvenal
