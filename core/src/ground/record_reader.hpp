// Reads one record given either as a JSON object (members by name, in any
// order) or in positional form (an array of member values in declaration
// order, which may stop early only where the rest is optional or defaulted).
// Callers declare the members in order; each call consumes one position.
#pragma once

#include <optional>
#include <string>

#include "corvenal/ground/json.hpp"

namespace corvenal::detail {

class RecordReader {
 public:
  // record: "struct Thread"; fields: members declared; min_fields: the
  // shortest allowed positional form (members up to the last required one).
  RecordReader(const json::Value& v, const char* record, size_t fields, size_t min_fields,
               std::string& err)
      : v_(v), record_(record), err_(err) {
    if (v.is_array()) {
      array_ = true;
      if (v.size() < min_fields || v.size() > fields) {
        fail("invalid length " + std::to_string(v.size()) + ", expected " + record + " with " +
             std::to_string(v.size() < min_fields ? min_fields : fields) + " elements");
      }
    } else if (!v.is_object()) {
      fail(std::string("invalid type: expected ") + record);
    } else if (auto it = v.find(json::kDuplicateMark); it != v.end()) {
      fail(it->get<std::string>());
    }
  }

  bool ok() const { return ok_; }

  // Present and of its kind; null refused.
  template <class T>
  RecordReader& required(const char* key, T& out) {
    const json::Value* item = next(key);
    if (!ok_) return *this;
    if (!item) return fail(std::string("missing field `") + key + "`");
    return read(key, *item, out);
  }

  // Absent or null: none.
  template <class T>
  RecordReader& optional(const char* key, std::optional<T>& out) {
    const json::Value* item = next(key);
    out.reset();
    if (!ok_ || !item || item->is_null()) return *this;
    T t{};
    read(key, *item, t);
    if (ok_) out = std::move(t);
    return *this;
  }

  // Absent: out keeps its default; null refused.
  template <class T>
  RecordReader& defaulted(const char* key, T& out) {
    const json::Value* item = next(key);
    if (!ok_ || !item) return *this;
    return read(key, *item, out);
  }

 private:
  const json::Value* next(const char* key) {
    if (!ok_) return nullptr;
    if (array_) {
      size_t i = index_++;
      return i < v_.size() ? &v_[i] : nullptr;
    }
    auto it = v_.find(key);
    return it == v_.end() ? nullptr : &*it;
  }

  template <class T>
  RecordReader& read(const char* key, const json::Value& item, T& out) {
    using json::decode_value;
    std::string inner;
    if (!decode_value(item, out, inner)) return fail(std::string("`") + key + "`: " + inner);
    return *this;
  }

  RecordReader& fail(std::string msg) {
    if (ok_) err_ = std::string(record_) + ": " + msg;
    ok_ = false;
    return *this;
  }

  const json::Value& v_;
  const char* record_;
  std::string& err_;
  bool array_ = false;
  size_t index_ = 0;
  bool ok_ = true;
};

}  // namespace corvenal::detail
