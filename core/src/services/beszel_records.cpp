/*
 * Decodes Beszel's JSON records into structs and builds the parse options and the filter text for
 * reading one-minute stats. Each decode_value names its fields on an ObjectReader that shares the
 * caller's err, so the whole chain is judged once, by the final ok(). Required fields make a
 * record fail when missing; the others may be left out.
 */
#include <fmt/format.h>

#include <algorithm>

#include "corvenal/services/beszel.hpp"

namespace corvenal::beszel {

bool decode_value(const json::Value& v, Info& out, std::string& err) {
  json::ObjectReader r(v, err);
  r.defaulted("cpu", out.cpu)
      .defaulted("mp", out.mp)
      .defaulted("dp", out.dp)
      .optional("dt", out.dt)
      .defaulted("u", out.u)
      .defaulted("la", out.la)
      .defaulted("sv", out.sv)
      .defaulted("v", out.v);
  return r.ok();
}

bool decode_value(const json::Value& v, System& out, std::string& err) {
  json::ObjectReader r(v, err);
  r.required("id", out.id)
      .required("name", out.name)
      .defaulted("host", out.host)
      .required("status", out.status)
      .optional("info", out.info);
  return r.ok();
}

bool decode_value(const json::Value& v, Stats& out, std::string& err) {
  json::ObjectReader r(v, err);
  r.defaulted("cpu", out.cpu)
      .defaulted("mp", out.mp)
      .defaulted("b", out.b)
      .defaulted("dio", out.dio)
      .defaulted("t", out.t)
      .defaulted("la", out.la);
  return r.ok();
}

bool decode_value(const json::Value& v, StatRecord& out, std::string& err) {
  json::ObjectReader r(v, err);
  r.required("system", out.system).required("created", out.created).required("stats", out.stats);
  return r.ok();
}

bool decode_value(const json::Value& v, Auth& out, std::string& err) {
  json::ObjectReader r(v, err);
  r.required("token", out.token);
  return r.ok();
}

json::ParseOptions stats_parse_options() {
  // The match is on the whole path, so a repeated name is accepted in the sensor map alone and
  // nowhere else in the answer.
  json::ParseOptions o;
  // The sensor map of each record; its names are data, not record keys.
  o.allow_duplicates = [](std::string_view path) { return path == "items.[].stats.t"; };
  return o;
}

// The bound is inclusive and written in whole seconds: secs 0 gives created>='1970-01-01
// 00:00:00'. {:04} is only a minimum width, so without the clamp year 10000 would print five
// digits.
std::string stats_filter(UtcTime since) {
  // The text holds a four-digit year: 0001-01-01 00:00:00 to 9999-12-31 23:59:59.
  since.secs = std::clamp<int64_t>(since.secs, -62'135'596'800, 253'402'300'799);
  CivilTime c = to_civil(since);
  return fmt::format("type='1m' && created>='{:04}-{:02}-{:02} {:02}:{:02}:{:02}'", c.year, c.month,
                     c.day, c.hour, c.minute, c.second);
}

}  // namespace corvenal::beszel
