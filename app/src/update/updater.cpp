/*
 * Finds, downloads, verifies and hands over updates. build_updater refuses bad settings and
 * returns a SignedFeedUpdater, whose steps follow one another: check yields an AvailableUpdate,
 * download takes it and returns bytes that passed the signature check, and install gives those
 * bytes to the Installer. Feed and package requests both go through get, which applies the host
 * rule, the redirect limit and one deadline. No progress is kept between calls, so the caller
 * carries the update and the bytes from step to step.
 */
#include "update/updater.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "corvenal/ground/http.hpp"
#include "corvenal/ground/url.hpp"
#include "update/minisign.hpp"
#include "update/test_hooks.hpp"
#include "update/update_feed.hpp"

namespace corvenal {
namespace {

using namespace std::chrono;

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() > kScheme.size() &&
         std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

class SignedFeedUpdater final : public Updater {
 public:
  SignedFeedUpdater(UpdaterSettings s, UpdaterOptions o, minisign::PublicKey key, SemVer current,
                    std::shared_ptr<Installer> installer)
      : settings_(std::move(s)),
        options_(std::move(o)),
        key_(key),
        current_(std::move(current)),
        installer_(std::move(installer)) {}

  Result<std::optional<AvailableUpdate>> check() override {
    // One deadline covers all feeds together: with a check_timeout of 10 s, a first feed that
    // fails after 8 s leaves at most 2 s for the next.
    const auto deadline = steady_clock::now() + options_.check_timeout;
    std::string last_failure = "no update feed address";
    for (const auto& endpoint : settings_.endpoints) {
      auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
      if (left <= 0ms) return err(kCheckTimedOut);
      auto feed = fetch_feed(endpoint, std::min(left, options_.request_timeout));
      // The first feed that can be read decides, even if judge then finds no update or an error.
      // Later addresses are tried only after a failed fetch, and not after a time-out.
      if (feed) return judge(*feed);
      if (feed.error() == kCheckTimedOut) return err(kCheckTimedOut);
      last_failure = feed.error();
    }
    return err(last_failure);
  }

  Result<std::string> download(const AvailableUpdate& update, const ChunkFn& on_chunk,
                               const std::function<void()>& on_finished) override {
    if (!is_https(update.url)) return err("the package address must use https");
    // received is a running total while on_chunk is given the new piece: totals of 1000 and 2500
    // are passed on as 1000 and 1500.
    uint64_t seen = 0;
    auto resp =
        get(update.url, "application/octet-stream", options_.request_timeout,
            options_.max_package_bytes, [&](uint64_t received, std::optional<uint64_t> total) {
              uint64_t chunk = received - seen;
              seen = received;
              if (on_chunk) on_chunk(chunk, total);
            });
    if (!resp) return err(resp.error().text);
    if (!resp->success())
      return err(fmt::format("Download request failed with status: {}{}{}", resp->status,
                             resp->reason.empty() ? "" : " ", resp->reason));
    // A response can have a good status and still break off in its body, so this is tested before
    // on_finished, which reports a complete transfer and not yet a verified package.
    if (resp->body_error) return err(resp->body_error->text);
    if (on_finished) on_finished();
    std::optional<std::string_view> version;
    // Ties the signature to the offered version: an older package with a valid signature of its
    // own fails when the feed lists it under a newer number.
    if (settings_.require_signed_version) version = update.version;
    if (auto ok = minisign::verify_package(key_, update.signature, resp->body, version); !ok)
      return err(ok.error());
    return std::move(resp->body);
  }

  // Verifies nothing itself, so bytes must be what download returned.
  Status<> install(const std::string& bytes) override {
    if (!installer_) return err("no installer");
    return installer_->install(bytes);
  }

 private:
  Result<HttpClientPtr> make_client(milliseconds timeout, size_t max_body) const {
    HttpOptions o;
    o.timeout = timeout;
    o.user_agent = "corvenal-updater/" + settings_.current_version;
    o.ca_file = options_.ca_file;
    o.max_redirects = options_.max_redirects;
    o.max_body_bytes = max_body;
    o.https_only = true;
    // On this machine only: a proxy from the environment would be elsewhere.
    o.no_proxy = options_.loopback_only;
    return HttpClient::create(o);
  }

  // Refuses an address off this machine while the updater must stay on it.
  std::optional<std::string> refused(const std::string& url) const {
    if (!options_.loopback_only) return std::nullopt;
    // An address that cannot be parsed is refused too.
    if (auto parts = parse_url(url); parts && is_loopback_host(parts->host)) return std::nullopt;
    return fmt::format("updater: refused {}: while {} is set, only this machine is contacted",
                       address_for_display(url), kTestUpdateFeedVar);
  }

