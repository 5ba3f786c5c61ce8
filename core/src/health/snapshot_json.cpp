/*
 * Writes a snapshot as one JSON object. to_json sizes the buffer and hands the snapshot to its
 * write_json overload, which calls the overloads of the nested rows, all adding to the same Writer
 * in turn. Each key must be followed by exactly one value, either chained to the key or written by
 * the next call. Enum values go out as the fixed words of to_text, so those words and the key
 * names are what a reader of the JSON depends on.
 */
#include "corvenal/health/snapshot.hpp"

namespace corvenal {

// The switch has no default, so compilers can warn when a new level is not handled. The return
// after it serves values outside the enum, and the other to_text overloads are built the same way,
// each with its own fallback word.
const char* to_text(HealthLevel v) {
  switch (v) {
    case HealthLevel::Ok:
      return "ok";
    case HealthLevel::Unknown:
      return "unknown";
    case HealthLevel::Warn:
      return "warn";
    case HealthLevel::Critical:
      return "critical";
  }
  return "unknown";
}

const char* to_text(RunnerState v) {
  switch (v) {
    case RunnerState::Idle:
      return "idle";
    case RunnerState::Busy:
      return "busy";
    case RunnerState::Offline:
      return "offline";
    case RunnerState::Unknown:
      return "unknown";
  }
  return "unknown";
}

const char* to_text(TaskState v) {
  switch (v) {
    case TaskState::Ok:
      return "ok";
    case TaskState::Failed:
      return "failed";
    case TaskState::Running:
      return "running";
    case TaskState::Stopped:
      return "stopped";
  }
  // A value outside the enum reads as still running, so it is shown neither as a success nor as a
  // failure.
  return "running";
}

const char* to_text(ThreadActivity v) {
  switch (v) {
    case ThreadActivity::Input:
      return "input";
    case ThreadActivity::Working:
      return "working";
    case ThreadActivity::Background:
      return "background";
    case ThreadActivity::Error:
      return "error";
    case ThreadActivity::Idle:
      return "idle";
  }
  return "idle";
}

namespace {

// The item type picks the write_json overload, so a new kind of row needs its own overload before
// it can be listed. An empty vector still gives an empty array, which keeps the key before it
// paired with a value.
template <class T>
void write_list(json::Writer& w, const std::vector<T>& items) {
  w.begin_array();
  for (const auto& item : items) write_json(w, item);
  w.end_array();
}

// Plain strings have no write_json overload here, so they get a loop of their own.
void write_texts(json::Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
}

}  // namespace

void write_json(json::Writer& w, const Problem& v) {
  w.begin_object();
  w.key("level").string(to_text(v.level));
  w.key("text").string(v.text);
  w.end_object();
}

void write_json(json::Writer& w, const NodeRow& v) {
  w.begin_object();
  w.key("id").string(v.id);
  w.key("name").string(v.name);
  w.key("host").string(v.host);
  w.key("status").string(v.status);
  w.key("level").string(to_text(v.level));
  // The key stands alone because write_texts supplies its value; nothing else may be written
  // between the two.
  w.key("reasons");
  write_texts(w, v.reasons);
  w.key("cpu").number(v.cpu);
  w.key("memory").number(v.memory);
  w.key("disk").number(v.disk);
  // temp and load can be unset, for instance when a system reports no load list, so they go
  // through the optional writer. The other readings are plain numbers.
  w.key("temp").optional_number(v.temp);
  w.key("load").optional_number(v.load);
  w.key("uptime").unsigned_integer(v.uptime);
  w.key("services_total").unsigned_integer(v.services_total);
  w.key("services_failed").unsigned_integer(v.services_failed);
  w.key("version").string(v.version);
  w.end_object();
}

void write_json(json::Writer& w, const TaskRow& v) {
  w.begin_object();
  w.key("id").unsigned_integer(v.id);
  w.key("template_id").unsigned_integer(v.template_id);
  w.key("name").string(v.name);
  w.key("state").string(to_text(v.state));
  w.key("started").optional_time(v.started);
  w.key("ended").optional_time(v.ended);
  w.key("message").string(v.message);
  w.key("user").optional_string(v.user);
  w.end_object();
}

void write_json(json::Writer& w, const ScheduleRow& v) {
  w.begin_object();
  w.key("name").string(v.name);
  w.key("cron").string(v.cron);
  // The key is shorter than the field, since "template" is a reserved word in C++ and cannot name
  // a member.
  w.key("template").string(v.template_name);
  w.key("active").boolean(v.active);
  w.end_object();
}

void write_json(json::Writer& w, const HistoryPoint& v) {
  w.begin_object();
  // The time of a point is written as a bare integer, unlike the fields written with time() or
  // optional_time().
  w.key("t").integer(v.t);
  w.key("cpu").number(v.cpu);
  w.key("memory").number(v.memory);
  w.key("net_up").number(v.net_up);
  w.key("net_down").number(v.net_down);
  w.key("disk_read").number(v.disk_read);
  w.key("disk_write").number(v.disk_write);
  w.key("temp").optional_number(v.temp);
  w.key("load").optional_number(v.load);
  w.end_object();
}

void write_json(json::Writer& w, const HistorySeries& v) {
  w.begin_object();
  w.key("id").string(v.id);
  w.key("name").string(v.name);
  w.key("points");
  write_list(w, v.points);
  w.end_object();
}

void write_json(json::Writer& w, const ThreadRow& v) {
  w.begin_object();
  w.key("id").string(v.id);
  w.key("node").string(v.node);
  w.key("title").string(v.title);
  w.key("project").string(v.project);
  w.key("activity").string(to_text(v.activity));
  w.key("provider").optional_string(v.provider);
  w.key("model").optional_string(v.model);
  w.key("branch").optional_string(v.branch);
  w.key("turn_started").optional_time(v.turn_started);
  w.key("updated").time(v.updated);
  w.key("plan");
  // The key is already written, so a thread without a plan must still give a value, here null.
  if (v.plan) {
    // The agent server's own keys.
    w.begin_object();
    w.key("step").string(v.plan->step);
    w.key("completedSteps").unsigned_integer(v.plan->completedSteps);
    w.key("totalSteps").unsigned_integer(v.plan->totalSteps);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

void write_json(json::Writer& w, const WendraSummary& v) {
  w.begin_object();
  w.key("node").string(v.node);
  w.key("error").optional_string(v.error);
  w.key("total").unsigned_integer(v.total);
  w.key("working").unsigned_integer(v.working);
  w.key("background").unsigned_integer(v.background);
  w.key("input").unsigned_integer(v.input);
  w.key("today").unsigned_integer(v.today);
  w.end_object();
}

void write_json(json::Writer& w, const RunnerRow& v) {
  w.begin_object();
  w.key("id").unsigned_integer(v.id);
  w.key("name").string(v.name);
  w.key("os").string(v.os);
  w.key("labels");
  write_texts(w, v.labels);
  w.key("state").string(to_text(v.state));
  w.key("level").string(to_text(v.level));
  w.end_object();
}

void write_json(json::Writer& w, const RunnersSummary& v) {
  w.begin_object();
  w.key("configured").boolean(v.configured);
  w.key("level").string(to_text(v.level));
  w.key("summary").string(v.summary);
  w.key("online").unsigned_integer(v.online);
  w.key("busy").unsigned_integer(v.busy);
  w.key("idle").unsigned_integer(v.idle);
  w.key("offline").unsigned_integer(v.offline);
  w.key("unknown").unsigned_integer(v.unknown);
  // This key sits inside an object that the snapshot also calls "runners", so a reader finds the
  // rows under runners.runners.
  w.key("runners");
  write_list(w, v.runners);
  w.key("error").optional_string(v.error);
  w.end_object();
}

void write_json(json::Writer& w, const Snapshot& v) {
  w.begin_object();
  w.key("taken").time(v.taken);
  w.key("level").string(to_text(v.level));
  w.key("headline").string(v.headline);
  w.key("problems");
  write_list(w, v.problems);
  w.key("nodes");
  write_list(w, v.nodes);
  w.key("latest");
  write_list(w, v.latest);
  w.key("recent");
  write_list(w, v.recent);
  w.key("day");
  write_list(w, v.day);
  w.key("schedules");
  write_list(w, v.schedules);
  w.key("history");
  write_list(w, v.history);
  w.key("threads");
  write_list(w, v.threads);
  w.key("wendra");
  write_list(w, v.wendra);
  w.key("wendra_history");
  // The history has its own writer instead of write_list, and that call must produce the value for
  // the key above.
  write_history(w, v.wendra_history);
  w.key("beszel_error").optional_string(v.beszel_error);
  w.key("semaphore_error").optional_string(v.semaphore_error);
  w.key("wendra_error").optional_string(v.wendra_error);
  w.key("runners");
  // A single object, not a list: the counts and the error stand beside the rows.
  write_json(w, v.runners);
  w.end_object();
}

std::string to_json(const Snapshot& s) {
  json::Writer w;
  // A rough upper estimate per row, so the text is not copied as it grows.
  size_t points = 0;
  for (const auto& h : s.history) points += h.points.size();
  // Ten nodes, 20 task rows and 100 points, with nothing else, ask for 1024 + 5120 + 5120 + 20000
  // = 31264 bytes. Problems and schedules have no term of their own and share the first 1024. A
  // wrong guess affects only memory and copying, not the text.
  w.reserve(1024 + 512 * s.nodes.size() + 256 * (s.latest.size() + s.recent.size() + s.day.size()) +
            400 * s.threads.size() + 200 * points + 160 * s.wendra.size() +
            128 * s.runners.runners.size());
  write_json(w, s);
  return std::move(w).str();
}

// Without a snapshot the result is the JSON literal null, so callers still get a valid document.
std::string to_json(const std::shared_ptr<const Snapshot>& s) {
  return s ? to_json(*s) : std::string("null");
}

}  // namespace corvenal
