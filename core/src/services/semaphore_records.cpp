/*
 * Decodes Semaphore's records, reads its version text and writes the body that starts a task. The
 * decoders are lenient where server versions differ, so one set of structs serves them all. The
 * version and a template's task_params let a caller judge whether a host limit will be honoured
 * before it sends the body built here.
 */
#include <cstdint>

#include "corvenal/services/semaphore.hpp"

namespace corvenal::semaphore {

bool decode_value(const json::Value& v, Task& out, std::string& err) {
  json::ObjectReader r(v, err);
  r.required("id", out.id)
      .required("template_id", out.template_id)
      .required("status", out.status)
      .optional("created", out.created)
      .optional("start", out.start)
      .optional("end", out.end)
      .defaulted("message", out.message)
      .defaulted("tpl_alias", out.tpl_alias)
      .optional("user_name", out.user_name);
  return r.ok();
}

bool decode_value(const json::Value& v, TemplateParams& out, std::string& err) {
  json::ObjectReader r(v, err);
  // A null is read like a missing member, leaving the default.
  r.defaulted_or_null("allow_override_limit", out.allow_override_limit);
  return r.ok();
}

bool decode_value(const json::Value& v, Template& out, std::string& err) {
  json::ObjectReader r(v, err);
  // task_params stays optional so that a template without the map can be told from one that has it
  // with the limit switched off.
  r.required("id", out.id).required("name", out.name).optional("task_params", out.task_params);
  return r.ok();
}

bool decode_value(const json::Value& v, OutputLine& out, std::string& err) {
  json::ObjectReader r(v, err);
  r.required("output", out.output);
  return r.ok();
}

bool decode_value(const json::Value& v, Project& out, std::string& err) {
  json::ObjectReader r(v, err);
  r.required("id", out.id).required("name", out.name);
  return r.ok();
}

bool decode_value(const json::Value& v, Schedule& out, std::string& err) {
  json::ObjectReader r(v, err);
  // Before 2.10.12 a schedule has neither name nor active: it has no name
  // and it runs.
  out.active = true;
  // Must come after the preset above: an active member in the record overwrites it, a missing one
  // leaves it true.
  r.defaulted("name", out.name)
      .required("cron_format", out.cron_format)
      .defaulted("active", out.active)
      .defaulted("tpl_name", out.tpl_name);
  return r.ok();
}

bool decode_value(const json::Value& v, Info& out, std::string& err) {
  json::ObjectReader r(v, err);
  r.required("version", out.version);
  return r.ok();
}

// "2.12.4-1c5e2b4-1724159422" is cut to "2.12.4" and gives 2, 12, 4. "undefined-75ffe9c" has no
// dots left and gives nullopt.
std::optional<Version> parse_version(std::string_view text) {
  // MAJOR.MINOR.PATCH, then the end or "-" and the build's commit and time.
  text = text.substr(0, text.find('-'));
  const size_t a = text.find('.');
  const size_t b = a == std::string_view::npos ? a : text.find('.', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  auto major = parse_decimal(text.substr(0, a));
  auto minor = parse_decimal(text.substr(a + 1, b - a - 1));
  auto patch = parse_decimal(text.substr(b + 1));
  if (!major || !minor || !patch || *major > UINT32_MAX || *minor > UINT32_MAX ||
      *patch > UINT32_MAX)
    return std::nullopt;
  // The casts lose nothing because of the check above; without it 4294967296 would turn into 0.
  return Version{uint32_t(*major), uint32_t(*minor), uint32_t(*patch)};
}

std::string start_task_body(uint64_t template_id, std::string_view node, std::string_view message) {
  // The host limit twice: 2.10-2.12 read only the top-level text and drop
  // params; 2.13+ read params.limit (and copy the text there only when it is
  // absent), so both agree.
  json::Writer w;
  // Strings go through the writer, which keeps the JSON valid whatever message holds. The pairing
  // test compares these bytes exactly, so the order of the keys matters there.
  w.begin_object()
      .key("limit")
      .string(node)
      .key("message")
      .string(message)
      .key("params")
      .begin_object()
      .key("limit")
      .begin_array()
      .string(node)
      .end_array()
      .end_object()
      .key("template_id")
      .unsigned_integer(template_id)
      .end_object();
  return std::move(w).str();
}

}  // namespace corvenal::semaphore