  // One GET; its redirects are followed here, not by libcurl, so that every
  // address is checked before anything is resolved or sent. The time-out
  // covers the whole chain.
  Result<HttpResponse, TransportError> get(
      std::string url, const char* accept, milliseconds timeout, size_t max_body,
      std::function<void(uint64_t, std::optional<uint64_t>)> on_progress = nullptr) const {
    const auto deadline = steady_clock::now() + timeout;
    // With max_redirects at 3, three redirects are followed and a fourth is an error, so at most
    // four requests go out.
    for (long redirects = 0;; ++redirects) {
      if (auto refusal = refused(url)) return err(TransportError::other(*refusal));
      // Each hop gets only the time that is left, and since the time-out is an option set when a
      // client is created, each hop needs a new client.
      auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
      if (left <= 0ms) return err(TransportError::timeout());
      auto client = make_client(left, max_body);
      if (!client) return err(TransportError::other(client.error()));
      HttpRequest req{"GET", url, {{"Accept", accept}}};
      req.follow_redirects = false;
      req.on_progress = on_progress;
      auto resp = client.value()->send(req);
      if (!resp || !resp->redirect_url) return resp;
      if (redirects >= options_.max_redirects)
        return err(
            TransportError::other(fmt::format("more than {} redirects", options_.max_redirects)));
      url = *resp->redirect_url;
    }
  }

  Result<UpdateFeed> fetch_feed(const std::string& endpoint, milliseconds timeout) const {
    auto resp = get(endpoint, "application/json", timeout, options_.max_feed_bytes);
    if (!resp) {
      // Time-outs get one fixed text, here and for the body below, because check recognises them
      // by comparing that text.
      if (resp.error().kind == TransportError::Kind::Timeout) return err(kCheckTimedOut);
      return err(resp.error().text);
    }
    if (!resp->success()) return err(fmt::format("update feed answered HTTP {}", resp->status));
    if (resp->body_error) {
      if (resp->body_error->kind == TransportError::Kind::Timeout) return err(kCheckTimedOut);
      return err(resp->body_error->text);
    }
    auto feed = json::decode_text<UpdateFeed>(resp->body);
    if (!feed) return err("update feed: " + feed.error());
    return std::move(feed.value());
  }

  Result<std::optional<AvailableUpdate>> judge(const UpdateFeed& feed) const {
    auto offered = parse_semver(feed.version);
    if (!offered) return err(fmt::format("update feed: `{}` is not a version", feed.version));
    // An equal or older version is a success without an update. Testing this before the platform
    // lookup spares an up-to-date program an error when the feed has no package for it.
    if (compare(*offered, current_) <= 0) return std::optional<AvailableUpdate>{};
    auto it = feed.platforms.find(settings_.platform);
    if (it == feed.platforms.end())
      return err(fmt::format("update feed: no package for {}", settings_.platform));
    // The version stays as the feed wrote it, since download compares this text with the signed
    // one.
    return std::optional<AvailableUpdate>{
        AvailableUpdate{feed.version, it->second.url, it->second.signature}};
  }

  UpdaterSettings settings_;
  UpdaterOptions options_;
  minisign::PublicKey key_;
  SemVer current_;
  std::shared_ptr<Installer> installer_;
};

}  // namespace

UpdaterSettings built_in_updater_settings() {
  UpdaterSettings s;
  s.endpoints = {CORVENAL_UPDATE_ENDPOINT};
  s.pubkey = CORVENAL_UPDATE_PUBKEY;
  s.require_signed_version = true;
  s.install_mode = "quiet";
  s.platform = CORVENAL_UPDATE_PLATFORM;
  s.current_version = CORVENAL_VERSION;
  return s;
}

// Settings are checked once here, so the class can count on a decoded key and a parsed version. A
// null installer is accepted and fails only when install is called.
Result<std::unique_ptr<Updater>> build_updater(const UpdaterSettings& settings,
                                               const UpdaterOptions& options,
                                               std::shared_ptr<Installer> installer) {
  if (settings.endpoints.empty()) return err("updater: no update feed address");
  for (const auto& e : settings.endpoints)
    if (!is_https(e))
      return err("updater: the feed address must use https: " + address_for_display(e));
  auto key = minisign::decode_public_key_setting(settings.pubkey);
  if (!key) return err("updater: " + key.error());
  auto current = parse_semver(settings.current_version);
  if (!current) return err("updater: the program's version is not a semantic version");
  if (settings.install_mode != "quiet" && settings.install_mode != "basicUi" &&
      settings.install_mode != "passive")
    return err("updater: unknown install mode " + settings.install_mode);
  return std::unique_ptr<Updater>(
      new SignedFeedUpdater(settings, options, *key, std::move(*current), std::move(installer)));
}

}  // namespace corvenal
