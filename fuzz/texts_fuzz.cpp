// The texts a user reads outside the page: desktop notifications between two
// poll cycles and the tray's tooltip, headline and menu lines. Two cycles
// come from the input (twelve documents, see poll_inputs.hpp); rows with raw
// readings and names come from the same bytes. Every text must be UTF-8 and
// keep its length limit.
#include <fuzzer/FuzzedDataProvider.h>

#include "corvenal/health/notifications.hpp"
#include "corvenal/health/snapshot.hpp"
#include "poll_inputs.hpp"
#include "tray/tray_model.hpp"

using namespace corvenal;

namespace {

size_t chars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_sequence_length(s, i);
    i += len ? len : 1;
    ++n;
  }
  return n;
}

void check_tray(const Snapshot* snap, UtcTime now) {
  TrayModel m = build_tray_model(snap, true, now);
  fuzz::check_utf8(m.tooltip, "the tooltip is UTF-8");
  fuzz::check(chars(m.tooltip) <= 120, "the tooltip keeps its limit", m.tooltip);
  fuzz::check_utf8(m.headline, "the tray headline is UTF-8");
  fuzz::check(chars(m.headline) <= 70, "the tray headline keeps its limit", m.headline);
  for (const auto& [id, line] : m.nodes) fuzz::check_utf8(line, "a node line is UTF-8");
  for (const auto& list : {m.pair, m.notes, m.runs, m.runners})
    for (const auto& line : list) fuzz::check_utf8(line, "a tray menu line is UTF-8");
}

void check_notifications(const Snapshot* before, const Snapshot& after) {
  for (const auto& n : notifications_between(before, after)) {
    fuzz::check_utf8(n.title, "a notification title is UTF-8");
    fuzz::check_utf8(n.body, "a notification body is UTF-8");
  }
}

// Names a hub could send: its JSON is UTF-8.
std::string name_text(FuzzedDataProvider& in, size_t max) {
  std::string s = in.ConsumeRandomLengthString(max);
  return is_valid_utf8(s) ? s : "node";
}

// A node row straight from the bytes: names and readings no hub would send
// but the types allow.
NodeRow raw_node(FuzzedDataProvider& in) {
  NodeRow n;
  n.id = name_text(in, 16);
  n.name = name_text(in, 40);
  n.status = in.ConsumeBool() ? "up" : name_text(in, 12);
  n.level = HealthLevel(in.ConsumeIntegralInRange<int>(0, 3));
  n.cpu = in.ConsumeFloatingPoint<double>();
  n.memory = in.ConsumeFloatingPoint<double>();
  n.disk = in.ConsumeFloatingPoint<double>();
  if (in.ConsumeBool()) n.temp = in.ConsumeFloatingPoint<double>();
  if (in.ConsumeBool()) n.load = in.ConsumeFloatingPoint<double>();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::split_parts(fuzz::text(data, size), 12);
  const UtcTime t1{1'772'370'309, 0}, t2{1'772'370'329, 0};
  std::vector<std::string_view> first(parts.begin(), parts.begin() + 6);
  std::vector<std::string_view> second(parts.begin() + 6, parts.end());
  Snapshot a = build_snapshot(fuzz::poll_inputs(first), Thresholds{}, t1);
  Snapshot b = build_snapshot(fuzz::poll_inputs(second), Thresholds{}, t2);
  check_notifications(nullptr, a);
  check_notifications(&a, b);
  check_tray(nullptr, t2);
  check_tray(&b, t2);

  FuzzedDataProvider in(data, size);
  NodeRow node = raw_node(in);
  std::string line = node_line(node);
  fuzz::check_utf8(line, "a node line is UTF-8");
  fuzz::check(line.size() < 400, "a node line stays short", line);
  TaskRow run;
  run.name = name_text(in, 40);
  run.state = TaskState(in.ConsumeIntegralInRange<int>(0, 3));
  if (in.ConsumeBool()) run.started = UtcTime{in.ConsumeIntegral<int32_t>(), 0};
  fuzz::check_utf8(run_line(run, t2), "a run line is UTF-8");
  std::string raw = in.ConsumeRandomLengthString(200);
  size_t max = in.ConsumeIntegralInRange<size_t>(1, 80);
  std::string cut = truncate_chars(raw, max);
  fuzz::check(chars(cut) <= max, "a cut text keeps its limit", cut);
  if (is_valid_utf8(raw)) {
    fuzz::check_utf8(cut, "a cut of UTF-8 text is UTF-8");
    fuzz::check_utf8(to_upper_unicode(raw), "upper-cased UTF-8 text is UTF-8");
  }
  Snapshot c = b;
  c.nodes.push_back(node);
  c.headline = headline(c.problems, c.nodes);
  check_notifications(&b, c);
  check_tray(&c, t2);
  return 0;
}
