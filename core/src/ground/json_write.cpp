/*
 * Produces compact JSON text, with no white space between tokens, by appending to one output
 * string. Every value and key first passes through sep(), which decides from the state of the
 * innermost open container whether a comma is due. Callers must pair each begin with its end and
 * follow each key with one value, since nothing here checks the order. Strings are escaped and
 * doubles laid out by two free functions that can also be used without a Writer.
 */
#include <fmt/format.h>

#include <cmath>
#include <iterator>

#include "corvenal/ground/json.hpp"
#include "corvenal/ground/utf8.hpp"

namespace corvenal::json {

// Lays out the shortest digits that read back to v: fixed notation for 1e-5 <= |v| < 1e16,
// exponent form outside that. A whole number keeps ".0", so it reads back as a float and not as an
// integer. NaN and the infinities have no JSON form and become null.
std::string format_double(double v) {
  if (!std::isfinite(v)) return "null";
  // Fast path: fmt's shortest form in fixed notation already follows the
  // rule (plus ".0" for a whole number); exponent forms take the long way.
  if (v != 0) {
    char buf[40];
    auto end = fmt::format_to_n(buf, sizeof buf, "{}", v).out;
    std::string_view text(buf, size_t(end - buf));
    // A completely filled buffer may hold a truncated number, so it isn't used.
    if (text.size() < sizeof buf && text.find('e') == std::string_view::npos) {
      std::string out(text);
      if (text.find('.') == std::string_view::npos) out += ".0";
      return out;
    }
  }
  // fmt's "{}" is the shortest form that reads back; it may be fixed
  // ("0.001", "42") or exponent ("1e+21"). Take its digits and exponent.
  std::string e = fmt::format("{}", v);
  std::string out;
  size_t i = 0;
  if (e[0] == '-') {
    out += '-';
    i = 1;
  }
  size_t epos = e.find('e');
  std::string mant = e.substr(i, epos == std::string::npos ? std::string::npos : epos - i);
  int exp10 = epos == std::string::npos ? 0 : std::stoi(e.substr(epos + 1));
  size_t dot = mant.find('.');
  std::string digits = mant;
  int int_len = int(mant.size());
  if (dot != std::string::npos) {
    digits = mant.substr(0, dot) + mant.substr(dot + 1);
    int_len = int(dot);
  }
  // value = 0.digits * 10^(int_len + exp10); strip leading zeros.
  size_t lead = 0;
  while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
  digits = digits.substr(lead);
  // Decimal exponent of the first significant digit. For "1.5e-07" the digits are "15", int_len is
  // 1 and exp10 is -7, so exp is -7, kk is -6 and the result is "1.5e-7".
  int exp = int_len + exp10 - int(lead) - 1;
  // Drop trailing zeros of the mantissa (0 stays "0").
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int length = int(digits.size());
  const int kk = exp + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;
  // The sign has been written already, so negative zero gives "-0.0".
  if (v == 0) return out + "0.0";
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(size_t(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, size_t(kk));
    out += '.';
    out += digits.substr(size_t(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(size_t(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Appends s as a quoted JSON string. Valid UTF-8 is copied unescaped; bytes that form no valid
// sequence are replaced, so the output stays valid UTF-8.
void append_string(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Plain printable ASCII goes over in one piece.
    size_t run = i;
    while (run < s.size()) {
      unsigned char r = static_cast<unsigned char>(s[run]);
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8_sequence_length(s, i);
      // On a bad byte only that byte is replaced by U+FFFD, and the next one is examined afresh.
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", unsigned(c));
        else
          out += char(c);
    }
    ++i;
  }
  out += '"';
}

// first_ holds one flag per open container, true until its first entry. A value right after a key
// takes no comma, so in {"a":1,"b":2} only the key "b" gets one. At top level first_ is empty and
// nothing is written.
void Writer::sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  sep();
  out_ += '{';
  // Pushed after sep(), which has to act on the enclosing container.
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_object() {
  out_ += '}';
  first_.pop_back();
  return *this;
}
Writer& Writer::begin_array() {
  sep();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view k) {
  sep();
  append_string(out_, k);
  out_ += ':';
  after_key_ = true;
  return *this;
}
Writer& Writer::string(std::string_view s) {
  sep();
  append_string(out_, s);
  return *this;
}
Writer& Writer::null() {
  sep();
  out_ += "null";
  return *this;
}
Writer& Writer::boolean(bool b) {
  sep();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::integer(int64_t v) {
  sep();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}
Writer& Writer::unsigned_integer(uint64_t v) {
  sep();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}
Writer& Writer::number(double v) {
  sep();
  if (!std::isfinite(v)) {
    out_ += "null";
    return *this;
  }
  out_ += format_double(v);
  return *this;
}
Writer& Writer::time(const UtcTime& t) {
  sep();
  append_string(out_, format_rfc3339(t));
  return *this;
}
// Copied unchecked and unescaped: json must be one complete JSON value, or the whole output is
// malformed.
Writer& Writer::raw(std::string_view json) {
  sep();
  out_.append(json);
  return *this;
}
// Recurses once per nesting level, so stack use grows with the depth of v.
Writer& Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      return end_object();
    case Value::value_t::array:
      begin_array();
      for (const auto& item : v) value(item);
      return end_array();
    case Value::value_t::string: return string(v.get_ref<const std::string&>());
    case Value::value_t::boolean: return boolean(v.get<bool>());
    case Value::value_t::number_integer: return integer(v.get<int64_t>());
    case Value::value_t::number_unsigned: return unsigned_integer(v.get<uint64_t>());
    case Value::value_t::number_float: return number(v.get<double>());
    default: return null();
  }
}

}  // namespace corvenal::json
