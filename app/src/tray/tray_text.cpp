// Character-level helpers of the tray texts: cutting by Unicode scalar
// values and upper-casing that does not follow the process locale.
#include <locale.h>
#include <wctype.h>

#include <array>
#include <string>
#include <string_view>

#include "corvenal/ground/utf8.hpp"
#include "tray/tray_model.hpp"

namespace corvenal {
namespace {

// Needs n from utf8_sequence_length, not zero, so that the n bytes at i are a valid sequence.
char32_t decode(std::string_view s, size_t i, size_t n) {
  if (n == 1) return static_cast<unsigned char>(s[i]);
  // The mask strips the length bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For C3 9F the lead leaves 3, and (3 << 6) | 0x1F is 0xDF.
  char32_t cp = static_cast<unsigned char>(s[i]) & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Appends the shortest UTF-8 form, chosen by range. U+2026 takes the three-byte branch and becomes
// E2 80 A6.
void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Upper-case forms longer than one character (Unicode's unconditional
// special casing).
struct Special {
  char32_t from;
  // Two-character forms leave the last slot zero, and to_upper_unicode skips zeros when it writes.
  std::array<char32_t, 3> to;
};
// Scanned from the start for each valid character, so the order carries no meaning. No entry falls
// in U+1F80..U+1FAF, the range upper_iota_subscript handles.
constexpr Special kSpecial[] = {
    {0x00DF, {0x53, 0x53}},          {0x0149, {0x2BC, 0x4E}},
    {0x01F0, {0x4A, 0x30C}},         {0x0390, {0x399, 0x308, 0x301}},
    {0x03B0, {0x3A5, 0x308, 0x301}}, {0x0587, {0x535, 0x552}},
    {0x1E96, {0x48, 0x331}},         {0x1E97, {0x54, 0x308}},
    {0x1E98, {0x57, 0x30A}},         {0x1E99, {0x59, 0x30A}},
    {0x1E9A, {0x41, 0x2BE}},         {0x1F50, {0x3A5, 0x313}},
    {0x1F52, {0x3A5, 0x313, 0x300}}, {0x1F54, {0x3A5, 0x313, 0x301}},
    {0x1F56, {0x3A5, 0x313, 0x342}}, {0x1FB2, {0x1FBA, 0x399}},
    {0x1FB3, {0x391, 0x399}},        {0x1FB4, {0x386, 0x399}},
    {0x1FB6, {0x391, 0x342}},        {0x1FB7, {0x391, 0x342, 0x399}},
    {0x1FBC, {0x391, 0x399}},        {0x1FC2, {0x1FCA, 0x399}},
    {0x1FC3, {0x397, 0x399}},        {0x1FC4, {0x389, 0x399}},
    {0x1FC6, {0x397, 0x342}},        {0x1FC7, {0x397, 0x342, 0x399}},
    {0x1FCC, {0x397, 0x399}},        {0x1FD2, {0x399, 0x308, 0x300}},
    {0x1FD3, {0x399, 0x308, 0x301}}, {0x1FD6, {0x399, 0x342}},
    {0x1FD7, {0x399, 0x308, 0x342}}, {0x1FE2, {0x3A5, 0x308, 0x300}},
    {0x1FE3, {0x3A5, 0x308, 0x301}}, {0x1FE4, {0x3A1, 0x313}},
    {0x1FE6, {0x3A5, 0x342}},        {0x1FE7, {0x3A5, 0x308, 0x342}},
    {0x1FF2, {0x1FFA, 0x399}},       {0x1FF3, {0x3A9, 0x399}},
    {0x1FF4, {0x38F, 0x399}},        {0x1FF6, {0x3A9, 0x342}},
    {0x1FF7, {0x3A9, 0x342, 0x399}}, {0x1FFC, {0x3A9, 0x399}},
    {0xFB00, {0x46, 0x46}},          {0xFB01, {0x46, 0x49}},
    {0xFB02, {0x46, 0x4C}},          {0xFB03, {0x46, 0x46, 0x49}},
    {0xFB04, {0x46, 0x46, 0x4C}},    {0xFB05, {0x53, 0x54}},
    {0xFB06, {0x53, 0x54}},          {0xFB13, {0x544, 0x546}},
    {0xFB14, {0x544, 0x535}},        {0xFB15, {0x544, 0x53B}},
    {0xFB16, {0x54E, 0x546}},        {0xFB17, {0x544, 0x53D}},
};

// Greek letters with a iota subscript: U+1F80..U+1FAF upper-case to the
// capital without it followed by a capital iota.
bool upper_iota_subscript(char32_t cp, std::string& out) {
  if (cp < 0x1F80 || cp > 0x1FAF) return false;
  // Each block of 16 holds eight small letters, then their eight capitals, and the low three bits
  // pick the letter in either half. U+1F93 and U+1F9B both give 0x1F28 + 3 = U+1F2B, followed by
  // the iota.
  const char32_t base = (cp < 0x1F90) ? 0x1F08 : (cp < 0x1FA0) ? 0x1F28 : 0x1F68;
  encode(out, base + (cp & 0x7));
  encode(out, 0x399);
  return true;
}

// The case table of the built-in C.UTF-8 locale, whatever the process's
// own locale is.
locale_t unicode_ctype() {
  // Created once on first use and kept for the life of the process; newlocale leaves the active
  // locale alone. If C.UTF-8 is not installed the "C" table stands in, and if that fails too the
  // result is null, which simple_upper checks.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

char32_t simple_upper(char32_t cp) {
  // ASCII is converted by arithmetic, so it works without any locale.
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 0x20 : cp;
  const locale_t loc = unicode_ctype();
  if (!loc) return cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
}

}  // namespace

std::string truncate_chars(std::string_view text, size_t max) {
  size_t count = 0;
  size_t cut = std::string_view::npos;  // byte offset after max - 1 characters
  for (size_t i = 0; i < text.size();) {
    // Recorded in passing, before it is known whether the text is too long. The max > 0 test keeps
    // max - 1 from wrapping round.
    if (max > 0 && count == max - 1) cut = i;
    const size_t n = utf8_sequence_length(text, i);
    // An invalid byte reports length 0 and must still advance by one, or the loop would never end.
    i += n ? n : 1;
    ++count;
  }
  // Exactly max characters still fit. With max 3, "abc" is returned whole, while "abcd" is cut at
  // byte 2 and becomes "ab…".
  if (count <= max) return std::string(text);
  if (max == 0) return std::string();
  std::string out(text.substr(0, cut));
  out += "\u2026";
  return out;
}

std::string to_upper_unicode(std::string_view text) {
  std::string out;
  // Only a starting size: the two bytes of U+0390 grow to six.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8_sequence_length(text, i);
    if (n == 0) {  // not UTF-8: kept as it is
      out += text[i++];
      continue;
    }
    const char32_t cp = decode(text, i, n);
    i += n;
    bool done = false;
    for (const auto& s : kSpecial) {
      if (s.from == cp) {
        for (char32_t c : s.to) {
          if (c) encode(out, c);
        }
        done = true;
        break;
      }
    }
    // The order matters: the long forms win over the locale's one-to-one mapping, and
    // upper_iota_subscript has already written its output when it returns true.
    if (!done && !upper_iota_subscript(cp, out)) encode(out, simple_upper(cp));
  }
  return out;
}

}  // namespace corvenal
