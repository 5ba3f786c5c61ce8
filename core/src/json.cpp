/*
 * Parses JSON more strictly than nlohmann does by itself and decodes the values into C++ types.
 * parse_strict feeds the text through counting iterators to a SAX handler that builds the tree and
 * stops at a duplicate key, excess depth or a refusal by the caller's check. The fault then gets a
 * line and column, taken from the parser for syntax errors and from the iterators for the
 * handler's own refusals. The decode_value overloads work on the finished tree; on failure they
 * return false, fill err and leave out untouched.
 */
#include "corvenal/json.hpp"

#include <fmt/format.h>

#include <cstring>
#include <iterator>
#include <set>

namespace corvenal::json {
namespace {

// An input iterator that records how far the parser has read, so that a
// fault found by our own checks (duplicate key, depth) can name its place.
struct CountingIter {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Points to one variable outside the iterator, so that all copies the parser makes report to the
  // same place.
  const char** furthest = nullptr;

  reference operator*() const { return *p; }
  CountingIter& operator++() {
    ++p;
    if (p > *furthest) *furthest = p;
    return *this;
  }
  CountingIter operator++(int) {
    auto c = *this;
    ++*this;
    return c;
  }
  bool operator==(const CountingIter& o) const { return p == o.p; }
  bool operator!=(const CountingIter& o) const { return p != o.p; }
};

struct Position {
  size_t line, column;
};

// Line and column (1-based) of the byte at offset, counting characters.
Position position_of(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  size_t line = 1, col = 0;
  for (size_t i = 0; i < offset; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      col = 0;
    } else if ((c & 0xC0) != 0x80) {
      // UTF-8 continuation bytes are passed over, so a two-byte letter is one column.
      ++col;
    }
  }
  return {line, col == 0 ? 1 : col};
}

using DomSax = nlohmann::detail::json_sax_dom_parser<Value>;

// Each value handler runs the checks first and builds the node through DomSax only if they pass;
// returning false ends the parse. The methods hide those of DomSax rather than override them, so
// the parser must be given this type. keys_ and path_ hold one entry per open container and must
// be pushed and popped together.
class StrictSax : public DomSax {
 public:
  // The false turns exceptions off in DomSax, so that errors come back as a false result.
  StrictSax(Value& root, const ParseOptions& opts)
      : DomSax(root, false),
        max_depth_(opts.max_depth),
        check_(opts.check),
        allow_duplicates_(opts.allow_duplicates) {}

  bool null() { return scalar(Kind::Null) && DomSax::null(); }
  bool boolean(bool v) { return scalar(Kind::Boolean) && DomSax::boolean(v); }
  bool number_integer(number_integer_t v) {
    // A negative number reaches the check in two's complement: -1 arrives as 18446744073709551615,
    // and only the kind tells it apart.
    return scalar(v < 0 ? Kind::Negative : Kind::Unsigned, uint64_t(v)) &&
           DomSax::number_integer(v);
  }
  bool number_unsigned(number_unsigned_t v) {
    return scalar(Kind::Unsigned, v) && DomSax::number_unsigned(v);
  }
  bool number_float(number_float_t v, const string_t& s) {
    return scalar(Kind::Float) && DomSax::number_float(v, s);
  }
  bool string(string_t& v) { return scalar(Kind::String) && DomSax::string(v); }
  bool binary(binary_t& v) { return scalar(Kind::String) && DomSax::binary(v); }

  bool start_object(std::size_t n) {
    // The check runs before the new path entry is pushed, so it sees the path of the container
    // itself.
    if (!checked(Kind::Object) || !open()) return false;
    keys_.emplace_back();
    path_.emplace_back();
    return DomSax::start_object(n);
  }
  bool end_object() {
    keys_.pop_back();
    path_.pop_back();
    close();
    return DomSax::end_object();
  }
  bool start_array(std::size_t n) {
    if (!checked(Kind::Array) || !open()) return false;
    keys_.emplace_back();  // placeholder so pops stay paired
    // All elements share this segment: in {"a":[{"b":1}]} the number has the path a.[].b.
    path_.emplace_back("[]");
    return DomSax::start_array(n);
  }
  bool end_array() {
    keys_.pop_back();
    path_.pop_back();
    close();
    return DomSax::end_array();
  }
  bool key(string_t& k) {
    // Without a callback every duplicate is refused. Where one is allowed, the later value
    // replaces the earlier in the tree.
    if (!keys_.back().insert(k).second && !(allow_duplicates_ && allow_duplicates_(object_path()))) {
      fault_ = "duplicate field `" + k + "`";
      return false;
    }
    // Siblings share one slot, so each key overwrites the one before it.
    path_.back() = k;
    return DomSax::key(k);
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    // The first fault wins; a refusal recorded by a check is not overwritten.
    if (fault_.empty()) {
      error_pos_ = position;
      // Once the top-level value is complete, whatever else is wrong must lie behind it, as in "{}
      // x".
      if (done_) {
        fault_ = "trailing characters";
      } else {
        std::string what = ex.what();
        // Keep nlohmann's description, without its own prefix and place.
        auto colon = what.find(": ");
        fault_ = colon == std::string::npos ? what : what.substr(colon + 2);
        if (last_token.empty() || last_token == "<end of input>") {
          if (fault_.find("unexpected end of input") != std::string::npos)
            fault_ = "EOF while parsing a value";
        }
      }
    }
    return DomSax::parse_error(position, last_token, ex);
  }

