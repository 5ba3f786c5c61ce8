// A scripted HTTP or HTTPS service on 127.0.0.1 for tests: each route
// answers with a status, body, headers and an optional delay (or a handler),
// and every request is logged with what it carried.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvenal::test {

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};       // before the status line
  std::chrono::milliseconds body_delay{0};  // after the headers, before the body
  bool drop_mid_body = false;               // send part of the body, then close
  size_t chunk_bytes = 0;  // when set, the body goes out in writes of this size
  bool no_length = false;  // chunked transfer coding: no Content-Length header
};

struct LoggedRequest {
  std::string method;
  std::string path;    // without query
  std::string query;   // raw, without '?'
  std::string target;  // path + "?" + query as sent
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string header(const std::string& lower_name) const;
  bool has_header(const std::string& lower_name) const;
};

using Handler = std::function<Reply(const LoggedRequest&)>;

class FakeService {
 public:
  // HTTPS when tls is true, with the certificate of test_ca.hpp (valid for
  // localhost, 127.0.0.1 and *.corvenal.test).
  explicit FakeService(bool tls = false);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://localhost:PORT".
  std::string base() const;

  // Routes match method and path exactly (query ignored). A route given a
  // list of replies answers them in turn and repeats the last.
  void on(const std::string& method, const std::string& path, Reply reply);
  void on(const std::string& method, const std::string& path, std::vector<Reply> replies);
  void on(const std::string& method, const std::string& path, Handler handler);
  // Unrouted requests get 404 unless a fallback is set.
  void fallback(Handler handler);

  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests_to(const std::string& path) const;
  size_t count(const std::string& path) const;
  void clear_log();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace corvenal::test
