// A tiny HTTP server on 127.0.0.1 for fixture pages: routes of path ->
// (body, content type), optionally answered only after a delay or never (long
// polls, streams). One thread per connection, "Connection: close" on every
// answer, unknown paths answer 404, and any host name that resolves here is
// served the same routes. Destruction shuts every open connection and joins
// the threads. Header-only so that bench/ can use it too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace agent::test {

class PageServer {
 public:
  struct Route {
    std::string body;
    std::string content_type = "text/html; charset=utf-8";
    int delay_ms = 0;   // answer after this long
    bool hang = false;  // never answer
    // "no-store" keeps a page out of the back-forward cache; a route that
    // must enter it names another policy.
    std::string cache_control = "no-store";
  };

  PageServer() {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~PageServer() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stopping_ = true;
      boost::system::error_code ec;
      for (auto& s : open_) s->shutdown(tcp::socket::shutdown_both, ec);
    }
    wake_.notify_all();
    {
      boost::system::error_code ec;
      tcp::socket poke(io_);
      poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    }
    accept_thread_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lk(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Adds or replaces a route (safe while serving).
  void route(const std::string& path, Route r) {
    std::lock_guard<std::mutex> lk(mu_);
    routes_[path] = std::move(r);
  }
  void route(const std::string& path, std::string body,
             std::string content_type = "text/html; charset=utf-8") {
    route(path, Route{std::move(body), std::move(content_type)});
  }
  void page(const std::string& path, std::string html) { route(path, Route{std::move(html)}); }
  uint16_t port() const { return port_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  void accept_loop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      std::lock_guard<std::mutex> lk(mu_);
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
      if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
      Route r{"not found", "text/plain"};
      bool found = false;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (auto it = routes_.find(path); it != routes_.end()) {
          r = it->second;
          found = true;
        }
      }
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
      res.set(http::field::access_control_allow_origin, "*");
      res.body() = r.body;
      res.keep_alive(false);
      res.prepare_payload();
      http::write(*sock, res, ec);
    }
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

}  // namespace agent::test
