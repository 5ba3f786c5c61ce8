// The update feed document.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvenal/ground/json.hpp"
#include "update/semver.hpp"

namespace corvenal {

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
