/*
 * Reads the feed's JSON into UpdateFeed and FeedPlatform, asking for version, platforms, url and
 * signature as required members.
 */
#include "update/update_feed.hpp"

namespace corvenal {

bool decode_value(const json::Value& v, FeedPlatform& out, std::string& err) {
  json::ObjectReader r(v, err);
  r.required("url", out.url).required("signature", out.signature);
  return r.ok();
}

bool decode_value(const json::Value& v, UpdateFeed& out, std::string& err) {
  json::ObjectReader r(v, err);
  r.required("version", out.version).required("platforms", out.platforms);
  return r.ok();
}

}  // namespace corvenal
