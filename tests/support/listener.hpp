// A listening loopback socket that only counts who connected: proves that
// nothing was sent to an address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvenal::test {

// A TCP socket listening on 127.0.0.1 at a port the system picks; `port`
// stays 0 when it could not listen.
inline int listen_on_loopback(int socket_flags, int backlog, int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | socket_flags, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd, backlog) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  return fd;
}

class Listener {
 public:
  Listener() { fd_ = listen_on_loopback(SOCK_NONBLOCK, 8, port_); }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }  // 0: it could not listen
  int fd() const { return fd_; }
  // Connections that reached the socket so far (a send that has returned
  // has its connection queued already).
  int accepted() {
    for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; ++count_) ::close(c);
    return count_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int count_ = 0;
};

}  // namespace corvenal::test
