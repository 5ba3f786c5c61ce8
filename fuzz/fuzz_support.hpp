// Shared pieces of the fuzz targets: the input as text, and checks that
// stop the run with a message (libFuzzer then keeps the input).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "corvenal/ground/json.hpp"
#include "corvenal/ground/utf8.hpp"

namespace fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "fuzz check failed: %s\n  %.*s\n", what,
               int(detail.size() > 2000 ? 2000 : detail.size()), detail.data());
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// Text for the tray, notifications or the page: always well-formed UTF-8.
inline void check_utf8(std::string_view s, const char* what) {
  check(corvenal::is_valid_utf8(s), what, s);
}

// What our writer wrote must read back strictly.
inline corvenal::json::Value check_json(std::string_view s, const char* what) {
  auto parsed = corvenal::json::parse_strict(s);
  if (!parsed) fail(what, parsed.error() + " in " + std::string(s));
  return std::move(parsed).value();
}

// Splits the input into up to n parts at a separator line "\n---\n"; missing
// parts are empty. Lets one input carry several documents.
inline std::vector<std::string_view> split_parts(std::string_view s, size_t n) {
  std::vector<std::string_view> parts;
  constexpr std::string_view sep = "\n---\n";
  while (parts.size() + 1 < n) {
    auto at = s.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  parts.push_back(s);
  parts.resize(n);
  return parts;
}

inline std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\n') {
      lines.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return lines;
}

}  // namespace fuzz

namespace fuzz {

// A row the page receives: our writer's JSON for it reads back strictly.
template <class Row>
void check_row(const Row& row, const char* what) {
  corvenal::json::Writer w;
  write_json(w, row);
  check_json(w.str(), what);
}

}  // namespace fuzz
