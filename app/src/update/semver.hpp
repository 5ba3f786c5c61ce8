// Semantic versions: the program's own and the update feed's, one type and
// one parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvenal {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
  bool operator==(const SemVer&) const = default;
};

std::optional<SemVer> parse_semver(std::string_view text);
// <0, 0, >0 by semantic-version precedence.
int compare(const SemVer& a, const SemVer& b);

}  // namespace corvenal
