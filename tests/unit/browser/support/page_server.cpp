/*
 * Implements the fixture page server with the same thread layout: an accept thread starts one
 * worker per connection, and each worker runs serve. serve reads one request, drops the query, and
 * copies the matching route under mu_. It then waits out a delay or a hang on wake_, writes a
 * single answer with Connection: close, and shuts the socket. route() edits the same map under
 * mu_, so it can run while serving. The destructor sets stopping_, shuts open sockets, wakes the
 * waiters and the blocked accept, and joins the accept thread, then the workers.
 */
#include "browser/support/page_server.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace agent::test {

struct PageServer::Impl {
  using tcp = boost::asio::ip::tcp;

  void accept_loop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      std::lock_guard<std::mutex> lk(mu_);
      // The destructor's poke connection lands here after stopping_ is set and ends the loop
      // unserved.
      if (stopping_) return;
      if (ec) continue;
      open_.insert(sock);
      workers_.emplace_back([this, sock] { serve(sock); });
    }
  }

  void serve(std::shared_ptr<tcp::socket> sock) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(*sock, buf, req, ec);
    if (!ec) {
      std::string path(req.target());
      // The query is dropped before lookup, so "/a?x=1" is served the "/a" route.
      if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
      // An unknown path keeps this default body and is answered 404.
      Route r{"not found", "text/plain"};
      bool found = false;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (auto it = routes_.find(path); it != routes_.end()) {
          // The route is copied under the lock, so a later route() replacing it does not change an
          // answer already in progress.
          r = it->second;
          found = true;
        }
      }
      // wait releases mu_ while blocked. A hang waits only for stopping_, and a delay ends early
      // once stopping_ is set; the write that follows then meets a socket the destructor already
      // shut.
      if (r.hang || r.delay_ms > 0) {
        std::unique_lock<std::mutex> lk(mu_);
        if (r.hang)
          wake_.wait(lk, [&] { return stopping_; });
        else
          wake_.wait_for(lk, std::chrono::milliseconds(r.delay_ms), [&] { return stopping_; });
      }
      http::response<http::string_body> res;
      res.version(11);
      res.result(found ? http::status::ok : http::status::not_found);
      res.set(http::field::content_type, r.content_type);
      res.set(http::field::cache_control, r.cache_control);
      // Any origin may read the answer, so pages served on another host name can fetch these
      // routes.
      res.set(http::field::access_control_allow_origin, "*");
      res.body() = r.body;
      // keep_alive(false) sends Connection: close, and prepare_payload sets Content-Length from
      // the body.
      res.keep_alive(false);
      res.prepare_payload();
      http::write(*sock, res, ec);
    }
    // The socket is shut even when the request could not be read.
    sock->shutdown(tcp::socket::shutdown_both, ec);
    std::lock_guard<std::mutex> lk(mu_);
    open_.erase(sock);
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::thread accept_thread_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, Route> routes_;
  std::set<std::shared_ptr<tcp::socket>> open_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

PageServer::PageServer() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  using tcp = Impl::tcp;
  s.acceptor_.open(tcp::v4());
  s.acceptor_.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  s.acceptor_.listen();
  // The port is kept so the destructor can poke the listener by address.
  s.port_ = s.acceptor_.local_endpoint().port();
  s.accept_thread_ = std::thread([&s] { s.accept_loop(); });
}

PageServer::~PageServer() {
  Impl& s = *impl_;
  using tcp = Impl::tcp;
  {
    std::lock_guard<std::mutex> lk(s.mu_);
    s.stopping_ = true;
    boost::system::error_code ec;
    for (auto& sock : s.open_) sock->shutdown(tcp::socket::shutdown_both, ec);
  }
  // This wakes every serve waiting on a delay or hang so it sees stopping_.
  s.wake_.notify_all();
  {
    boost::system::error_code ec;
    tcp::socket poke(s.io_);
    // The connection unblocks accept_loop so it can return.
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), s.port_}, ec);
  }
  s.accept_thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lk(s.mu_);
    workers.swap(s.workers_);
  }
  for (auto& t : workers) t.join();
}

void PageServer::route(const std::string& path, Route r) {
  std::lock_guard<std::mutex> lk(impl_->mu_);
  impl_->routes_[path] = std::move(r);
}

uint16_t PageServer::port() const { return impl_->port_; }

}  // namespace agent::test
