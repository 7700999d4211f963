// How late Ctrl-C can reach the host during a large scan: scans of a
// 4,000-row page (12,000 elements) in a real headless Chromium, through the
// scanner as the agent drives it, with a signal check that only notes when it
// was asked. The longest stretch between two asks (or from the scan's start
// to the first, or from the last to the scan's end) is how long a SIGINT can
// wait before it is seen. Target: under 100 ms. On a loaded machine a thread
// waits for a processor too, so the same stretch is also given in the scan
// thread's own processor time: the work done without a check, whatever the
// load.
//
//     build/bench_scan_signal_gaps [scans] [rows]      (default 10, 4000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <time.h>

#include "../tests/unit/browser/support/chromium.hpp"
#include "../tests/unit/browser/support/page_server.hpp"
#include "generated_page.hpp"
#include "scanner_alone.hpp"
#include "browser/scanner/browser_scanner.hpp"
#include "browser/session/scanner_inner.hpp"
#include "common/host_hooks.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The calling thread's processor time, in milliseconds.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Moment {
  Clock::time_point wall;
  double cpu_ms;
  static Moment now() { return {Clock::now(), thread_cpu_ms()}; }
};

// The longest stretch without a signal check in one scan, in wall time (and
// where it began, milliseconds after the scan's start) and in processor time.
struct Gap {
  double ms = 0;
  double at_ms = 0;
  double cpu_ms = 0;
};

Gap longest_gap(Moment start, const std::vector<Moment>& checks, Moment end) {
  Gap worst;
  Moment last = start;
  auto note = [&](const Moment& t) {
    if (double d = ms_between(last.wall, t.wall); d > worst.ms) {
      worst.ms = d;
      worst.at_ms = ms_between(start.wall, last.wall);
    }
    worst.cpu_ms = std::max(worst.cpu_ms, t.cpu_ms - last.cpu_ms);
    last = t;
  };
  for (const Moment& t : checks) note(t);
  note(end);
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  const int scans = argc > 1 ? std::atoi(argv[1]) : 10;
  const size_t rows = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 4000;
  if (scans < 1 || rows < 1) {
    std::fprintf(stderr, "usage: %s [scans] [rows]\n", argv[0]);
    return 2;
  }
  agent::test::PageServer pages;
  pages.page("/rows", bench::generated_page(rows * 3));
  agent::test::HeadlessChromium browser({"--window-size=1280,900"});
  const uint16_t port = browser.port();

  auto scanner = bench::ScannerAlone::open(port, pages.url("/rows"));
  if (!scanner) return 1;
  agent::ScannerHandle& handle = scanner->handle;

  std::vector<Moment> checks;
  agent::set_signal_check([&checks]() -> std::optional<agent::Error> {
    checks.push_back(Moment::now());
    return std::nullopt;
  });

  std::printf("longest stretch without a signal check in a scan of a %zu-row page (%zu elements), ms\n", rows,
              rows * 3);
  std::printf("%6s %9s %9s %9s %9s %8s\n", "scan", "scan", "longest", "at", "cpu", "checks");
  std::vector<double> worst, worst_cpu;
  for (int i = 0; i < scans + 1; ++i) {
    checks.clear();
    const Moment start = Moment::now();
    auto r = agent::browser_scanner::scan_elements(handle, nullptr);
    const Moment end = Moment::now();
    if (!r.ok()) {
      std::fprintf(stderr, "scan failed: %s\n", r.error().message.c_str());
      return 1;
    }
    const Gap g = longest_gap(start, checks, end);
    if (i == 0) continue;  // the first scan enables the page's domains
    worst.push_back(g.ms);
    worst_cpu.push_back(g.cpu_ms);
    std::printf("%6d %9.1f %9.1f %9.1f %9.1f %8zu\n", i, ms_between(start.wall, end.wall), g.ms, g.at_ms, g.cpu_ms,
                checks.size());
  }
  agent::set_signal_check(nullptr);
  std::sort(worst.begin(), worst.end());
  std::sort(worst_cpu.begin(), worst_cpu.end());
  std::printf("longest stretch: median %.1f ms, worst %.1f ms (target: under 100 ms)\n", worst[worst.size() / 2],
              worst.back());
  std::printf("the same in the scan thread's processor time: median %.1f ms, worst %.1f ms\n",
              worst_cpu[worst_cpu.size() / 2], worst_cpu.back());
  return 0;
}
