/*
 * Runs an httplib server on a thread of its own and sends requests of the registered methods
 * through Impl::handle. That logs the request, picks a scripted reply or handler under `mu`, and
 * builds the response after releasing the lock. Tests may therefore change routes and read the log
 * while requests are being served. A second mutex, pause_mu, guards just the stop flag that cuts
 * delays short. The destructor raises this flag before it stops the server and joins the thread.
 */
#include "support/fake_service.hpp"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <stdexcept>

#include "support/test_ca.hpp"

namespace corvenal::test {

// Names are stored in lower case, so the argument must be too. A missing header and an empty one
// both give ""; has_header tells them apart.
std::string LoggedRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}
bool LoggedRequest::has_header(const std::string& lower_name) const {
  return headers.count(lower_name) > 0;
}

struct FakeService::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  mutable std::mutex mu;
  // A set handler takes precedence over the replies. `next` is the index of the reply to send and
  // stops at replies.size().
  struct Route {
    std::vector<Reply> replies;
    size_t next = 0;
    Handler handler;
  };
  std::map<std::pair<std::string, std::string>, Route> routes;
  Handler fallback;
  std::vector<LoggedRequest> log;
  // Delays end early when the service stops, so a test may delay a reply far
  // beyond any client's time limit without waiting for it at the end.
  std::mutex pause_mu;
  std::condition_variable pause_cv;
  // Guarded by pause_mu and never set back, so pauses that begin after the stop return at once.
  bool stopping = false;

  void pause(std::chrono::milliseconds d) {
    std::unique_lock lock(pause_mu);
    // The predicate is checked before the wait and after each wakeup, so a spurious wakeup does
    // not shorten a delay.
    pause_cv.wait_for(lock, d, [this] { return stopping; });
  }

  // May run on several server threads at once. Shared state is touched in the one locked block;
  // from there on it works on its own copies.
  void handle(const httplib::Request& req, httplib::Response& res) {
    LoggedRequest lr;
    lr.method = req.method;
    lr.path = req.path;
    lr.target = req.target;
    auto q = req.target.find('?');
    if (q != std::string::npos) lr.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      std::string lk = k;
      // Header names are case-insensitive in HTTP; lowering them here lets tests look them up by
      // one spelling.
      std::transform(lk.begin(), lk.end(), lk.begin(), ::tolower);
      // httplib adds these itself; they were not sent by the client.
      if (lk == "remote_addr" || lk == "remote_port" || lk == "local_addr" || lk == "local_port")
        continue;
      lr.headers.emplace(lk, v);
    }
    lr.body = req.body;

    Reply reply;
    Handler handler;
    bool found = false;
    {
      std::lock_guard lock(mu);
      // Logged before any handler or delay, so a test can see a request whose reply is still held
      // back.
      log.push_back(lr);
      auto it = routes.find({req.method, req.path});
      if (it != routes.end()) {
        found = true;
        if (it->second.handler) {
          handler = it->second.handler;
        } else {
          auto& r = it->second;
          // With two replies `next` goes 0, 1, 2 and stays there; min(2, 1) = 1 then repeats the
          // last one.
          reply = r.replies[std::min(r.next, r.replies.size() - 1)];
          if (r.next < r.replies.size()) ++r.next;
        }
      } else if (fallback) {
        found = true;
        handler = fallback;
      }
    }
    // Runs without `mu`, so a handler may itself call on() or requests() on this service; holding
    // the lock would deadlock.
    if (handler) reply = handler(lr);
    if (!found) reply = Reply{404, "not found", "text/plain"};

    if (reply.delay.count() > 0) pause(reply.delay);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    // A body delay or a drop takes precedence: chunk_bytes and no_length have no effect on such a
    // reply.
    if (reply.body_delay.count() > 0 || reply.drop_mid_body) {
      // The provider runs after this function has returned and `reply` is gone, so the lambda
      // shares ownership of the body.
      auto body = std::make_shared<std::string>(reply.body);
      auto delay = reply.body_delay;
      bool drop = reply.drop_mid_body;
      res.set_content_provider(
          body->size(), reply.content_type,
          [this, body, delay, drop](size_t offset, size_t, httplib::DataSink& sink) {
            // httplib asks for the body after it has sent the headers, so this pause falls between
            // the two.
            if (delay.count() > 0) pause(delay);
            if (drop) {
              // The declared length is the full size, but half is sent: a 10-byte body stops after
              // 5, and the client can tell that it was cut.
              sink.write(body->data() + offset, body->size() / 2);
              return false;  // closes the connection mid-body
            }
            sink.write(body->data() + offset, body->size() - offset);
            return true;
          });
    } else if (reply.chunk_bytes > 0 || reply.no_length) {
      auto body = std::make_shared<std::string>(reply.body);
      // Without chunk_bytes the whole body is one step. With 4, a 10-byte body goes out as 4, 4
      // and 2 bytes, as httplib calls again with the new offset until the length is reached.
      size_t step = reply.chunk_bytes > 0 ? reply.chunk_bytes : body->size();
      auto write_from = [body, step](size_t offset, httplib::DataSink& sink) {
        size_t n = std::min(step, body->size() - offset);
        return sink.write(body->data() + offset, n);
      };
      if (reply.no_length) {
        // The position must outlast single calls, and a lambda's captured copies are const, so it
        // sits behind a shared pointer.
        auto offset = std::make_shared<size_t>(0);
        res.set_chunked_content_provider(reply.content_type,
                                         [body, step, offset](size_t, httplib::DataSink& sink) {
                                           // With no length declared, done() is what marks the end
                                           // of the body. An empty body gets here on the first
                                           // call.
                                           if (*offset >= body->size()) {
                                             sink.done();
                                             return true;
                                           }
                                           size_t n = std::min(step, body->size() - *offset);
                                           bool ok = sink.write(body->data() + *offset, n);
                                           *offset += n;
                                           return ok;
                                         });
      } else {
        res.set_content_provider(body->size(), reply.content_type,
                                 [write_from](size_t offset, size_t, httplib::DataSink& sink) {
                                   return write_from(offset, sink);
                                 });
      }
    } else {
      res.set_content(reply.body, reply.content_type);
    }
  }
};

