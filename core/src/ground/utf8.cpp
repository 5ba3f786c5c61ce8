/*
 * Checks UTF-8 one sequence at a time and makes text printable. Validation and escaping both step
 * through the text by utf8_sequence_length, where 0 means that no valid sequence starts at that
 * byte.
 */
#include "corvenal/ground/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace corvenal {

size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  char32_t min = 0;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF)
    n = 2, min = 0x80;
  else if (b0 >= 0xE0 && b0 <= 0xEF)
    n = 3, min = 0x800;
  else if (b0 >= 0xF0 && b0 <= 0xF4)
    n = 4, min = 0x10000;
  else
    return 0;
  if (i + n > s.size()) return 0;
  // The shift leaves the lead byte's payload bits. For E2 82 AC, n is 3, the mask is 0x0F, and the
  // bytes build up 0x2, 0x82 and then 0x20AC.
  char32_t cp = b0 & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min refuses overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string escape_for_display(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = utf8_sequence_length(s, i);
    if (n > 1 || (n == 1 && b >= 0x20 && b != 0x7F)) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    if (b == '\n')
      out += "\\n";
    else if (b == '\r')
      out += "\\r";
    else if (b == '\t')
      out += "\\t";
    else
      out += fmt::format("\\x{:02X}", unsigned(b));
    // Only one byte is passed over, so valid text right after a broken byte is still kept as it
    // is.
    ++i;
  }
  return out;
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace corvenal
