// Load: 200 scans in a row of a 3,000-element page in a real headless
// Chromium, through the scanner as the agent drives it (scan_elements: settle,
// page read, tree, marks). Prints the median and 95th-percentile scan time and
// what grew between the end of the warm-up and the last scan: this process's
// resident memory and open descriptors, the DevTools sessions the scanner's
// connection holds, and the browser's page targets. Expected growth: none
// (memory within allocator noise).
//
//     build/bench_scan_load [scans]        (default 200)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../tests/unit/browser/support/chromium.hpp"
#include "../tests/unit/browser/support/page_server.hpp"
#include "generated_page.hpp"
#include "scanner_alone.hpp"
#include "browser/scanner/browser_scanner.hpp"
#include "browser/session/scanner_inner.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using agent::ScannerHandle;

constexpr size_t kElements = 3000;
constexpr int kWarmUp = 20;

using bench::generated_page;

// Resident memory of this process in KiB ("VmRSS" of /proc/self/status).
long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

long open_descriptors() {
  long n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

struct Levels {
  long rss_kib, fds, sessions, pages;
};

Levels levels(const ScannerHandle& handle, uint16_t port) {
  long sessions = -1;
  if (auto state = agent::lock_scanner_state(handle); state.ok())
    sessions = static_cast<long>((*state)->cdp.attached_sessions().size());
  return {resident_kib(), open_descriptors(), sessions, static_cast<long>(agent::list_page_targets(port).size())};
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int scans = argc > 1 ? std::atoi(argv[1]) : 200;
  if (scans < 1) {
    std::fprintf(stderr, "usage: %s [scans]\n", argv[0]);
    return 2;
  }
  agent::test::PageServer pages;
  pages.page("/load", generated_page(kElements));
  agent::test::HeadlessChromium browser({"--window-size=1280,900"});
  const uint16_t port = browser.port();

  auto scanner = bench::ScannerAlone::open(port, pages.url("/load"));
  if (!scanner) return 1;
  ScannerHandle& handle = scanner->handle;

  const int& failed = scanner->failed;
  auto scan_once = [&] { return scanner->timed_scan(); };

  for (int i = 0; i < kWarmUp; ++i) scan_once();
  const Levels before = levels(handle, port);
  std::vector<double> times;
  times.reserve(static_cast<size_t>(scans));
  // Resident memory along the way: a level that keeps rising is a leak, one
  // that settles is the allocator's pools filling.
  std::vector<std::pair<int, long>> rss_along;
  for (int i = 0; i < scans; ++i) {
    times.push_back(scan_once());
    if ((i + 1) % 50 == 0 || i + 1 == scans) rss_along.emplace_back(i + 1, resident_kib());
  }
  const Levels after = levels(handle, port);

  std::printf("%d scans of a %zu-element page (after %d warm-up scans)\n", scans, kElements, kWarmUp);
  if (failed) std::printf("  %d scans failed (warm-up included)\n", failed);
  std::printf("  scan time: median %.1f ms, p95 %.1f ms, max %.1f ms\n", percentile(times, 0.5) * 1e3,
              percentile(times, 0.95) * 1e3, percentile(times, 1.0) * 1e3);
  std::printf("  growth after warm-up:\n");
  std::printf("    resident memory  %+ld KiB (%ld -> %ld)\n", after.rss_kib - before.rss_kib, before.rss_kib,
              after.rss_kib);
  std::printf("      along the way:");
  for (auto [n, kib] : rss_along) std::printf(" %d: %+ld", n, kib - before.rss_kib);
  std::printf(" KiB\n");
  std::printf("    descriptors      %+ld (%ld -> %ld)\n", after.fds - before.fds, before.fds, after.fds);
  std::printf("    DevTools sessions %+ld (%ld -> %ld)\n", after.sessions - before.sessions, before.sessions,
              after.sessions);
  std::printf("    page targets     %+ld (%ld -> %ld)\n", after.pages - before.pages, before.pages, after.pages);
  return 0;
}
