// Decoding the tool's output: lossy UTF-8 and white-space trimming.
#include "secrets/op_cli.hpp"

namespace corvenal {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// The range from U+2000 ends at U+200A, so the zero-width U+200B is not trimmed.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at s[i] (valid UTF-8 assumed) and its length.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte alone gives the length, which holds only at the start of a character; a
  // continuation byte such as 0x80 would read as length 2.
  len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // A character cut off by the end yields U+FFFD, which is not white space, so trimming stops
  // there without reading past the text.
  if (i + len > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  // Each further byte adds six bits: E2 80 83 goes from 0x2 to 0x80 to 0x2003, which counts as
  // white space.
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Sequence length and the allowed range of the second byte.
    size_t need = 0;
    // The narrower ranges set below shut out overlong forms (E0, F0), surrogates (ED) and values
    // above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (in(c, 0xC2, 0xDF)) {
      need = 2;
    } else if (c == 0xE0) {
      need = 3, lo = 0xA0;
    } else if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) {
      need = 3;
    } else if (c == 0xED) {
      need = 3, hi = 0x9F;
    } else if (c == 0xF0) {
      need = 4, lo = 0x90;
    } else if (in(c, 0xF1, 0xF3)) {
      need = 4;
    } else if (c == 0xF4) {
      need = 4, hi = 0x8F;
    }
    // The longest valid prefix; a broken sequence is replaced as one unit.
    size_t good = need == 0 ? 0 : 1;
    // For E2 82 41 this stops with two good bytes: they become one U+FFFD, and 41 is read next as
    // a character of its own.
    while (good > 0 && good < need && i + good < s.size()) {
      auto b = static_cast<unsigned char>(s[i + good]);
      bool ok = good == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
      if (!ok) break;
      ++good;
    }
    if (need > 0 && good == need) {
      out.append(s.substr(i, need));
      i += need;
    } else {
      out.append(kReplacement);
      // A byte that cannot start a sequence has no good prefix, yet must be stepped over or the
      // loop would never end.
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

std::string trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 0;
    if (!is_white_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  size_t end = s.size();
  // Does not run for a text of white space alone, where `begin` has reached the end and the result
  // is empty.
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = 0;
    // The length check also stops the trim when the character found does not end exactly at `end`.
    if (!is_white_space(decode_at(s, start, len)) || start + len != end) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace corvenal
