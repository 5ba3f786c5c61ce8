// UTF-8 checks shared by every place that cuts, writes or validates text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvenal {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none
// (a stray byte, an overlong form, a surrogate, or past U+10FFFF).
size_t utf8_sequence_length(std::string_view s, size_t i);

bool is_valid_utf8(std::string_view s);

// The text with every control character and every byte that is not part of
// well-formed UTF-8 written as an escape ("\n", "\t", "\r", "\xFF"), so
// that a message quoting outside input stays one printable line.
std::string escape_for_display(std::string_view s);

// Equal but for the case of ASCII letters; the process locale plays no part.
bool equals_ascii_case_insensitive(std::string_view a, std::string_view b);

}  // namespace corvenal