FakeService::FakeService(bool tls) : impl_(std::make_unique<Impl>()), tls_(tls) {
  if (tls) {
    const auto& c = test_cert();
    impl_->server = std::make_unique<httplib::SSLServer>(c.cert_file.c_str(), c.key_file.c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  // The lambdas hold a plain pointer to the Impl. It stays valid because the Impl does not move
  // and the destructor joins the thread before impl_ is freed.
  auto* impl = impl_.get();
  auto h = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  // Each method gets one catch-all pattern; the exact match on method and path is made in
  // Impl::handle, so unrouted requests are logged too.
  impl->server->Get(".*", h);
  impl->server->Post(".*", h);
  impl->server->Put(".*", h);
  impl->server->Delete(".*", h);
  impl->server->Patch(".*", h);
  impl->server->Options(".*", h);
  impl->server->set_keep_alive_max_count(1000);
  // Headers and body go out in separate writes: without this each reply
  // waits for the client's delayed ACK (about 40 ms).
  impl->server->set_tcp_nodelay(true);
  impl->server->set_read_timeout(30, 0);
  impl->server->set_write_timeout(30, 0);
  // Binding happens before the thread starts, so the port is known and a failure can be thrown
  // from the constructor.
  port_ = impl->server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake service: cannot bind to 127.0.0.1");
  impl->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // Waits up to 500 times 2 ms, about one second, for the loop to run, so a test does not normally
  // go on before the server is up.
  for (int i = 0; i < 500 && !impl->server->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeService::~FakeService() {
  {
    // Set under pause_mu, so a thread between its check and its wait cannot miss the notification.
    // This must come before stop and join, which would otherwise sit out the delays still running.
    std::lock_guard lock(impl_->pause_mu);
    impl_->stopping = true;
  }
  impl_->pause_cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeService::base() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

void FakeService::on(const std::string& method, const std::string& path, Reply reply) {
  on(method, path, std::vector<Reply>{std::move(reply)});
}
void FakeService::on(const std::string& method, const std::string& path,
                     std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mu);
  // Replaces any earlier route for this method and path, handler included, and starts again at the
  // first reply.
  impl_->routes[{method, path}] = Impl::Route{std::move(replies), 0, nullptr};
}
void FakeService::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{method, path}] = Impl::Route{{}, 0, std::move(handler)};
}
void FakeService::fallback(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

// Returns a copy made under the lock, so the result does not change while further requests arrive.
std::vector<LoggedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}
std::vector<LoggedRequest> FakeService::requests_to(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<LoggedRequest> out;
  for (const auto& r : impl_->log)
    if (r.path == path) out.push_back(r);
  return out;
}
// Counts requests of any method to this path, including those answered with 404.
size_t FakeService::count(const std::string& path) const { return requests_to(path).size(); }
// Forgets the logged requests only; a route keeps its place in its list of replies.
void FakeService::clear_log() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

}  // namespace corvenal::test
