/*
 * Trades a pairing link for an access token, stores and reads that token as JSON, and uses it to
 * fetch the shell. exchange_token splits the link into a base address and a bootstrap token, posts
 * the latter as a form and turns the reply into a WendraToken with an absolute expiry. fetch_shell
 * then sends that token to the same base. Failures come back as values: as text from the exchange,
 * as an HttpError from the fetch.
 */
#include <fmt/format.h>

#include "corvenal/agents/wendra.hpp"
#include "corvenal/ground/url.hpp"
#include "corvenal/ground/utf8.hpp"
#include "ground/record_reader.hpp"

namespace corvenal::wendra {
namespace {

constexpr int64_t kDefaultLifetimeSecs = 2'592'000;  // 30 days
// Shared by two cases, a body that broke in transit and one that does not decode, so the user sees
// the same text for both.
constexpr const char* kDecodeText = "error decoding response body";

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr stops at the end of s, so a text shorter than the prefix just compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

// Expiries stay within what RFC 3339 text can carry, so that a stored token
// always reads back.
UtcTime clamp_to_rfc3339(UtcTime t) {
  // Both bounds are parsed once, on the first call, and dereferenced unchecked, so the literals
  // must stay readable to parse_rfc3339.
  static const UtcTime lo = *parse_rfc3339("0000-01-01T00:00:00Z");
  static const UtcTime hi = *parse_rfc3339("9999-12-31T23:59:59.999999999Z");
  return t < lo ? lo : t > hi ? hi : t;
}

}  // namespace

bool decode_value(const json::Value& v, WendraToken& out, std::string& err) {
  detail::RecordReader r(v, "struct WendraToken", 3, 3, err);
  r.required("base", out.base).required("token", out.token).required("expires", out.expires);
  return r.ok();
}

bool decode_value(const json::Value& v, TokenResponse& out, std::string& err) {
  detail::RecordReader r(v, "struct TokenResponse", 2, 1, err);
  r.required("access_token", out.access_token).optional("expires_in", out.expires_in);
  return r.ok();
}

// The keys are the three that the WendraToken decoder requires: rename one here and stored tokens
// no longer read back.
std::string token_json(const WendraToken& t) {
  json::Writer w;
  w.begin_object()
      .key("base")
      .string(t.base)
      .key("token")
      .string(t.token)
      .key("expires")
      .time(t.expires)
      .end_object();
  return std::move(w).str();
}

// The reason for a failure is dropped: unreadable text, a missing field and input over the limits
// all give nullopt.
std::optional<WendraToken> parse_token_json(std::string_view text) {
  json::ParseOptions opts;
  opts.max_bytes = 64u << 10;
  opts.max_depth = 16;
  auto t = json::decode_text<WendraToken>(text, opts);
  if (!t) return std::nullopt;
  return std::move(t.value());
}

std::optional<LinkParts> parse_pairing_link(std::string_view link) {
  // The first '#' splits the link, so a later one belongs to the token.
  auto hash = link.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  std::string_view before = link.substr(0, hash);
  static constexpr std::string_view kPair = "/pair";
  if (before.size() < kPair.size() || before.substr(before.size() - kPair.size()) != kPair)
    return std::nullopt;
  // Trailing slashes go because the callers append paths that start with one. A link whose part
  // before the '#' ends in /a//pair gets a base ending in /a.
  std::string_view base = before.substr(0, before.size() - kPair.size());
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string_view token = link.substr(hash + 1);
  // The name is optional: #token=abc and #abc both give abc. The token is taken as written,
  // without percent-decoding.
  if (starts_with(token, "token=")) token.remove_prefix(6);
  if (token.empty()) return std::nullopt;
  // This comes after the slashes are stripped, so a link without a host, whose base has shrunk to
  // the bare scheme and colon, fails here as well. The comparison is case-sensitive.
  if (!starts_with(base, "https://")) return std::nullopt;
  // The base is stored as text: bytes that are not UTF-8 would be altered.
  if (!is_valid_utf8(base)) return std::nullopt;
  // The link names where the bootstrap token goes: no credentials of its own.
  if (auto parts = parse_url(base); parts && (!parts->user.empty() || !parts->password.empty()))
    return std::nullopt;
  // The check above passes over a base that parse_url cannot read. With an '@' in it, such a base
  // might still carry credentials, so it is refused.
  if (base.find('@') != std::string_view::npos && !parse_url(base)) return std::nullopt;
  return LinkParts{std::string(base), std::string(token)};
}

std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Each byte becomes at most three characters, so the text never has to grow again.
  out.reserve(s.size() * 3);
  // The bytes must be unsigned: 0xE9 gives the indexes 14 and 9, hence %E9, while a negative char
  // would index outside kHex.
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '*' || c == '-' || c == '.' || c == '_';
    if (keep) {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Result<WendraToken> exchange_token(HttpClient& client, std::string_view link, Clock& clock) {
  auto parts = parse_pairing_link(link);
  if (!parts) return err(std::string("unexpected pairing link format"));

  const std::pair<const char*, std::string> pairs[] = {
      {"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
      {"subject_token", parts->bootstrap},
      {"subject_token_type", "urn:wendra:params:oauth:token-type:environment-bootstrap"},
      {"requested_token_type", "urn:ietf:params:oauth:token-type:access_token"},
      {"scope", "orchestration:read"},
      {"client_label", "Corvenal"},
  };
  std::string body;
  for (const auto& [name, value] : pairs) {
    // The separator goes before every pair but the first, which finds the body still empty.
    if (!body.empty()) body += '&';
    body += form_encode(name);
    body += '=';
    body += form_encode(value);
  }

  HttpRequest req;
  req.method = "POST";
  req.url = parts->base + "/oauth/token";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = std::move(body);
  req.follow_redirects = false;  // a 307/308 would resend the bootstrap token elsewhere
  // The reply is capped at 65,536 bytes, the same figure the parser gets below.
  req.max_body_bytes = 64u << 10;
  auto resp = client.send(req);
  if (!resp) return err(HttpError::request(resp.error()).display());
  if (!resp->success())
    return err(fmt::format("Wendra refused the pairing link (HTTP {})", resp->status));
  // The status said success but the body did not arrive whole, so it is not parsed.
  if (resp->body_error) return err(std::string(kDecodeText));
  json::ParseOptions opts;
  opts.max_bytes = 64u << 10;
  opts.max_depth = 16;
  auto reply = json::decode_text<TokenResponse>(resp->body, opts);
  if (!reply) return err(std::string(kDecodeText));

  // The clock is read after the reply is in, and the lifetime counts from that moment. Without
  // expires_in the default of 2,592,000 seconds applies.
  UtcTime now = clock.now_utc();
  int64_t lifetime = reply->expires_in.value_or(kDefaultLifetimeSecs);
  return WendraToken{std::move(parts->base), std::move(reply->access_token),
                     clamp_to_rfc3339(add_seconds(now, lifetime))};
}

Result<Shell, HttpError> fetch_shell(HttpClient& client, const WendraToken& token) {
  HttpRequest req;
  req.url = token.base + "/api/orchestration/shell";
  req.headers = {{"x-wendra-orchestration-protocol", "2"},
                 {"Authorization", "Bearer " + token.token}};
  req.max_body_bytes = remote_parse_options().max_bytes;
  auto resp = client.send(req);
  if (!resp) return err(HttpError::request(resp.error()));
  // These two must be tested before the general status check, which would report them as a plain
  // HTTP status instead of a rejected sign-in.
  if (resp->status == 401 || resp->status == 403) return err(HttpError::sign_in());
  if (!resp->success()) return err(HttpError::status(resp->status));
  // A success status can come with a broken body. Reporting the transport error keeps a cut-off
  // text from being taken for bad JSON.
  if (resp->body_error) return err(HttpError::request(*resp->body_error));
  return decode_shell(resp->body);
}

}  // namespace corvenal::wendra
