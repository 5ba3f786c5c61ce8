// The update feed document and semantic version order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvenal/json.hpp"

namespace corvenal {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};
std::optional<SemVer> parse_semver(std::string_view text);
// <0, 0, >0 by semantic-version precedence.
int compare(const SemVer& a, const SemVer& b);

struct FeedPlatform {
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

// {"version": "0.4.5", "platforms": {"linux-x86_64": {"url": ..., "signature": ...}}};
// other members (notes, pub_date) are ignored.
struct UpdateFeed {
  std::string version;
  std::map<std::string, FeedPlatform> platforms;
};

bool decode_value(const json::Value& v, FeedPlatform& out, std::string& err);
bool decode_value(const json::Value& v, UpdateFeed& out, std::string& err);

}  // namespace corvenal
