// Shared pieces of the session tests: a fixture web folder with a logo page,
// and a scripted extension on a real bridge that records every request and
// answers through a handler.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_support.hpp"
#include "browser/bridge/bridge_inner.hpp"
#include "browser/session/scanner_inner.hpp"

namespace session_test {

namespace fs = std::filesystem;
using agent::JsonValue;

// <root>/web/browser (the scanner's browser folder) and <root>/logo/logo.html.
inline fs::path make_web(const fs::path& root, const std::string& logo_html) {
  fs::create_directories(root / "web" / "browser");
  if (!logo_html.empty()) bridge_test::write_text(root / "logo" / "logo.html", logo_html);
  return root / "web" / "browser";
}

// The extension's side: each request is recorded, then answered with the
// frames the handler returns (none: the request goes unanswered).
class ExtensionPeer {
 public:
  using Handler = std::function<std::vector<std::string>(const JsonValue& request)>;

  explicit ExtensionPeer(Handler handler = nullptr) : handler_(std::move(handler)) {}
  ~ExtensionPeer() {
    peer_.shutdown();
    if (thread_.joinable()) thread_.join();
  }

  // Frames sent as soon as the connection stands, before any request (a
  // first request's reply therefore comes after them).
  std::vector<std::string> opening;

  void start(uint16_t port, const std::string& target, const std::string& origin) {
    thread_ = std::thread([=, this] {
      if (peer_.dial(port, target, origin)) return;
      for (auto& f : opening) peer_.send(f);
      for (;;) {
        auto text = peer_.read();
        if (!text) return;
        auto msg = agent::parse_json(*text);
        if (!msg) continue;
        {
          std::lock_guard<std::mutex> lk(mu_);
          received_.push_back(*msg);
        }
        std::vector<std::string> frames;
        if (handler_) {
          frames = handler_(*msg);
        } else {
          frames.push_back(JsonValue{{"id", (*msg)["id"]}, {"result", nullptr}}.dump());
        }
        for (auto& f : frames) peer_.send(f);
      }
    });
  }

  std::vector<JsonValue> received() {
    std::lock_guard<std::mutex> lk(mu_);
    return received_;
  }
  JsonValue last() {
    std::lock_guard<std::mutex> lk(mu_);
    return received_.empty() ? JsonValue() : received_.back();
  }

  // The reply frame to `request` carrying `result`.
  static std::string reply(const JsonValue& request, const JsonValue& result) {
    return JsonValue{{"id", request["id"]}, {"result", result}}.dump();
  }

 private:
  Handler handler_;
  bridge_test::Peer peer_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<JsonValue> received_;
};

// An open bridge on a fixture extension with the peer dialled in.
struct ConnectedBridge {
  bridge_test::TempDir tmp;
  agent::bridge::BridgeHandle handle;

  explicit ConnectedBridge(ExtensionPeer& peer) {
    auto opened = agent::bridge::BridgeInner::open(bridge_test::make_extension_source(tmp.path()),
                                                   tmp / "staged");
    if (!opened.ok()) throw std::runtime_error(opened.error().message);
    handle = *opened;
    auto g = handle->lock();
    auto& b = **g;
    peer.start(b.port(), "/bridge?token=" + b.token(), b.origin());
    auto ok = b.wait_for_dial_in(std::chrono::seconds(20));
    if (!ok.ok() || !*ok) throw std::runtime_error("the scripted extension did not dial in");
  }
  ~ConnectedBridge() {
    if (auto g = handle->lock()) (*g)->connection.reset();  // ends the peer's read loop
  }
};

}  // namespace session_test
