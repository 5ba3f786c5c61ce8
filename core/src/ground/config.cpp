/*
 * Loads the program's settings from a JSON file, or writes a file of defaults when there is none.
 * Reading goes through three stages: the bytes are checked as UTF-8, the parser runs check_config
 * on its events so that type faults carry a position, and decode_config lays the values over
 * defaults(). A setting's key is therefore spelled out in the type check, in the decoder and in
 * to_pretty_json, and the three have to agree. runners_page_url derives a web address from the
 * loaded settings.
 */
#include "corvenal/ground/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "corvenal/ground/files.hpp"
#include "corvenal/ground/json.hpp"
#include "corvenal/ground/url.hpp"
#include "corvenal/ground/utf8.hpp"

namespace corvenal {
namespace {

namespace fs = std::filesystem;

// A text key missing from this set is treated as unknown by check_config, so its type would not be
// checked during parsing.
const std::set<std::string_view> kTextKeys = {
    "beszel_url",          "semaphore_url",       "op_account",  "beszel_identity_ref",
    "beszel_password_ref", "semaphore_token_ref", "forgejo_url", "forgejo_address",
    "forgejo_org",         "forgejo_token_ref"};
const std::set<std::string_view> kThresholdKeys = {"cpu_warn", "memory_warn", "disk_warn",
                                                   "disk_critical", "temp_warn"};

const char* kind_name(json::Kind k) {
  switch (k) {
    case json::Kind::Null:
      return "null";
    case json::Kind::Boolean:
      return "a boolean";
    case json::Kind::Negative:
      return "a negative integer";
    case json::Kind::Unsigned:
      return "an integer";
    case json::Kind::Float:
      return "a floating point number";
    case json::Kind::String:
      return "a string";
    case json::Kind::Object:
      return "a map";
    case json::Kind::Array:
      return "a sequence";
  }
  // Reached only by a value outside the cases above; the switch has no default.
  return "a value";
}

// A string given for semaphore_project reads "invalid type: a string, expected u32".
std::optional<std::string> wrong(const json::Event& e, const char* expected) {
  return fmt::format("invalid type: {}, expected {}", kind_name(e.kind), expected);
}

// Type rules of the file, checked while parsing so that a fault names its
// line and column.
std::optional<std::string> check_config(const json::Event& e) {
  using json::Kind;
  std::string_view p = e.path;
  // The empty path is the document itself, which must be an object.
  if (p.empty()) return e.kind == Kind::Object ? std::nullopt : wrong(e, "struct Config");
  if (p.find('.') == std::string_view::npos) {
    if (kTextKeys.count(p)) return e.kind == Kind::String ? std::nullopt : wrong(e, "a string");
    if (p == "semaphore_project") {
      if (e.kind != Kind::Unsigned) return wrong(e, "u32");
      // The parser's unsigned value is wider than the field: 4294967295 passes, 4294967296 is
      // refused here with its number in the message.
      if (e.unsigned_value > 0xFFFFFFFFull)
        return fmt::format("invalid value: integer `{}`, expected u32", e.unsigned_value);
      return std::nullopt;
    }
    if (p == "poll_seconds") return e.kind == Kind::Unsigned ? std::nullopt : wrong(e, "u64");
    if (p == "thresholds")
      return e.kind == Kind::Object ? std::nullopt : wrong(e, "struct Thresholds");
    return std::nullopt;  // unknown key: skipped
  }
  if (p.rfind("thresholds.", 0) == 0) {
    // The prefix is 11 characters long, so "thresholds.cpu_warn" leaves "cpu_warn". A further dot
    // means a deeper level, which is not checked.
    auto rest = p.substr(11);
    if (rest.find('.') == std::string_view::npos && kThresholdKeys.count(rest)) {
      // A whole number is as good as a fraction for these fields: 80, -5 and 80.5 all pass.
      bool number = e.kind == Kind::Unsigned || e.kind == Kind::Negative || e.kind == Kind::Float;
      return number ? std::nullopt : wrong(e, "f64");
    }
  }
  return std::nullopt;
}

bool decode_thresholds(const json::Value& v, Thresholds& t, std::string& e) {
  json::ObjectReader r(v, e);
  r.defaulted("cpu_warn", t.cpu_warn)
      .defaulted("memory_warn", t.memory_warn)
      .defaulted("disk_warn", t.disk_warn)
      .defaulted("disk_critical", t.disk_critical)
      .defaulted("temp_warn", t.temp_warn);
  return r.ok();
}

bool decode_config(const json::Value& v, Config& c, std::string& e) {
  json::ObjectReader r(v, e);
  r.defaulted("beszel_url", c.beszel_url)
      .defaulted("semaphore_url", c.semaphore_url)
      .defaulted("semaphore_project", c.semaphore_project)
      .defaulted("poll_seconds", c.poll_seconds)
      .defaulted("op_account", c.op_account)
      .defaulted("beszel_identity_ref", c.beszel_identity_ref)
      .defaulted("beszel_password_ref", c.beszel_password_ref)
      .defaulted("semaphore_token_ref", c.semaphore_token_ref)
      .defaulted("forgejo_url", c.forgejo_url)
      .defaulted("forgejo_address", c.forgejo_address)
      .defaulted("forgejo_org", c.forgejo_org)
      .defaulted("forgejo_token_ref", c.forgejo_token_ref);
  if (!r.ok()) return false;
  // The nested object has its own decoder and is optional. Without it, c.thresholds stays as the
  // caller passed it in.
  auto it = v.find("thresholds");
  if (it != v.end() && !decode_thresholds(*it, c.thresholds, e)) return false;
  return true;
}

// The code is passed in, not read from errno here, so a caller can save it before a call that
// might change it.
std::string os_error(int code) { return std::strerror(code); }

}  // namespace

// The thresholds are not assigned here: they keep the values a new Config starts with.
Config Config::defaults() {
  using namespace config_defaults;
  Config c;
  c.beszel_url = fmt::format("https://{}:8443", kLabHost);
  c.semaphore_url = fmt::format("https://{}:9443", kLabHost);
  c.semaphore_project = 1;
  c.poll_seconds = 20;
  c.op_account = kOpAccount;
  // Identity and password are two fields of one item, so both references grow from the same base.
  c.beszel_identity_ref = std::string(kBeszelItemRef) + "/username";
  c.beszel_password_ref = std::string(kBeszelItemRef) + "/password";
  c.semaphore_token_ref = kSemaphoreTokenRef;
  c.forgejo_url = kForgejoUrl;
  c.forgejo_address = kForgejoAddress;
  c.forgejo_org = kForgejoOrg;
  c.forgejo_token_ref = kForgejoTokenRef;
  return c;
}

// Written by hand, which fixes the order of the keys and the two-space indent. A new setting needs
// a line here to show up in a freshly created file.
std::string Config::to_pretty_json() const {
  // The templates below put no quotes around their text values, so the quotes and escapes have to
  // come from append_string.
  auto str = [](const std::string& s) {
    std::string out;
    json::append_string(out, s);
    return out;
  };
  auto num = [](double d) { return json::format_double(d); };
  std::string o = "{\n";
  o += fmt::format("  \"beszel_url\": {},\n", str(beszel_url));
  o += fmt::format("  \"semaphore_url\": {},\n", str(semaphore_url));
  o += fmt::format("  \"semaphore_project\": {},\n", semaphore_project);
  o += fmt::format("  \"poll_seconds\": {},\n", poll_seconds);
  o += fmt::format("  \"op_account\": {},\n", str(op_account));
  o += fmt::format("  \"beszel_identity_ref\": {},\n", str(beszel_identity_ref));
  o += fmt::format("  \"beszel_password_ref\": {},\n", str(beszel_password_ref));
  o += fmt::format("  \"semaphore_token_ref\": {},\n", str(semaphore_token_ref));
  o += fmt::format("  \"forgejo_url\": {},\n", str(forgejo_url));
  o += fmt::format("  \"forgejo_address\": {},\n", str(forgejo_address));
  o += fmt::format("  \"forgejo_org\": {},\n", str(forgejo_org));
  o += fmt::format("  \"forgejo_token_ref\": {},\n", str(forgejo_token_ref));
  o += "  \"thresholds\": {\n";
  o += fmt::format("    \"cpu_warn\": {},\n", num(thresholds.cpu_warn));
  o += fmt::format("    \"memory_warn\": {},\n", num(thresholds.memory_warn));
  o += fmt::format("    \"disk_warn\": {},\n", num(thresholds.disk_warn));
  o += fmt::format("    \"disk_critical\": {},\n", num(thresholds.disk_critical));
  // The last entry has no comma. One added after it must move the comma, or load would meet
  // invalid JSON in its own file.
  o += fmt::format("    \"temp_warn\": {}\n", num(thresholds.temp_warn));
  o += "  }\n}";
  return o;
}

// Returns a complete Config or a message, which in most cases starts with the path. Only a missing
// file leads to writing; one that exists but cannot be read or parsed is left alone.
Result<Config> Config::load(const fs::path& path) {
  const std::string shown = path.string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    Config c = defaults();
    std::error_code ec;
    if (path.has_parent_path()) {
      fs::create_directories(path.parent_path(), ec);
      // The parent directories must exist first, because write_file creates its temporary file
      // beside the target.
      if (ec) return err(ec.message());
    }
    // Written whole beside it, then moved into place: a write cut short
    // leaves no file, and one that appeared meanwhile is kept.
    auto written = write_file(path, c.to_pretty_json(), Existing::Keep, 0600);
    // If the file appeared since the open, the move fails with EEXIST and this call returns that
    // error; the next call reads the file.
    if (!written) return err(fmt::format("{}: {}", shown, written.error()));
    return c;
  }
  if (fd < 0) return err(fmt::format("{}: {}", shown, os_error(errno)));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return err(fmt::format("{}: {}", shown, os_error(e)));
    }
    // Zero is the end of the file. A short read is not, so the loop goes on until then.
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text))
    return err(fmt::format("{}: stream did not contain valid UTF-8", shown));

  json::ParseOptions opts;
  // With the check attached to the parser, a wrong type is reported where it stands in the text.
  opts.check = check_config;
  opts.duplicates_fail_on_read = true;
  auto parsed = json::parse_strict(text, opts);
  if (!parsed) return err(fmt::format("{}: {}", shown, parsed.error()));
  // Decoding starts from the defaults, so a file may name just the settings it changes.
  Config c = defaults();
  std::string e;
  // Faults found at this stage are reported with the path but without a position.
  if (!decode_config(parsed.value(), c, e)) return err(fmt::format("{}: {}", shown, e));
  return c;
}

std::string runners_page_url(const Config& c) {
  auto u = parse_url(c.forgejo_url);
  // An address that does not parse or is not https gives way to the built-in one. That second
  // result is dereferenced unchecked below, so kForgejoUrl must stay a valid address.
  if (!u || u->scheme != "https") u = parse_url(config_defaults::kForgejoUrl);
  u->query.reset();
  // The path is replaced, not extended. The organization is encoded as a single segment, so a
  // slash in its name cannot add a level.
  u->path = "/org/" + percent_encode_path_segment(c.forgejo_org) + "/settings/actions/runners";
  return format_url(*u);
}

}  // namespace corvenal
