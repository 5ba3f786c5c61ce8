// An HTTP proxy on loopback that refuses every tunnel, and a scope that
// makes libcurl use it through the proxy environment variables.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/listener.hpp"

namespace corvenal::test {

// Squid 5 with its default rules: CONNECT to a port other than 443 gets
// 403 and an error page. Every request line it was sent is kept.
class RefusingProxy {
 public:
  RefusingProxy() {
    fd_ = listen_on_loopback(0, 16, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingProxy() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  RefusingProxy(const RefusingProxy&) = delete;
  RefusingProxy& operator=(const RefusingProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> request_lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      answer(c);
      ::close(c);
    }
  }
  void answer(int c) {
    std::string in;
    char buf[1024];
    // The request head, within a bounded number of reads of at most 2 s each.
    for (int i = 0; i < 64 && in.find("\r\n\r\n") == std::string::npos; ++i) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, size_t(n));
    }
    {
      std::lock_guard lock(mu_);
      lines_.push_back(in.substr(0, in.find("\r\n")));
    }
    const std::string page = "<html><body>Access Denied.</body></html>\n";
    const std::string out =
        "HTTP/1.1 403 Forbidden\r\nServer: squid/5.7\r\nMime-Version: 1.0\r\n"
        "Content-Type: text/html;charset=utf-8\r\nContent-Length: " +
        std::to_string(page.size()) +
        "\r\nX-Squid-Error: ERR_ACCESS_DENIED 0\r\nConnection: keep-alive\r\n\r\n" + page;
    (void)!::write(c, out.data(), out.size());
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// Sets https_proxy and HTTPS_PROXY (and http_proxy) to `url` and clears
// no_proxy and NO_PROXY for its life; the earlier values come back after.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& url) {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy"}) set(name, url);
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) set(name, {});
  }
  ~ProxyEnvironment() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace corvenal::test
