#include "corvenal/agents/pairing.hpp"
#include "corvenal/ground/utf8.hpp"

namespace corvenal {
namespace {

// Decodes the code point at s[i] and advances i; a malformed byte counts as
// one character that is not white space.
char32_t next_code_point(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool ends_with_utc(std::string_view s) {
  return s.size() >= 3 && equals_ascii_case_insensitive(s.substr(s.size() - 3), "utc");
}

// RFC 3339 with its zone; also "t" or a space between date and time, "UTC"
// in any case for the offset, and white space after the zone.
std::optional<UtcTime> parse_expiry(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t first = 0;
  if (is_white_space(next_code_point(text, first))) return std::nullopt;  // only after the zone
  std::string s(trim_white_space(text));
  if (ends_with_utc(s)) s.replace(s.size() - 3, 3, "Z");
  if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
  return parse_rfc3339(s);
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t i = begin;
    if (!is_white_space(next_code_point(s, i))) break;
    begin = i;
  }
  s = s.substr(begin);
  // Find the end of the last character that is not white space.
  size_t end = 0, i = 0;
  while (i < s.size()) {
    char32_t cp = next_code_point(s, i);
    if (!is_white_space(cp)) end = i;
  }
  return s.substr(0, end);
}

std::optional<PairingLink> parse_pairing_line(std::string_view line) {
  static constexpr std::string_view kMarker = "\"msg\": \"";
  auto at = line.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kMarker.size());
  auto quote = rest.rfind('"');
  if (quote == std::string_view::npos) return std::nullopt;
  std::string_view message = rest.substr(0, quote);

  auto colon = message.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view node = message.substr(0, colon);
  std::string_view tail = message.substr(colon + 2);

  // The first word of the tail.
  size_t i = 0, word_begin = tail.size();
  while (i < tail.size()) {
    size_t before = i;
    if (!is_white_space(next_code_point(tail, i))) {
      word_begin = before;
      break;
    }
  }
  if (word_begin == tail.size()) return std::nullopt;
  size_t word_end = tail.size();
  i = word_begin;
  while (i < tail.size()) {
    size_t before = i;
    if (is_white_space(next_code_point(tail, i))) {
      word_end = before;
      break;
    }
  }
  std::string_view url = tail.substr(word_begin, word_end - word_begin);
  if (url.substr(0, 8) != "https://") return std::nullopt;

  PairingLink link{std::string(node), std::string(url), std::nullopt};
  auto exp = tail.find("expires ");
  if (exp != std::string_view::npos) {
    std::string_view text = tail.substr(exp + 8);
    while (!text.empty() && text.back() == ')') text.remove_suffix(1);
    link.expires = parse_expiry(text);
  }
  return link;
}

std::vector<PairingLink> parse_pairing_output(const std::vector<std::string>& lines) {
  std::vector<PairingLink> links;
  for (const auto& line : lines) {
    if (auto link = parse_pairing_line(line)) links.push_back(std::move(*link));
  }
  return links;
}

std::optional<PairingLink> link_for_node(std::vector<PairingLink> links, std::string_view node) {
  for (auto& link : links) {
    if (link.node == node) return std::move(link);
  }
  return std::nullopt;
}

std::string strip_ansi(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\x1b') {
      out += line[i];
      continue;
    }
    while (i < line.size() && !ascii_letter(line[i])) ++i;
    // i is at the letter that ends the sequence (skipped by the loop), or
    // past the end.
  }
  return out;
}

std::string output_tail(const std::vector<std::string>& lines) {
  size_t from = lines.size() > 4 ? lines.size() - 4 : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += " \u00B7 ";
    out += trim_white_space(strip_ansi(lines[i]));
  }
  return out;
}

}  // namespace corvenal
