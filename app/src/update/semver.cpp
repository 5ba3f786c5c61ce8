/*
 * Parses version text into SemVer and orders two of them by precedence. parse_semver peels the
 * text from the right, build metadata first and then the pre-release part, until three numbers are
 * left; malformed text gives no value, not a partly filled one. compare relies on that strictness,
 * since it converts numeric identifiers again without testing the result.
 */
#include "update/semver.hpp"

#include <algorithm>

namespace corvenal {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uint64_t> numeric(std::string_view s) {
  // A leading zero is refused except in "0" itself. The limit of 19 digits keeps v from
  // overflowing: 9999999999999999999 is below 2^64, while a number of 20 digits may not be.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + uint64_t(c - '0');
  return v;
}

bool identifier_ok(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t dot = s.find('.', i);
    out.push_back(s.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i));
    if (dot == std::string_view::npos) return out;
    i = dot + 1;
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  // The '+' is handled first because metadata may itself hold a '-': in "1.0.0+a-b" the dash
  // starts no pre-release.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    for (auto id : split_dots(text.substr(plus + 1)))
      if (!identifier_ok(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  SemVer v;
  auto ma = numeric(core[0]), mi = numeric(core[1]), pa = numeric(core[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma, v.minor = *mi, v.patch = *pa;
  // Tests dash, not pre, so "1.2.3-" is refused for its empty identifier and does not pass as a
  // release.
  if (dash != std::string_view::npos) {
    for (auto id : split_dots(pre)) {
      if (!identifier_ok(id) || (is_digits(id) && !numeric(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() || b.pre.empty())
    return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = is_digits(x), yn = is_digits(y);
    // By value, so rc.10 ranks above rc.9, which a text comparison would reverse.
    if (xn && yn) {
      if (int c = cmp(*numeric(x), *numeric(y))) return c;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank lower
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // When all shared identifiers are equal, the longer list ranks higher: 1.0.0-rc.1 is above
  // 1.0.0-rc.
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace corvenal
