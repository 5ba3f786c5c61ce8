/*
 * Keeps, per node, a list of samples holding one minute's counts each, and stores it as JSON.
 * record_history folds fresh counts into the caller's WendraHistory and drops what has aged out;
 * save_history serialises the result through history_json and write_history. On the way back,
 * load_history hands the file's bytes to parse_history, which builds a DOM through HistorySax and
 * then decodes it into records. Text that fails any step gives no history, which load_history
 * turns into an empty one.
 */
#include "corvenal/agents/history.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <set>

#include "corvenal/ground/files.hpp"
#include "ground/record_reader.hpp"

namespace corvenal {
namespace {

constexpr int64_t kMinuteMs = 60'000;
constexpr int64_t kDayMs = 86'400'000;

int64_t clamp_i64(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}

// Floored to the minute, towards minus infinity.
int64_t minute_of(int64_t ms) {
  // % keeps the sign of ms, so a negative time needs the correction: -1 gives -1, then 59,999, and
  // the result is -60,000. A positive 61,500 gives 1,500 and 60,000.
  int64_t rem = ms % kMinuteMs;
  if (rem < 0) rem += kMinuteMs;
  // Near the lowest int64_t the subtraction would overflow, so it is done wider and clamped.
  return clamp_i64(__int128(ms) - rem);
}

// A DOM parser that, unlike the shared strict one, lets a node name occur
// twice (the later list wins) while still refusing a repeated member of the
// root object or of a sample.
class HistorySax : public nlohmann::detail::json_sax_dom_parser<json::Value> {
  using Base = nlohmann::detail::json_sax_dom_parser<json::Value>;

 public:
  // With false, the base reports a syntax error by its return value instead of throwing.
  explicit HistorySax(json::Value& root) : Base(root, false) {}

  bool start_object(std::size_t n) {
    if (!push(true)) return false;
    return Base::start_object(n);
  }
  bool end_object() {
    frames_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    if (!push(false)) return false;
    return Base::start_array(n);
  }
  bool end_array() {
    frames_.pop_back();
    return Base::end_array();
  }
  bool key(string_t& k) {
    Frame& f = frames_.back();
    f.key = k;
    if (checks_keys() && !f.keys.insert(k).second) {
      bad_ = true;
      return false;
    }
    // A repeated name that passes the check reaches the same slot in the base, where the later
    // value replaces the earlier.
    return Base::key(k);
  }
  bool bad() const { return bad_; }

 private:
  struct Frame {
    bool object;
    std::string key;
    std::set<std::string> keys;
  };

  // Called before the base opens a container, so frames_ mirrors the open nesting; the 65th level
  // stops the parse.
  bool push(bool object) {
    if (frames_.size() >= 64) {
      bad_ = true;
      return false;
    }
    frames_.push_back(Frame{object, {}, {}});
    return true;
  }
  // The root object, and the sample objects under root.nodes.NAME[i].
  bool checks_keys() const {
    // In {"nodes":{"a":[{"t":1,"t":2}]}} the second "t" comes with four frames open and is
    // refused; a second "a" would come with two and pass.
    if (frames_.size() == 1) return true;
    if (frames_.size() != 4) return false;
    bool under_nodes = frames_[0].object ? frames_[0].key == "nodes" : true;
    return under_nodes && frames_[1].object && !frames_[2].object && frames_[3].object;
  }

  std::vector<Frame> frames_;
  bool bad_ = false;
};

}  // namespace

bool decode_value(const json::Value& v, Sample& out, std::string& err) {
  detail::RecordReader r(v, "struct Sample", 4, 4, err);
  r.required("t", out.t)
      .required("working", out.working)
      .required("input", out.input)
      .required("open", out.open);
  return r.ok();
}

bool decode_value(const json::Value& v, WendraHistory& out, std::string& err) {
  detail::RecordReader r(v, "struct WendraHistory", 1, 1, err);
  r.required("nodes", out.nodes);
  return r.ok();
}

void record_history(WendraHistory& h, int64_t now_ms, const std::vector<HistoryCounts>& counts) {
  const int64_t bucket = minute_of(now_ms);
  for (const auto& c : counts) {
    if (c.failed) continue;
    // Counts narrow to their low 32 bits; the sum wraps.
    uint32_t working = uint32_t(c.working) + uint32_t(c.background);
    uint32_t input = uint32_t(c.input);
    uint32_t open = uint32_t(c.total);
    auto& list = h.nodes[c.node];
    // Within a minute, working and input keep their peak while open keeps the latest: working 3
    // then 1 with open 5 then 4 leaves 3 and 4.
    if (!list.empty() && list.back().t == bucket) {
      Sample& s = list.back();
      s.working = std::max(s.working, working);
      s.input = std::max(s.input, input);
      s.open = open;
    } else {
      list.push_back(Sample{bucket, working, input, open});
    }
  }
  // Runs over every node, including those absent from counts or failed, so a node that stops
  // reporting disappears once its last sample is a day old.
  for (auto it = h.nodes.begin(); it != h.nodes.end();) {
    auto& list = it->second;
    // Times from the file may lie anywhere: take the age in a wider type.
    std::erase_if(list, [&](const Sample& s) { return __int128(now_ms) - s.t >= kDayMs; });
    // erase returns the next valid iterator; advancing the erased one would be undefined.
    it = list.empty() ? h.nodes.erase(it) : std::next(it);
  }
}

std::optional<WendraHistory> parse_history(std::string_view text) {
  // nlohmann's reader would skip a leading byte order mark, so it is refused here.
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) return std::nullopt;
  // nlohmann's reader stops at a NUL byte as if the text ended there; no
  // JSON text holds one, so whatever it would leave unread makes it invalid.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  json::Value root;
  HistorySax sax(root);
  bool ok = false;
  try {
    ok = json::Value::sax_parse(text.begin(), text.end(), &sax,
                                nlohmann::detail::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  if (!ok || sax.bad()) return std::nullopt;
  WendraHistory h;
  std::string e;
  if (!decode_value(root, h, e)) return std::nullopt;
  return h;
}

WendraHistory load_history(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread returns 0 at both end of file and error; only ferror, asked before fclose, tells a
  // partial read apart.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return {};
  auto h = parse_history(text);
  return h ? std::move(*h) : WendraHistory{};
}

void write_history(json::Writer& w, const WendraHistory& h) {
  w.begin_object().key("nodes").begin_object();
  for (const auto& [name, samples] : h.nodes) {
    w.key(name).begin_array();
    for (const auto& s : samples) {
      w.begin_object()
          .key("t")
          .integer(s.t)
          .key("working")
          .unsigned_integer(s.working)
          .key("input")
          .unsigned_integer(s.input)
          .key("open")
          .unsigned_integer(s.open)
          .end_object();
    }
    w.end_array();
  }
  w.end_object().end_object();
}

std::string history_json(const WendraHistory& h) {
  json::Writer w;
  write_history(w, h);
  return std::move(w).str();
}

Status<> save_history(const WendraHistory& h, const std::filesystem::path& path) {
  return write_file(path, history_json(h), Existing::Replace, 0666);
}

}  // namespace corvenal
