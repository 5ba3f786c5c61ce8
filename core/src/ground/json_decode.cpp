// Decoding parsed values into the plain types records are made of.
#include "corvenal/ground/json.hpp"

namespace corvenal::json {
namespace {

// Returns false so that a decoder can set its message and fail in one return statement.
bool type_error(std::string& err, const char* expected) {
  err = std::string("invalid type: expected ") + expected;
  return false;
}

}  // namespace

bool decode_value(const Value& v, std::string& out, std::string& err) {
  if (!v.is_string()) return type_error(err, "a string");
  out = v.get_ref<const std::string&>();
  return true;
}

bool decode_value(const Value& v, bool& out, std::string& err) {
  if (!v.is_boolean()) return type_error(err, "a boolean");
  out = v.get<bool>();
  return true;
}

namespace {
// Shared by the three unsigned widths. A value of the wrong kind gives "invalid type", an integer
// out of range "invalid value"; out is written only on success.
template <class U>
bool decode_unsigned(const Value& v, U& out, std::string& err, const char* what) {
  if (!v.is_number_unsigned()) {
    // Negative integers end up here, so -1 is an invalid value, while 1.0 is held as a float and
    // gets the type error below.
    if (v.is_number_integer()) {
      err = std::string("invalid value: expected ") + what;
      return false;
    }
    return type_error(err, what);
  }
  auto n = v.get<uint64_t>();
  // For u16, 70000 exceeds 65535 and is refused rather than cut to 4464; for u64 the test can't be
  // true.
  if (n > std::numeric_limits<U>::max()) {
    err = std::string("invalid value: expected ") + what;
    return false;
  }
  out = static_cast<U>(n);
  return true;
}
}  // namespace

bool decode_value(const Value& v, uint16_t& out, std::string& err) {
  return decode_unsigned(v, out, err, "u16");
}
bool decode_value(const Value& v, uint32_t& out, std::string& err) {
  return decode_unsigned(v, out, err, "u32");
}
bool decode_value(const Value& v, uint64_t& out, std::string& err) {
  return decode_unsigned(v, out, err, "u64");
}

bool decode_value(const Value& v, int64_t& out, std::string& err) {
  // This test must come first: is_number_integer() also holds for unsigned values, and
  // 9223372036854775808 would then turn negative instead of being refused.
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > uint64_t(std::numeric_limits<int64_t>::max())) {
      err = "invalid value: expected i64";
      return false;
    }
    out = int64_t(n);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  return type_error(err, "i64");
}

// Integers are accepted too; beyond 2^53 they may be rounded.
bool decode_value(const Value& v, double& out, std::string& err) {
  if (!v.is_number()) return type_error(err, "f64");
  out = v.get<double>();
  return true;
}

bool decode_value(const Value& v, UtcTime& out, std::string& err) {
  if (!v.is_string()) return type_error(err, "a date-time string");
  auto t = parse_rfc3339(v.get_ref<const std::string&>());
  if (!t) {
    err = "invalid date-time";
    return false;
  }
  out = *t;
  return true;
}

// Searches depth first for the mark the parser leaves in an object with a repeated key, and
// returns its text. An object's own mark is found before those of its members.
std::optional<std::string> duplicate_in(const Value& v) {
  if (v.is_object()) {
    if (auto it = v.find(kDuplicateMark); it != v.end()) return it->get<std::string>();
    for (const auto& item : v)
      if (auto d = duplicate_in(item)) return d;
  } else if (v.is_array()) {
    for (const auto& item : v)
      if (auto d = duplicate_in(item)) return d;
  }
  return std::nullopt;
}

bool decode_value(const Value& v, Value& out, std::string& err) {
  // Kept whole, so read whole: a repeated key anywhere in it is refused.
  if (auto d = duplicate_in(v)) {
    err = *d;
    return false;
  }
  out = v;
  return true;
}

}  // namespace corvenal::json
