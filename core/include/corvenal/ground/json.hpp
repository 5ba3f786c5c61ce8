// The one strict JSON layer for every record the program reads, and the
// compact writer for every record it writes.
//
// Reading is stricter than nlohmann's plain parse: a byte-order mark, a key
// given twice in one object, and anything but space, tab, LF or CR after the
// value are refused; integers are range-checked for their declared width.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvenal/ground/result.hpp"
#include "corvenal/ground/time.hpp"

namespace corvenal::json {

using Value = nlohmann::json;

// What a parser event carries, for checks made while parsing (so that a
// fault can name its line and column).
enum class Kind { Null, Boolean, Negative, Unsigned, Float, String, Object, Array };
struct Event {
  std::string_view path;  // member names from the root joined by '.', "[]" for array items
  Kind kind;
  uint64_t unsigned_value = 0;  // for Kind::Unsigned
};

struct ParseOptions {
  size_t max_depth = 256;
  size_t max_bytes = std::numeric_limits<size_t>::max();
  // Returns a fault text to stop parsing at this value.
  std::function<std::optional<std::string>(const Event&)> check;
  // Objects at these paths are maps, not records: a repeated key keeps its
  // last value instead of failing.
  std::function<bool(std::string_view object_path)> allow_duplicates;
  // Set: a repeated key does not stop parsing; the object is marked and only
  // a reader that decodes it refuses it (see ObjectReader), so a value that
  // no record declares is skipped whatever it holds.
  bool duplicates_fail_on_read = false;
  // Items of the array at this path ("[]" for the root, "items.[]" for the
  // member items) go to on_item as each is complete and are not kept in the
  // parsed value, which holds an empty array there. on_item returns a fault
  // text to stop parsing.
  std::string stream_path;
  std::function<std::optional<std::string>(Value&&)> on_item;
};

// The member that marks an object holding a repeated key; its value is the
// fault text. No parsed key can be equal to it (it is not UTF-8).
inline constexpr const char* kDuplicateMark = "\xFF repeated";
// The first repeated key in v or anything inside it.
std::optional<std::string> duplicate_in(const Value& v);

// Parses one JSON value. The error names the fault with its line and column,
// e.g. "duplicate field `poll_seconds` at line 3 column 18".
Result<Value> parse_strict(std::string_view text, const ParseOptions& opts = {});

// ---- decoding into records ----
// A record type T is decoded by an overload
//   bool decode_value(const Value&, T&, std::string& err);
// found by argument-dependent lookup. On failure it returns false and sets
// err to a short description ("missing field `id`").

bool decode_value(const Value& v, std::string& out, std::string& err);
bool decode_value(const Value& v, bool& out, std::string& err);
bool decode_value(const Value& v, uint16_t& out, std::string& err);
bool decode_value(const Value& v, uint32_t& out, std::string& err);
bool decode_value(const Value& v, uint64_t& out, std::string& err);
bool decode_value(const Value& v, int64_t& out, std::string& err);
bool decode_value(const Value& v, double& out, std::string& err);
bool decode_value(const Value& v, UtcTime& out, std::string& err);
bool decode_value(const Value& v, Value& out, std::string& err);

template <class T>
bool decode_value(const Value& v, std::vector<T>& out, std::string& err) {
  if (!v.is_array()) {
    err = "invalid type: expected an array";
    return false;
  }
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    T t{};
    if (!decode_value(item, t, err)) return false;
    out.push_back(std::move(t));
  }
  return true;
}

// A JSON object whose members map to one record type.
template <class T>
bool decode_value(const Value& v, std::map<std::string, T>& out, std::string& err) {
  if (!v.is_object()) {
    err = "invalid type: expected an object";
    return false;
  }
  out.clear();
  if (auto it = v.find(kDuplicateMark); it != v.end()) {
    err = it->template get<std::string>();
    return false;
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    T t{};
    if (!decode_value(it.value(), t, err)) {
      err = "`" + it.key() + "`: " + err;
      return false;
    }
    out.emplace(it.key(), std::move(t));
  }
  return true;
}

// Reads the members of one object. Undeclared members are ignored.
class ObjectReader {
 public:
  ObjectReader(const Value& v, std::string& err) : v_(v), err_(err) {
    if (!v.is_object()) {
      fail("invalid type: expected an object");
    } else if (auto it = v.find(kDuplicateMark); it != v.end()) {
      fail(it->get<std::string>());
    }
  }

  bool ok() const { return ok_; }

  // Must be present and not null.
  template <class T>
  ObjectReader& required(const char* key, T& out) {
    if (!ok_) return *this;
    auto it = v_.find(key);
    if (it == v_.end()) return fail(std::string("missing field `") + key + "`");
    return read(key, *it, out);
  }

