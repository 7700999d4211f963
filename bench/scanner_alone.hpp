// The benchmarks' scanner: a scanner state on a temporary web folder, bound to
// one page that is alone in the browser, in front. The folder goes with the
// object.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "browser/cdp/http.hpp"
#include "browser/launch/window.hpp"
#include "browser/scanner/browser_scanner.hpp"
#include "browser/session/bind.hpp"
#include "browser/session/scanner_inner.hpp"

namespace bench {

class ScannerAlone {
 public:
  // Opens `url` in the browser on `port`, closes every other page and binds
  // the scanner to it; nothing when any step fails (said on standard error).
  static std::optional<ScannerAlone> open(uint16_t port, const std::string& url) {
    char tmpl[] = "/tmp/agent-bench-scanner-XXXXXX";
    if (!::mkdtemp(tmpl)) return std::nullopt;
    ScannerAlone out{std::filesystem::path(tmpl)};
    std::filesystem::create_directories(out.root_ / "web" / "browser");
    out.handle = agent::ScannerInner::create(out.root_ / "web" / "browser", port, std::nullopt, false);
    auto state = agent::lock_scanner_state(out.handle);
    if (!state.ok()) return std::nullopt;
    auto tab = agent::open_tab(port, url);
    if (!tab.ok()) {
      std::fprintf(stderr, "open_tab: %s\n", tab.error().message.c_str());
      return std::nullopt;
    }
    for (const auto& t : agent::list_page_targets(port))
      if (t.value("id", "") != *tab) (void)agent::close_target(port, t.value("id", ""));
    if (auto bound = agent::switch_tab(**state, *tab, false); !bound.ok()) {
      std::fprintf(stderr, "switch_tab: %s\n", bound.error().message.c_str());
      return std::nullopt;
    }
    return out;
  }

  ScannerAlone(ScannerAlone&& other) noexcept
      : handle(std::move(other.handle)), failed(other.failed), root_(std::move(other.root_)) {
    other.root_.clear();
  }
  ScannerAlone& operator=(ScannerAlone&&) = delete;
  ~ScannerAlone() {
    handle.reset();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  // One scan as the agent makes it, in seconds; a failed one is counted in
  // `failed` and said on standard error.
  double timed_scan() {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = agent::browser_scanner::scan_elements(handle, nullptr);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.ok()) {
      ++failed;
      std::fprintf(stderr, "scan failed: %s\n", r.error().message.c_str());
    }
    return s;
  }

  agent::ScannerHandle handle;
  int failed = 0;

 private:
  explicit ScannerAlone(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

}  // namespace bench
