// The shared HTTP client (libcurl) and the request failures every service
// client reports in the same words.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvenal/ground/json.hpp"
#include "corvenal/ground/result.hpp"

namespace corvenal {

inline constexpr const char* kUserAgent = "corvenal/0.1.0";
inline constexpr const char* kConnectText = "can't connect (is Tailscale up?)";

// A request that did not complete.
struct TransportError {
  // ProxyRefused: a failure to connect too, with its own text: the proxy
  // answered the tunnel request (CONNECT) with a status, never the service.
  enum class Kind { Timeout, Connect, Decode, Other, ProxyRefused };
  Kind kind = Kind::Other;
  std::string text;  // the client's own one-line description (or decode detail)

  static TransportError timeout(std::string t = "operation timed out") {
    return {Kind::Timeout, std::move(t)};
  }
  // "the proxy refused the connection (HTTP {code})"
  static TransportError proxy_refused(long code);
  static TransportError decode(std::string detail) { return {Kind::Decode, std::move(detail)}; }
  static TransportError other(std::string t) { return {Kind::Other, std::move(t)}; }
};

class HttpError {
 public:
  // Answered: a status whose meaning the client tells in its own words (a
  // project-scoped 404); told apart by kind and code, never by the text.
  enum class Kind { SignIn, Status, Request, Answered };

  static HttpError sign_in() { return HttpError(Kind::SignIn, 0, {}); }
  static HttpError status(uint16_t code) { return HttpError(Kind::Status, code, {}); }
  static HttpError request(TransportError t) { return HttpError(Kind::Request, 0, std::move(t)); }
  static HttpError answered(uint16_t code, std::string text) {
    return HttpError(Kind::Answered, code, TransportError::other(std::move(text)));
  }
  static HttpError decode(std::string detail) {
    return request(TransportError::decode(std::move(detail)));
  }

  Kind kind() const { return kind_; }
  uint16_t code() const { return code_; }
  const TransportError& transport() const { return transport_; }
  bool is_sign_in() const { return kind_ == Kind::SignIn; }
  bool is_status(uint16_t c) const { return kind_ == Kind::Status && code_ == c; }
  // An answer that is not what was asked for ("unexpected response").
  bool is_decode() const {
    return kind_ == Kind::Request && transport_.kind == TransportError::Kind::Decode;
  }

  // "sign-in rejected", "unexpected HTTP {code}", "timed out",
  // "can't connect (is Tailscale up?)", "unexpected response", or the
  // client's own text (a proxy's refusal and an answered status included).
  std::string display() const;

 private:
  HttpError(Kind k, uint16_t c, TransportError t) : kind_(k), code_(c), transport_(std::move(t)) {}
  Kind kind_;
  uint16_t code_;
  TransportError transport_;
};

struct HttpOptions {
  std::chrono::milliseconds timeout{15000};  // total, from start to last body byte
  std::string user_agent = kUserAgent;
  std::string ca_file;               // extra trust anchor file (tests); empty: system roots
  std::vector<std::string> resolve;  // libcurl host pins, "host:port:address"
  long max_redirects = 10;
  size_t max_body_bytes = 64u << 20;
  bool https_only = false;  // refuse http:// for the request and every redirect
  // Ignore the proxy environment variables (requests that must stay on
  // this machine).
  bool no_proxy = false;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first header of that name, whatever its case.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);
// A header's number: digits only, no sign, no space, no overflow.
std::optional<uint64_t> parse_decimal(std::string_view s);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // A request with a body never follows a redirect (libcurl would send the
  // body again, to any host), and no redirect leads from https to http.
  bool follow_redirects = true;
  std::optional<size_t> max_body_bytes;  // overrides the client's cap
  // Called as body bytes of a 2xx answer arrive (received, total when the
  // Content-Length header holds a plain decimal number).
  std::function<void(uint64_t, std::optional<uint64_t>)> on_progress;
};

struct HttpResponse {
  uint16_t status = 0;
  std::string reason;  // the status line's reason phrase, may be empty
  Headers headers;     // of the final response
  std::string body;
  // Set when the transfer broke after the status line had arrived.
  std::optional<TransportError> body_error;
  // A redirect that was not followed: where it points, made absolute.
  std::optional<std::string> redirect_url;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  bool success() const { return status >= 200 && status <= 299; }
};

class HttpClient {
 public:
  // Fails only when libcurl itself cannot be set up: "build HTTP client".
  static Result<std::shared_ptr<HttpClient>> create(HttpOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Safe to call from several threads at once: each call uses its own
  // libcurl handle from a small pool, so connections are reused per handle.
  Result<HttpResponse, TransportError> send(const HttpRequest& req);

  const HttpOptions& options() const { return opts_; }

 private:
  explicit HttpClient(HttpOptions opts) : opts_(std::move(opts)) {}
  void* take_handle();
  void give_back(void* h);

  HttpOptions opts_;
  std::mutex mu_;
  std::vector<void*> idle_;
};

using HttpClientPtr = std::shared_ptr<HttpClient>;

// The shared client for outside services (15 s, "corvenal/0.1.0").
// Test builds may set the process-wide defaults below (CA file, time-out).
Result<HttpClientPtr> http_client();
void set_http_defaults(HttpOptions defaults);  // for tests and the demo
HttpOptions http_defaults();

// Decodes a response body as one JSON value into T. A broken body read is a
// decode failure, unless it was the time-out ("timed out").
template <class T>
Result<T, HttpError> decode_json(std::string_view body, const json::ParseOptions& opts = {}) {
  auto out = json::decode_text<T>(body, opts);
  if (!out) return err(HttpError::decode(std::move(out).error()));
  return std::move(out).value();
}

template <class T>
Result<T, HttpError> decode_json(const HttpResponse& r, const json::ParseOptions& opts = {}) {
  if (r.body_error) {
    if (r.body_error->kind == TransportError::Kind::Timeout)
      return err(HttpError::request(*r.body_error));
    return err(HttpError::decode(r.body_error->text));
  }
  return decode_json<T>(r.body, opts);
}

// True when a header value is safe to send (no control characters).
bool header_value_ok(std::string_view v);

}  // namespace corvenal
