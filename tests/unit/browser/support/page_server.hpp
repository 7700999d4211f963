// A tiny HTTP server on 127.0.0.1 for fixture pages: routes of path ->
// (body, content type), optionally answered only after a delay or never (long
// polls, streams). One thread per connection, "Connection: close" on every
// answer, unknown paths answer 404, and any host name that resolves here is
// served the same routes. Destruction shuts every open connection and joins
// the threads. Built once in the test support library, which bench/ links too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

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

  PageServer();
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Adds or replaces a route (safe while serving).
  void route(const std::string& path, Route r);
  void route(const std::string& path, std::string body,
             std::string content_type = "text/html; charset=utf-8") {
    route(path, Route{std::move(body), std::move(content_type)});
  }
  void page(const std::string& path, std::string html) { route(path, Route{std::move(html)}); }
  uint16_t port() const;
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port()) + path;
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::test
