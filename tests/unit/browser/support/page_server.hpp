// A tiny HTTP server on 127.0.0.1 for fixture pages: fixed routes of path ->
// (content type, body), one thread per connection, "Connection: close" on
// every answer. Unknown paths answer 404. Stops (and closes every open
// connection) on destruction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace agent::test {

class PageServer {
 public:
  PageServer();
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Adds or replaces a route (safe while serving).
  void route(const std::string& path, std::string body, std::string content_type = "text/html; charset=utf-8");
  uint16_t port() const;
  std::string url(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::test