  const std::string& fault() const { return fault_; }
  std::size_t error_pos() const { return error_pos_; }
  bool has_error_pos() const { return error_pos_ != std::string::npos; }

 private:
  // Path of the object whose key is being read.
  std::string object_path() const {
    std::string path;
    // Leaves out the last entry, which holds the object's own current key. For b in {"a":{"b":1}}
    // the result is a, and for a key of the root it is empty.
    for (size_t i = 0; i + 1 < path_.size(); ++i) {
      if (i) path += '.';
      path += path_[i];
    }
    return path;
  }
  bool checked(Kind kind, uint64_t u = 0) {
    if (!check_) return true;
    std::string path;
    for (size_t i = 0; i < path_.size(); ++i) {
      if (i) path += '.';
      path += path_[i];
    }
    if (auto fault = check_(Event{path, kind, u})) {
      fault_ = *fault;
      return false;
    }
    return true;
  }
  bool scalar(Kind kind, uint64_t u = 0) {
    if (!checked(kind, u)) return false;
    // A scalar outside any container is the whole document.
    if (depth_ == 0) done_ = true;
    return true;
  }
  bool open() {
    // Depth equal to the limit still passes: with a limit of 2, [[1]] is accepted and [[[1]]] is
    // not.
    if (++depth_ > max_depth_) {
      fault_ = "recursion limit exceeded";
      return false;
    }
    return true;
  }
  void close() {
    if (--depth_ == 0) done_ = true;
  }

  size_t max_depth_;
  size_t depth_ = 0;
  bool done_ = false;
  std::function<std::optional<std::string>(const Event&)> check_;
  std::function<bool(std::string_view)> allow_duplicates_;
  // One set per open container, so the same name in two different objects is no duplicate.
  std::vector<std::set<std::string>> keys_;
  std::vector<std::string> path_;
  std::string fault_;
  // Stays npos when the handler itself stopped the parse, which tells parse_strict to use the
  // iterator position.
  std::size_t error_pos_ = std::string::npos;
};

bool type_error(std::string& err, const char* expected) {
  err = std::string("invalid type: expected ") + expected;
  return false;
}

}  // namespace

Result<Value> parse_strict(std::string_view text, const ParseOptions& opts) {
  if (text.size() > opts.max_bytes) return err(std::string("document too large"));
  // nlohmann would skip a UTF-8 byte order mark, so it has to be refused before parsing.
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) {
    return err(std::string("expected value at line 1 column 1"));
  }
  Value root;
  StrictSax sax(root, opts);
  const char* furthest = text.data();
  CountingIter first{text.data(), &furthest};
  CountingIter last{text.data() + text.size(), &furthest};
  // The final true makes anything after the first value an error.
  bool ok = Value::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true);
  if (ok && sax.fault().empty()) return root;
  std::string fault = sax.fault().empty() ? "syntax error" : sax.fault();
  size_t offset;
  if (sax.has_error_pos()) {
    // nlohmann counts the offending character itself.
    offset = sax.error_pos() == 0 ? 0 : sax.error_pos() - 1;
    if (offset > text.size()) offset = text.size();
    // position_of counts the bytes before its offset, so one is added to include the offending
    // character. For [1,] the parser reports 4, offset is 3, and the result is column 4.
    auto pos = position_of(text, offset + 1);
    if (offset >= text.size()) pos = position_of(text, text.size());
    return err(fmt::format("{} at line {} column {}", fault, pos.line, pos.column));
  }
  // The parser has read up to the end of the refused token: {"a":1,"a":2} is reported at column
  // 10, the closing quote of the second key.
  offset = size_t(furthest - text.data());
  auto pos = position_of(text, offset);
  return err(fmt::format("{} at line {} column {}", fault, pos.line, pos.column));
}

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
// Separates a wrong type from a number out of range. For u16, -1 and 70000 are an invalid value,
// while "5" and 1.0 are an invalid type, since 1.0 is stored as a float.
template <class U>
bool decode_unsigned(const Value& v, U& out, std::string& err, const char* what) {
  if (!v.is_number_unsigned()) {
    if (v.is_number_integer()) {
      err = std::string("invalid value: expected ") + what;
      return false;
    }
    return type_error(err, what);
  }
  auto n = v.get<uint64_t>();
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
  // Tested first because is_number_integer is true for unsigned values too, and those can exceed
  // the range: 9223372036854775808 is one too many.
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

// Integers are accepted as well; beyond 2^53 they may be rounded.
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

// Takes a value of any type as a full copy, so it cannot fail and leaves the error text alone.
bool decode_value(const Value& v, Value& out, std::string&) {
  out = v;
  return true;
}

}  // namespace corvenal::json
