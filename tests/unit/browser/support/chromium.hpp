// A real headless Chromium for tests and benchmarks: its own fresh profile
// folder, a debugging port the browser picks itself (read back from
// DevToolsActivePort, so parallel runs never race for a port), started through
// the test launcher in a process group of its own and killed with the whole
// group. Built once in the test support library, which bench/ links too.
// Also a wait for a tab's entry in a browser's tab list.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace agent::test {

// The launcher that adds the switches this machine needs.
std::string chromium_launcher_path();

class HeadlessChromium {
 public:
  // Starts the browser on about:blank (plus `extra_args`) and waits until its
  // DevTools endpoint answers. Throws std::runtime_error when it does not
  // come up within 60 s.
  explicit HeadlessChromium(std::vector<std::string> extra_args = {});

  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  uint16_t port() const { return port_; }
  const std::string& profile_dir() const { return profile_; }
  bool running() const { return pid_ > 0; }

  // Kills the browser's whole process group and reaps it (idempotent; safe
  // from another thread while a test waits on the browser).
  void kill();

 private:
  std::string log_path() const { return profile_ + ".log"; }

  // Independent of the client under test: a plain Beast GET of /json/version.
  static bool version_answers(uint16_t port);

  std::atomic<pid_t> pid_{-1};
  uint16_t port_ = 0;
  std::string profile_;
};

// The end of a wait for a tab's entry in the browser's "/json/list".
struct TabListing {
  bool shown = false;  // the entry showed what was asked
  std::string seen;    // what the list last showed of the tab, for a failure message
  explicit operator bool() const { return shown; }
};

// Waits until the browser's own tab list ("/json/list", read with a plain
// request of its own, not the client under test) shows page `id` at `url`
// with title `title`; an empty `url` or `title` matches any. Chrome fills a
// tab's entry in after the tab is made or navigated: a new tab has no title
// at first, and until its page gives a title the tab is titled with its
// address. Checks every 20 ms; gives up after 60 s (a failure guard for a
// loaded machine, not a measurement), so callers assert on the answer.
TabListing wait_tab_listed(uint16_t port, const std::string& id, const std::string& url,
                           const std::string& title);

}  // namespace agent::test
