// One node's agent-thread counts for one poll cycle. Kept apart from the
// snapshot so that the thread-count history can use it without the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvenal {

struct WendraSummary {
  std::string node;
  // The failure text of the node's agent-server read; the counts are all 0
  // when it is set.
  std::optional<std::string> error;
  uint64_t total = 0;
  uint64_t working = 0;
  uint64_t background = 0;
  uint64_t input = 0;
  uint64_t today = 0;
  bool operator==(const WendraSummary&) const = default;
};

}  // namespace corvenal
