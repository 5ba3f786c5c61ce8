#include "corvenal/ground/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "corvenal/ground/url.hpp"
#include "corvenal/ground/utf8.hpp"

namespace corvenal {

std::string HttpError::display() const {
  switch (kind_) {
    case Kind::SignIn:
      return "sign-in rejected";
    case Kind::Status:
      return fmt::format("unexpected HTTP {}", code_);
    case Kind::Request:
      switch (transport_.kind) {
        case TransportError::Kind::Timeout:
          return "timed out";
        case TransportError::Kind::Connect:
          return kConnectText;
        case TransportError::Kind::Decode:
          return "unexpected response";
        case TransportError::Kind::Other:
        case TransportError::Kind::ProxyRefused:
          return transport_.text;
      }
      break;
    case Kind::Answered:
      return transport_.text;
  }
  return transport_.text;
}

TransportError TransportError::proxy_refused(long code) {
  return {Kind::ProxyRefused, fmt::format("the proxy refused the connection (HTTP {})", code)};
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equals_ascii_case_insensitive(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

std::optional<uint64_t> parse_decimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

bool header_value_ok(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

namespace {

std::once_flag g_curl_init;
std::mutex g_defaults_mu;
HttpOptions g_defaults;

bool is_connect_failure(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_PROXY:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

struct Transfer {
  const HttpRequest* req;
  bool follow = false;  // redirects are followed for this request
  size_t cap;
  HttpResponse resp;
  bool in_headers = false;
  bool block_ended = false;   // the last header block seen has ended
  bool headers_done = false;  // ... and it is the final answer's
  bool too_large = false;
  std::optional<uint64_t> content_length;
  uint64_t received = 0;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new header block (1xx, a redirect, or the final answer).
    t->resp.headers.clear();
    t->in_headers = true;
    t->block_ended = false;
    t->headers_done = false;
    t->content_length.reset();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      unsigned code = 0;
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
           ++i)
        code = code * 10 + unsigned(line[i] - '0');
      t->resp.status = static_cast<uint16_t>(code);
      auto sp2 = line.find(' ', sp + 1);
      t->resp.reason =
          sp2 == std::string_view::npos ? std::string() : std::string(line.substr(sp2 + 1));
    }
  } else if (line.empty()) {
    t->in_headers = false;
    // A redirect that will be followed is not the answer: a failure to reach
    // its target is that failure, not this status.
    auto location = t->resp.header("Location");
    bool followed = t->follow && t->resp.status >= 300 && t->resp.status <= 399 && location &&
                    !location->empty();
    t->block_ended = t->resp.status >= 200;
    t->headers_done = t->block_ended && !followed;
    if (t->headers_done) {
      if (auto cl = t->resp.header("Content-Length")) t->content_length = parse_decimal(*cl);
      // One allocation for an announced body; a larger one is refused as it
      // arrives, once past the cap (callers show progress up to there).
      if (t->content_length && *t->content_length <= t->cap)
        t->resp.body.reserve(size_t(*t->content_length));
    }
  } else if (t->in_headers) {
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string k(line.substr(0, colon));
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      t->resp.headers.emplace_back(std::move(k), std::string(v));
    }
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->resp.body.size() + len > t->cap) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->resp.body.append(data, len);
  t->received += len;
  if (t->req->on_progress && t->resp.success()) t->req->on_progress(t->received, t->content_length);
  return len;
}

}  // namespace

Result<HttpClientPtr> HttpClient::create(HttpOptions opts) {
  CURLcode init = CURLE_OK;
  std::call_once(g_curl_init, [&] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return err(std::string("build HTTP client"));
  CURL* probe = curl_easy_init();
  if (!probe) return err(std::string("build HTTP client"));
  auto client = std::shared_ptr<HttpClient>(new HttpClient(std::move(opts)));
  client->idle_.push_back(probe);
  return client;
}

HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpClient::take_handle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::give_back(void* h) {
  std::lock_guard lock(mu_);
  idle_.push_back(h);
}

Result<HttpResponse, TransportError> HttpClient::send(const HttpRequest& req) {
  // libcurl would guess plain http for an address without a scheme and send
  // the credentials in clear: decide the scheme here, before anything goes out.
  auto parsed = parse_url(req.url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
    return err(TransportError::other("not an http(s) address: " + address_for_display(req.url)));
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || !header_value_ok(k) || !header_value_ok(v) ||
        k.find_first_of(":;") != std::string::npos)
      return err(TransportError::other("invalid header value for " + escape_for_display(k)));
  }
  CURL* h = static_cast<CURL*>(take_handle());
  if (!h) return err(TransportError::other("build HTTP client"));
  curl_easy_reset(h);

  // A body may hold a secret (a password, a token) and libcurl sends it
  // again to wherever a 307/308 points: a request with one follows nothing,
  // and its redirect is its answer.
  const bool follow = req.follow_redirects && !req.body;
  // Nor does a redirect lead from https to plain http.
  const bool https_only = opts_.https_only || parsed->scheme == "https";
  Transfer t{&req, follow, req.max_body_bytes.value_or(opts_.max_body_bytes), {}};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  bool has_accept = false;
  for (const auto& [k, v] : req.headers) {
    std::string lk = k;
    std::transform(lk.begin(), lk.end(), lk.begin(), ::tolower);
    if (lk == "accept") has_accept = true;
    // "Name:" would delete the header and libcurl drops "Name:  " the same
    // way; "Name;" sends it with an empty value. HTTP strips the blanks
    // around a value, so a blank one reaches the server as the same value.
    const bool blank = v.find_first_not_of(" \t") == std::string::npos;
    headers = curl_slist_append(headers, (blank ? k + ";" : k + ": " + v).c_str());
  }
  if (!has_accept) headers = curl_slist_append(headers, "Accept: */*");
  headers = curl_slist_append(headers, "Expect:");
  curl_slist* resolve = nullptr;
  for (const auto& r : opts_.resolve) resolve = curl_slist_append(resolve, r.c_str());

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, opts_.https_only ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_USERAGENT, opts_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(opts_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts_.ca_file.c_str());
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
  // A proxy's answer to CONNECT is not the service's: keep it from the
  // header callback, where a 403 would read as a refused sign-in.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (opts_.no_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Never CURLOPT_UNRESTRICTED_AUTH: credentials stay with the first origin.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, opts_.max_redirects);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    const std::string& body = req.body ? *req.body : std::string();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK && !follow && t.resp.status >= 300 && t.resp.status <= 399) {
    char* target = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target)
      t.resp.redirect_url = target;
  }
  long proxy_code = 0;
  if (rc != CURLE_OK && curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &proxy_code) != CURLE_OK)
    proxy_code = 0;
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  // Unhook the callbacks' data before the handle goes back to the pool.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  give_back(h);

  if (rc == CURLE_OK) {
    if (!t.block_ended) return err(TransportError::other("incomplete response"));
    return std::move(t.resp);
  }
  // The tunnel was refused: the service was never reached.
  if (proxy_code != 0 && (proxy_code < 200 || proxy_code > 299))
    return err(TransportError::proxy_refused(proxy_code));
  TransportError te;
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    te = TransportError::timeout(text);
  } else if (is_connect_failure(rc)) {
    te = TransportError{TransportError::Kind::Connect, text};
  } else if (rc == CURLE_UNSUPPORTED_PROTOCOL && t.resp.status >= 300 && t.resp.status <= 399) {
    te = TransportError::other(https_only ? "refused a redirect from https to another scheme"
                                          : "refused a redirect to a scheme other than http(s)");
  } else if (t.too_large) {
    te = TransportError::other("response body too large");
  } else {
    te = TransportError::other(text);
  }
  if (t.headers_done && te.kind != TransportError::Kind::Connect &&
      rc != CURLE_TOO_MANY_REDIRECTS) {
    // The status is known; the body broke.
    t.resp.body_error = std::move(te);
    return std::move(t.resp);
  }
  return err(std::move(te));
}

void set_http_defaults(HttpOptions defaults) {
  std::lock_guard lock(g_defaults_mu);
  g_defaults = std::move(defaults);
}

HttpOptions http_defaults() {
  std::lock_guard lock(g_defaults_mu);
  return g_defaults;
}

Result<HttpClientPtr> http_client() { return HttpClient::create(http_defaults()); }

}  // namespace corvenal