  // Absent when missing or null.
  template <class T>
  ObjectReader& optional(const char* key, std::optional<T>& out) {
    if (!ok_) return *this;
    out.reset();
    auto it = v_.find(key);
    if (it == v_.end() || it->is_null()) return *this;
    T t{};
    read(key, *it, t);
    if (ok_) out = std::move(t);
    return *this;
  }

  // Keeps out's present value when missing; null is refused.
  template <class T>
  ObjectReader& defaulted(const char* key, T& out) {
    if (!ok_) return *this;
    auto it = v_.find(key);
    if (it == v_.end()) return *this;
    return read(key, *it, out);
  }

  // Keeps out's present value when missing or null.
  template <class T>
  ObjectReader& defaulted_or_null(const char* key, T& out) {
    if (!ok_) return *this;
    auto it = v_.find(key);
    if (it == v_.end() || it->is_null()) return *this;
    return read(key, *it, out);
  }

  bool has(const char* key) const { return v_.is_object() && v_.contains(key); }

 private:
  template <class T>
  ObjectReader& read(const char* key, const Value& item, T& out) {
    std::string inner;
    if (!decode_value(item, out, inner)) {
      return fail(std::string("`") + key + "`: " + inner);
    }
    return *this;
  }
  ObjectReader& fail(std::string msg) {
    if (ok_) err_ = std::move(msg);
    ok_ = false;
    return *this;
  }

  const Value& v_;
  std::string& err_;
  bool ok_ = true;
};

// A list answer whose items are decoded as they are parsed, so that the
// answer never exists in memory as a whole parsed document. Specialise for a
// record that wraps its list in a member (see beszel::List).
template <class T>
struct ListOf {
  static constexpr bool streamed = false;
};
template <class T>
struct ListOf<std::vector<T>> {
  static constexpr bool streamed = true;
  using Item = T;
  static constexpr const char* path = "[]";
  static std::vector<T>& items(std::vector<T>& v) { return v; }
};

// Parses text strictly and decodes it into T.
template <class T>
Result<T> decode_text(std::string_view text, const ParseOptions& opts = {}) {
  ParseOptions o = opts;
  o.duplicates_fail_on_read = true;
  T out{};
  std::string e;
  using json::decode_value;  // records' own overloads come by ADL
  if constexpr (ListOf<T>::streamed) {
    using Item = typename ListOf<T>::Item;
    std::vector<Item> items;
    o.stream_path = ListOf<T>::path;
    o.on_item = [&](Value&& v) -> std::optional<std::string> {
      Item item{};
      std::string fault;
      if (!decode_value(v, item, fault)) return fault;
      items.push_back(std::move(item));
      return std::nullopt;
    };
    auto parsed = parse_strict(text, o);
    if (!parsed) return err(parsed.error());
    if (!decode_value(parsed.value(), out, e)) return err(std::move(e));
    ListOf<T>::items(out) = std::move(items);
  } else {
    auto parsed = parse_strict(text, o);
    if (!parsed) return err(parsed.error());
    if (!decode_value(parsed.value(), out, e)) return err(std::move(e));
  }
  return out;
}

// ---- writing ----

// Shortest decimal that reads back to the same float; whole numbers keep
// ".0"; exponent form below 1e-5 and from 1e16 on ("1e21", "1.5e-7").
// Not finite: "null".
std::string format_double(double v);

// Appends a JSON string; invalid UTF-8 becomes U+FFFD, never an exception.
void append_string(std::string& out, std::string_view s);

// A small compact writer. Keys and values are appended in call order; the
// writer adds the commas.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& null();
  Writer& boolean(bool b);
  Writer& integer(int64_t v);
  Writer& unsigned_integer(uint64_t v);
  Writer& number(double v);            // null when not finite
  Writer& time(const UtcTime& t);      // RFC 3339 string
  Writer& raw(std::string_view json);  // already-written JSON
  Writer& value(const Value& v);       // any parsed value, compact
  // Room for this many bytes of output (large documents grow once).
  void reserve(size_t bytes) { out_.reserve(bytes); }

  template <class T>
  Writer& optional_string(const std::optional<T>& s) {
    return s ? string(*s) : null();
  }
  Writer& optional_number(const std::optional<double>& v) { return v ? number(*v) : null(); }
  Writer& optional_time(const std::optional<UtcTime>& t) { return t ? time(*t) : null(); }

  const std::string& str() const& { return out_; }
  std::string str() && { return std::move(out_); }

 private:
  void sep();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

}  // namespace corvenal::json
