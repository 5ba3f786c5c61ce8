#include "corvenal/ground/json.hpp"

#include <fmt/format.h>

#include <cstring>
#include <iterator>
#include <set>

#include "corvenal/ground/utf8.hpp"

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
      ++col;
    }
  }
  return {line, col == 0 ? 1 : col};
}

// nlohmann's description of a fault without its own "[json.exception…]"
// prefix and place, with any raw byte it quotes escaped.
std::string library_text(std::string_view what) {
  if (what.substr(0, 16) == "[json.exception.") {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  if (what.substr(0, 11) == "parse error") {
    auto colon = what.find(": ");
    if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  return escape_for_display(what);
}

// Builds the parsed value itself (rather than nlohmann's DOM parser) so that
// a repeated key can be marked instead of failing, and the items of one
// array can be handed on one by one instead of being kept.
class StrictSax {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  StrictSax(Value& root, const ParseOptions& opts, std::string_view text, const char** furthest)
      : root_(root), opts_(opts), text_(text), furthest_(furthest) {}

  bool null() { return scalar(Kind::Null) && put(Value(nullptr)); }
  bool boolean(bool v) { return scalar(Kind::Boolean) && put(Value(v)); }
  bool number_integer(number_integer_t v) {
    return scalar(v < 0 ? Kind::Negative : Kind::Unsigned, uint64_t(v)) && put(Value(v));
  }
  bool number_unsigned(number_unsigned_t v) { return scalar(Kind::Unsigned, v) && put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) {
    return scalar(Kind::Float) && put(Value(v));
  }
  bool string(string_t& v) { return scalar(Kind::String) && put(Value(std::move(v))); }
  bool binary(binary_t&) { return false; }  // not produced by the JSON reader

  bool start_object(std::size_t) {
    if (!checked(Kind::Object) || !open()) return false;
    Value* v = place(Value::object());
    frames_.push_back(Frame{v, {}, {}, false});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (!checked(Kind::Array) || !open()) return false;
    Value* v = place(Value::array());
    frames_.push_back(Frame{v, {}, "[]", false});
    frames_.back().streams = opts_.on_item && path() == opts_.stream_path;
    return true;
  }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second &&
        !(opts_.allow_duplicates && opts_.allow_duplicates(object_path()))) {
      std::string fault = "duplicate field `" + k + "`";
      if (!opts_.duplicates_fail_on_read) {
        fault_ = std::move(fault);
        return false;
      }
      // Only a reader that decodes this object refuses it; inside a value
      // nobody reads, the repeated key is skipped with the value.
      auto pos = position_of(text_, size_t(*furthest_ - text_.data()));
      auto& marks = (*f.value)[kDuplicateMark];
      if (marks.is_null())
        marks = fmt::format("{} at line {} column {}", fault, pos.line, pos.column);
    }
    f.name = k;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    if (fault_.empty()) {
      error_pos_ = position;
      if (done_) {
        fault_ = "trailing characters";
      } else {
        fault_ = library_text(ex.what());
        if (fault_.find("unexpected end of input") != std::string::npos)
          fault_ = "EOF while parsing a value";
      }
    }
    return false;
  }

  const std::string& fault() const { return fault_; }
  std::size_t error_pos() const { return error_pos_; }
  bool has_error_pos() const { return error_pos_ != std::string::npos; }

 private:
  struct Frame {
    Value* value;
    std::set<std::string> keys;
    std::string name;  // the member being read, "[]" in an array
    bool streams;      // items go to on_item, not into the array
  };

  // Puts a finished scalar where it belongs.
  bool put(Value v) {
    Value* at = place(std::move(v));
    return at != &item_ || hand_on();
  }
  // Where the next value goes: the root, the current member, the array's
  // end, or the item being handed on.
  Value* place(Value v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = frames_.back();
    if (f.streams) {
      item_ = std::move(v);
      return &item_;
    }
    if (f.value->is_array()) {
      f.value->push_back(std::move(v));
      return &f.value->back();
    }
    Value& slot = (*f.value)[f.name];
    slot = std::move(v);
    return &slot;
  }
  bool hand_on() {
    if (auto fault = opts_.on_item(std::move(item_))) {
      fault_ = *fault;
      return false;
    }
    item_ = Value();
    return true;
  }
  bool close() {
    Value* v = frames_.back().value;
    frames_.pop_back();
    if (--depth_ == 0) done_ = true;
    return v != &item_ || hand_on();
  }
  std::string path() const {
    std::string p;
    for (size_t i = 0; i < frames_.size(); ++i) {
      if (i) p += '.';
      p += frames_[i].name;
    }
    return p;
  }
  // Path of the object whose key is being read.
  std::string object_path() const {
    std::string p;
    for (size_t i = 0; i + 1 < frames_.size(); ++i) {
      if (i) p += '.';
      p += frames_[i].name;
    }
    return p;
  }
  bool checked(Kind kind, uint64_t u = 0) {
    if (!opts_.check) return true;
    if (auto fault = opts_.check(Event{path(), kind, u})) {
      fault_ = *fault;
      return false;
    }
    return true;
  }
  bool scalar(Kind kind, uint64_t u = 0) {
    if (!checked(kind, u)) return false;
    if (depth_ == 0) done_ = true;
    return true;
  }
  bool open() {
    if (++depth_ > opts_.max_depth) {
      fault_ = "recursion limit exceeded";
      return false;
    }
    return true;
  }

  Value& root_;
  const ParseOptions& opts_;
  std::string_view text_;
  const char** furthest_;
  Value item_;
  size_t depth_ = 0;
  bool done_ = false;
  std::vector<Frame> frames_;
  std::string fault_;
  std::size_t error_pos_ = std::string::npos;
};

}  // namespace

Result<Value> parse_strict(std::string_view text, const ParseOptions& opts) {
  if (text.size() > opts.max_bytes) return err(std::string("document too large"));
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) {
    return err(std::string("expected value at line 1 column 1"));
  }
  Value root;
  const char* furthest = text.data();
  StrictSax sax(root, opts, text, &furthest);
  CountingIter first{text.data(), &furthest};
  CountingIter last{text.data() + text.size(), &furthest};
  bool ok = Value::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true);
  if (ok && sax.fault().empty()) {
    // nlohmann's reader takes a NUL byte for the end of the input: whatever
    // follows it has not been read, and is not white space.
    // No JSON text holds a raw NUL, so one found here follows the value.
    size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return root;
    auto pos = position_of(text, nul + 1);
    return err(fmt::format("trailing characters at line {} column {}", pos.line, pos.column));
  }
  std::string fault = sax.fault().empty() ? "syntax error" : sax.fault();
  size_t offset;
  if (sax.has_error_pos()) {
    // nlohmann counts the offending character itself.
    offset = sax.error_pos() == 0 ? 0 : sax.error_pos() - 1;
    if (offset > text.size()) offset = text.size();
    auto pos = position_of(text, offset + 1);
    if (offset >= text.size()) pos = position_of(text, text.size());
    return err(fmt::format("{} at line {} column {}", fault, pos.line, pos.column));
  }
  offset = size_t(furthest - text.data());
  auto pos = position_of(text, offset);
  return err(fmt::format("{} at line {} column {}", fault, pos.line, pos.column));
}

}  // namespace corvenal::json
