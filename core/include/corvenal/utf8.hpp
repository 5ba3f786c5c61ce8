// UTF-8 checks shared by every place that cuts, writes or validates text.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvenal {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none
// (a stray byte, an overlong form, a surrogate, or past U+10FFFF).
size_t utf8_sequence_length(std::string_view s, size_t i);

bool is_valid_utf8(std::string_view s);

}  // namespace corvenal
