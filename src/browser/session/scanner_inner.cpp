/*
 * Builds the scanner's state and derives every file path from the browser folder. For
 * "/a/web/browser", the glow files sit in "/a/web/browser/glow", the element config is
 * "/a/web/tree/element.config.json" and the logo page is "/a/logo/logo.html". create hands out the
 * state behind a shared ScannerState, and lock_scanner_state gives its guard or the locking error.
 */
#include "browser/session/scanner_inner.hpp"

#include <system_error>

namespace agent {
namespace {

namespace fs = std::filesystem;

fs::path default_out_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // If the working folder cannot be read, scans go to the relative path debug/scans.
  if (ec) return fs::path("debug") / "scans";
  return cwd / "debug" / "scans";
}

// The folder a path sits in; the empty path for the root or a bare name. A
// trailing separator names the same folder ("/a/web/" sits in "/a").
fs::path parent_folder(fs::path p) {
  // A trailing separator is removed first: "/a/web/" becomes "/a/web", whose parent is "/a". The
  // paths "/" and a bare "web" both give the empty path.
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  if (!p.has_relative_path()) return fs::path();
  return p.parent_path();
}

}  // namespace

fs::path logo_page_path(const fs::path& web_dir) {
  return parent_folder(web_dir) / "logo" / "logo.html";
}

ScannerInner::ScannerInner(const fs::path& browser_dir, uint16_t port_arg,
                           std::optional<fs::path> out_dir_arg, bool single_tab_arg)
    : cdp(port_arg),
      out_dir(out_dir_arg ? std::move(*out_dir_arg) : default_out_dir()),
      logo_path(logo_page_path(parent_folder(browser_dir))),
      glow_css_path(browser_dir / "glow" / "glow.css"),
      glow_js_path(browser_dir / "glow" / "glow.js"),
      config_path(parent_folder(browser_dir) / "tree" / "element.config.json"),
      element_config(load_element_config(config_path.string())),
      port(port_arg),
      single_tab(single_tab_arg) {}

ScannerHandle ScannerInner::create(const fs::path& browser_dir, uint16_t port,
                                   std::optional<fs::path> out_dir, bool single_tab) {
  return std::make_shared<ScannerState>(browser_dir, port, std::move(out_dir), single_tab);
}

Result<ScannerState::Guard> lock_scanner_state(const ScannerHandle& handle) {
  return handle->lock_or_error();
}

void ScannerInner::set_bridge(bridge::BridgeHandle handle) { bridge = std::move(handle); }

}  // namespace agent
