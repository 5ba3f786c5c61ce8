#include "corvenal/services/forgejo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "corvenal/ground/url.hpp"

namespace corvenal {
namespace {

bool org_ok(const std::string& org) {
  if (org.empty()) return false;
  return std::all_of(org.begin(), org.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// An https origin: no path beyond "/", no query. A fragment would swallow
// the listing path, so it is refused too.
bool base_ok(const std::string& base) {
  auto u = parse_url(base);
  return u && u->scheme == "https" && u->path == "/" && !u->query && !u->fragment;
}

unsigned default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return 443;  // https, wss and anything unknown
}

}  // namespace

std::optional<std::string> forgejo_pin(const std::string& url, const std::string& address) {
  if (address.empty() || !is_ip_address(address)) return std::nullopt;
  auto u = parse_url(url);
  if (!u || u->host.empty()) return std::nullopt;
  unsigned port = u->port ? *u->port : default_port(u->scheme);
  bool v6 = address.find(':') != std::string::npos;
  return fmt::format("{}:{}:{}", u->host, port, v6 ? "[" + address + "]" : address);
}

Result<HttpClientPtr> forgejo_http_client(const std::string& url, const std::string& address) {
  HttpOptions opts = http_defaults();
  if (auto pin = forgejo_pin(url, address)) opts.resolve.push_back(*pin);
  return HttpClient::create(std::move(opts));
}

ForgejoClient::ForgejoClient(HttpClientPtr client, std::string url) : client_(std::move(client)) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  base_ = std::move(url);
}

Result<std::vector<forgejo::Runner>, ForgejoError> ForgejoClient::runners(
    const std::string& org, const std::string& token) const {
  using forgejo::Runner;
  if (!org_ok(org)) return err(ForgejoError::bad_org());
  if (!base_ok(base_)) return err(ForgejoError::bad_url());

  std::vector<Runner> list;
  bool complete = false;
  // Set from the first answer that carries X-Total-Count.
  std::optional<uint64_t> total;
  for (int page = 1; page <= (total ? forgejo::kMaxCappedPages : forgejo::kMaxPages) && !complete;
       ++page) {
    HttpRequest req;
    req.url = fmt::format("{}/api/v1/orgs/{}/actions/runners?limit={}&page={}", base_, org,
                          forgejo::kPageSize, page);
    req.max_body_bytes = forgejo::kPageBodyCap;
    req.headers.emplace_back("Accept", "application/json");
    req.headers.emplace_back("Authorization", "token " + token);
    auto resp = client_->send(req);
    if (!resp) return err(ForgejoError::http(HttpError::request(std::move(resp).error())));
    switch (resp->status) {
      case 200:
        break;
      case 401:
        return err(ForgejoError::rejected());
      case 403:
        return err(ForgejoError::scope());
      case 429:
        return err(ForgejoError::rate_limited(forgejo::retry_after_secs(resp->headers)));
      // Forgejo before 14 has no organisation runner list (nor has an
      // organisation that does not exist): the route is not found.
      case 404:
        return err(ForgejoError::no_runner_list());
      default:
        return err(ForgejoError::http(HttpError::status(resp->status)));
    }
    auto raws = decode_json<std::vector<forgejo::Raw>>(resp.value());
    if (!raws) return err(ForgejoError::http(std::move(raws).error()));
    if (!total) total = forgejo::total_count(resp->headers);
    const size_t got = raws->size();
    for (auto& raw : raws.value()) list.push_back(Runner::from_raw(std::move(raw)));
    if (total) {
      // The server caps a page at its MAX_RESPONSE_ITEMS, which may be below
      // what was asked: only the total tells the end. An empty page ends it
      // too (runners removed while paging).
      if (*total > forgejo::kMaxRunners) return err(ForgejoError::too_many_runners());
      complete = got == 0 || list.size() >= *total;
    } else {
      complete = got < size_t(forgejo::kPageSize);
    }
  }
  if (!complete) return err(ForgejoError::too_many_runners());

  std::stable_sort(list.begin(), list.end(), [](const Runner& a, const Runner& b) {
    if (a.name != b.name) return a.name < b.name;  // byte order
    return a.id < b.id;
  });
  // A runner can show up on two pages when the list shifts while paging.
  std::unordered_set<uint64_t> seen;
  std::vector<Runner> out;
  out.reserve(list.size());
  for (auto& r : list)
    if (seen.insert(r.id).second) out.push_back(std::move(r));
  return out;
}

}  // namespace corvenal
