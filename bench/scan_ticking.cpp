// A page that keeps changing costs a scan no more than a still one: scans of
// one 3,000-element page with a clock and a progress bar at its top, in a real
// headless Chromium, through the scanner as the agent drives it. Between two
// scans the page's clock is started (its text and the bar's width change
// every 50 ms) or stopped, so ticking and still scans alternate in one run.
// Prints the median scan time of each and ticking / still (target: at most
// 1.2).
//
//     build/bench_scan_ticking [pairs]        (default 15)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/unit/browser/support/chromium.hpp"
#include "../tests/unit/browser/support/page_server.hpp"
#include "bare_client.hpp"
#include "generated_page.hpp"
#include "scanner_alone.hpp"
#include "browser/scanner/browser_scanner.hpp"
#include "browser/session/scanner_inner.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using agent::JsonValue;

constexpr size_t kElements = 3000;
constexpr int kWarmUp = 4;

// The generated page with a clock and a bar above its rows; `tick(true)`
// starts them, `tick(false)` stops them.
std::string ticking_page() {
  std::string html = bench::generated_page(kElements);
  const std::string rows = "<div class=rows>";
  html.replace(html.find(rows), rows.size(),
               "<p>Local time <b id=clock>--</b></p><div id=bar style='height:4px;width:0;background:#08c'></div>" +
                   rows);
  html +=
      "<script>var timer = 0;"
      "function tick(on) { clearInterval(timer); if (!on) return;"
      " timer = setInterval(function () { var d = new Date();"
      " document.getElementById('clock').textContent = d.toISOString();"
      " document.getElementById('bar').style.width = (d.getMilliseconds() / 10) + '%'; }, 50); }</script>";
  return html;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 15;
  if (pairs < 1) {
    std::fprintf(stderr, "usage: %s [pairs]\n", argv[0]);
    return 2;
  }
  agent::test::PageServer pages;
  pages.page("/ticking", ticking_page());
  agent::test::HeadlessChromium browser({"--window-size=1280,900"});
  const uint16_t port = browser.port();

  auto scanner = bench::ScannerAlone::open(port, pages.url("/ticking"));
  if (!scanner) return 1;
  agent::ScannerHandle& handle = scanner->handle;

  // Starts or stops the page's clock through the scanner's own connection.
  auto set_ticking = [&](bool on) {
    auto state = agent::lock_scanner_state(handle);
    if (!state.ok()) return false;
    auto session = (*state)->cdp.attach((*state)->bound_id());
    if (!session.ok()) return false;
    auto r = (*state)->cdp.call("Runtime.evaluate", JsonValue{{"expression", on ? "tick(true)" : "tick(false)"}},
                                *session, 10);
    return r.ok();
  };
  const int& failed = scanner->failed;
  auto scan_once = [&] { return scanner->timed_scan(); };

  for (int i = 0; i < kWarmUp; ++i) {
    if (!set_ticking(i % 2 == 1)) return 1;
    scan_once();
  }
  // Each pair in turn starts with the other kind, so that neither always
  // follows the other.
  std::vector<double> ticking, still, ratios;
  for (int i = 0; i < pairs; ++i) {
    double t = 0, s = 0;
    for (bool on : {i % 2 == 0, i % 2 != 0}) {
      if (!set_ticking(on)) return 1;
      (on ? t : s) = scan_once();
    }
    ticking.push_back(t);
    still.push_back(s);
    ratios.push_back(t / s);
  }
  (void)set_ticking(false);

  std::printf("scans of a %zu-element page, its clock ticking every 50 ms or still, alternating (%d pairs)\n",
              kElements, pairs);
  if (failed) std::printf("  %d scans failed (warm-up included)\n", failed);
  const double t = bench::median(ticking), s = bench::median(still);
  std::printf("  median scan: ticking %.1f ms, still %.1f ms\n", t * 1e3, s * 1e3);
  std::printf("  ticking / still: %.2f (median of the pairs' ratios %.2f; target: at most 1.2)\n", t / s,
              bench::median(ratios));
  return failed ? 1 : 0;
}
