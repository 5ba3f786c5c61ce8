#include "corvenal/services/beszel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace corvenal {
namespace {

using beszel::List;
using beszel::StatRecord;
using beszel::System;

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a
// blank becomes "+", every other byte %XX.
std::string form_encode(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

HttpRequest get_with_token(std::string url, const std::string& token, size_t cap) {
  HttpRequest req;
  req.max_body_bytes = cap;
  req.method = "GET";
  req.url = std::move(url);
  // The hub takes the bare token as the whole header value.
  req.headers.emplace_back("Authorization", token);
  return req;
}

// Refusals that no other password would change: PocketBase answers a right
// password with {"mfaId": …} when the user has MFA on, and every login with
// 403 and this message when password sign-in is switched off.
std::optional<const char*> refusal_beyond_password(const HttpResponse& resp) {
  if (resp.body_error) return std::nullopt;
  auto body = json::parse_strict(resp.body);
  if (!body || !body->is_object()) return std::nullopt;
  if (body->contains("mfaId")) return beszel::kSecondFactorText;
  auto message = body->find("message");
  if (resp.status == 403 && message != body->end() && message->is_string() &&
      message->get_ref<const std::string&>().find(
          "not configured to allow password authentication") != std::string::npos)
    return beszel::kPasswordSignInOffText;
  return std::nullopt;
}

}  // namespace

BeszelClient::BeszelClient(HttpClientPtr client, std::string url, std::shared_ptr<Clock> clock)
    : base_(trim_slashes(std::move(url))),
      client_(std::move(client)),
      clock_(clock ? std::move(clock) : system_clock()),
      cache_mu_(std::make_unique<std::mutex>()) {}

BeszelClient::BeszelClient(BeszelClient&& o) noexcept = default;

Result<std::string, HttpError> BeszelClient::token(const std::string& identity,
                                                   const std::string& password, bool force) {
  std::lock_guard lock(*cache_mu_);
  if (cache_ && !force) {
    auto now = clock_->now_mono();
    // A clock that reads earlier than the login cannot age the token.
    if (now < cache_->at || now - cache_->at < kTokenMaxAge) return cache_->token;
  }

  json::Writer body;
  body.begin_object()
      .key("identity")
      .string(identity)
      .key("password")
      .string(password)
      .end_object();
  HttpRequest req;
  req.method = "POST";
  req.url = base_ + "/api/collections/users/auth-with-password";
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body).str();
  req.max_body_bytes = beszel::kLoginBodyCap;
  req.follow_redirects = false;  // a 307/308 would send the password on

  auto resp = client_->send(req);
  if (!resp) return err(HttpError::request(std::move(resp).error()));
  uint16_t status = resp->status;
  if (status == 400 || status == 401 || status == 403) {
    cache_.reset();
    // The secrets may well be good: this must not read as a rejected login.
    if (auto text = refusal_beyond_password(resp.value()))
      return err(HttpError::request(TransportError::other(*text)));
    return err(HttpError::sign_in());
  }
  if (!resp->success()) return err(HttpError::status(status));
  auto auth = decode_json<beszel::Auth>(resp.value());
  if (!auth) return err(std::move(auth).error());
  cache_ = Cached{auth->token, clock_->now_mono()};
  return std::move(auth->token);
}

Result<std::vector<System>, HttpError> BeszelClient::systems(const std::string& identity,
                                                             const std::string& password) {
  const std::string url = base_ + "/api/collections/systems/records?perPage=200&sort=name";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto tok = token(identity, password, attempt == 1);
    if (!tok) return err(std::move(tok).error());
    auto resp = client_->send(get_with_token(url, tok.value(), beszel::kSystemsBodyCap));
    if (!resp) return err(HttpError::request(std::move(resp).error()));
    uint16_t status = resp->status;
    if (attempt == 0 && (status == 401 || status == 403)) continue;
    if (resp->success()) {
      auto list = decode_json<List<System>>(resp.value());
      if (!list) return err(std::move(list).error());
      // An empty first answer is asked for again after a fresh login.
      if (attempt == 0 && list->items.empty()) continue;
      return std::move(list->items);
    }
    if (status == 401) return err(HttpError::sign_in());
    return err(HttpError::status(status));
  }
  return std::vector<System>{};  // not reached: the second try always returns
}

Result<std::vector<StatRecord>, HttpError> BeszelClient::history(const std::string& identity,
                                                                 const std::string& password,
                                                                 int64_t minutes) {
  // An absurd window saturates instead of overflowing.
  constexpr int64_t kMaxMinutes = std::numeric_limits<int64_t>::max() / 60;
  int64_t back = std::clamp(minutes, -kMaxMinutes, kMaxMinutes) * 60;
  UtcTime since = add_seconds(clock_->now_utc(), -back);
  // Newest first, so that the newest records always arrive however many the
  // window holds; further pages while a page is full.
  const std::string query = fmt::format(
      "{}/api/collections/system_stats/records?filter={}"
      "&sort=-created&perPage={}&skipTotal=1&page=",
      base_, form_encode(beszel::stats_filter(since)), beszel::kStatsPageSize);

  auto tok = token(identity, password, false);
  if (!tok) return err(std::move(tok).error());
  std::vector<StatRecord> newest_first;
  // A record written while paging shifts the pages: its neighbour shows
  // up twice and is kept once.
  std::unordered_set<std::string> seen;
  for (size_t page = 1; page <= beszel::kStatsMaxPages; ++page) {
    auto resp = client_->send(
        get_with_token(query + std::to_string(page), tok.value(), beszel::kStatsBodyCap));
    if (!resp) return err(HttpError::request(std::move(resp).error()));
    if (!resp->success()) {
      if (resp->status == 401) return err(HttpError::sign_in());
      return err(HttpError::status(resp->status));
    }
    auto list = decode_json<List<StatRecord>>(resp.value(), beszel::stats_parse_options());
    if (!list) return err(std::move(list).error());
    const size_t got = list->items.size();
    for (auto& r : list->items) {
      if (seen.insert(r.system + '\n' + r.created).second) newest_first.push_back(std::move(r));
    }
    if (got < beszel::kStatsPageSize) break;
  }
  // The summary takes each system's records oldest first.
  std::reverse(newest_first.begin(), newest_first.end());
  return newest_first;
}

}  // namespace corvenal
