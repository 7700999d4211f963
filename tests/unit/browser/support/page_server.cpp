#include "browser/support/page_server.hpp"

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace agent::test {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

struct PageServer::Impl {
  boost::asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  std::mutex mu;
  std::map<std::string, std::pair<std::string, std::string>> routes;  // path -> (type, body)
  std::set<std::shared_ptr<tcp::socket>> open;
  std::vector<std::thread> workers;
  bool stopping = false;

  void serve(std::shared_ptr<tcp::socket> sock) {
    boost::system::error_code ec;
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(*sock, buf, req, ec);
    if (!ec) {
      std::string path(req.target());
      if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
      http::response<http::string_body> res;
      res.version(11);
      {
        std::lock_guard<std::mutex> lk(mu);
        auto it = routes.find(path);
        if (it != routes.end()) {
          res.result(http::status::ok);
          res.set(http::field::content_type, it->second.first);
          res.body() = it->second.second;
        } else {
          res.result(http::status::not_found);
          res.set(http::field::content_type, "text/plain");
          res.body() = "not found";
        }
      }
      res.set(http::field::cache_control, "no-store");
      res.keep_alive(false);
      res.prepare_payload();
      http::write(*sock, res, ec);
    }
    sock->shutdown(tcp::socket::shutdown_both, ec);
    std::lock_guard<std::mutex> lk(mu);
    open.erase(sock);
  }
};

PageServer::PageServer() : impl_(std::make_unique<Impl>()) {
  auto& im = *impl_;
  im.acceptor.open(tcp::v4());
  im.acceptor.set_option(tcp::acceptor::reuse_address(true));
  im.acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  im.acceptor.listen();
  im.accept_thread = std::thread([&im] {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(im.io);
      boost::system::error_code ec;
      im.acceptor.accept(*sock, ec);
      std::lock_guard<std::mutex> lk(im.mu);
      if (im.stopping) return;
      if (ec) continue;
      im.open.insert(sock);
      im.workers.emplace_back([&im, sock] { im.serve(sock); });
    }
  });
}

PageServer::~PageServer() {
  auto& im = *impl_;
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lk(im.mu);
    im.stopping = true;
    boost::system::error_code ec;
    for (auto& s : im.open) s->shutdown(tcp::socket::shutdown_both, ec);
  }
  // Wake the blocked accept with a connection of our own.
  {
    boost::system::error_code ec;
    tcp::socket poke(im.io);
    poke.connect(im.acceptor.local_endpoint(ec), ec);
  }
  im.accept_thread.join();
  {
    std::lock_guard<std::mutex> lk(im.mu);
    workers.swap(im.workers);
  }
  for (auto& t : workers) t.join();
}

void PageServer::route(const std::string& path, std::string body, std::string content_type) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->routes[path] = {std::move(content_type), std::move(body)};
}

uint16_t PageServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string PageServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

}  // namespace agent::test
