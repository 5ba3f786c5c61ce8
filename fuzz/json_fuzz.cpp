// The strict JSON reader, and the writer on what it read: anything the
// reader accepts is written compactly and must read back to the same value.
// The input's first byte also picks a short raw string and a double for the
// writer's own escaping and number forms.
#include <cstring>

#include "fuzz_support.hpp"

using namespace corvenal;

namespace {

void write_and_reread(const json::Value& v) {
  json::Writer w;
  w.value(v);
  auto again = fuzz::check_json(w.str(), "written JSON reads back");
  fuzz::check(again == v, "written JSON keeps its value", w.str());
}

void raw_string(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  auto v = fuzz::check_json(out, "escaped string reads back");
  fuzz::check(v.is_string(), "escaped string stays a string", out);
  const auto& back = v.get_ref<const std::string&>();
  fuzz::check_utf8(back, "escaped string is UTF-8");
  if (is_valid_utf8(s)) fuzz::check(back == s, "valid UTF-8 survives escaping", out);
}

void number(const uint8_t* data, size_t size) {
  if (size < 8) return;
  double d;
  std::memcpy(&d, data, 8);
  std::string text = json::format_double(d);
  auto v = fuzz::check_json(text, "written number reads back");
  if (!std::isfinite(d)) {
    fuzz::check(v.is_null(), "a non-finite number is null", text);
    return;
  }
  fuzz::check(v.is_number_float() && v.get<double>() == d, "written number keeps its value", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = fuzz::text(data, size);
  json::ParseOptions opts;
  opts.max_depth = 64;
  opts.check = [](const json::Event& e) -> std::optional<std::string> {
    if (e.kind == json::Kind::Unsigned && e.unsigned_value == 7) return "seven";
    return std::nullopt;
  };
  opts.allow_duplicates = [](std::string_view path) { return path == "map"; };
  auto parsed = json::parse_strict(s, opts);
  if (parsed)
    write_and_reread(parsed.value());
  else
    fuzz::check(!parsed.error().empty(), "a refusal has a text");
  if (!parsed) fuzz::check_utf8(parsed.error(), "a refusal text is UTF-8");

  auto plain = json::parse_strict(s);
  if (plain) write_and_reread(plain.value());

  raw_string(s.substr(0, 64));
  number(data, size);
  return 0;
}
