// The live page scan on generated pages of 300, 3,000 and 30,000 elements in a
// real headless Chromium: the native share of a scan (parsing the replies,
// decoding the screenshot, the accessibility map, the element records, the
// filters and tree text, the marks) against the browser's own time for the
// DevTools calls of the same scan, as a ratio (target: under 0.1).
//
// The browser's time is measured with a bare WebSocket client on its own
// connection to the same tab, which sends the scan's calls in the scan's order
// and stops the clock when the reply's bytes are in, parsing nothing. The
// native stages then run on those very replies. The waits of a scan (network
// settle, the auto-attach drain) are neither: they are shown apart, next to
// the wall time of a whole scan_page. A second ratio leaves the JSON parsing
// out, since the replies' size makes it the largest native cost.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../tests/unit/browser/support/chromium.hpp"
#include "../tests/unit/browser/support/page_server.hpp"
#include "bare_client.hpp"
#include "generated_page.hpp"
#include "browser/cdp/connection.hpp"
#include "browser/cdp/http.hpp"
#include "browser/scan/scan_page.hpp"
#include "common/codec.hpp"
#include "common/json_doc.hpp"
#include "tree/marks.hpp"
#include "tree/snapshot_reader.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using agent::JsonValue;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

using bench::BareClient;
using bench::median;

using bench::generated_page;

struct CallTime {
  const char* method;
  double seconds;
  size_t bytes;
};

struct Figures {
  double browser = 0;
  std::vector<CallTime> calls;
  double parse = 0, decode = 0, ax = 0, records = 0, tree = 0, marks = 0;
  size_t records_count = 0;
  uint64_t ids = 0;
  double native() const { return parse + decode + ax + records + tree + marks; }
};

// One scan's DevTools calls through the bare client, then the native stages
// on the replies.
Figures measure(BareClient& bare, const std::string& session) {
  Figures f;
  struct Step {
    const char* method;
    JsonValue params;
  };
  JsonValue styles = JsonValue::array();
  for (auto s : agent::kSnapshotComputedStyles) styles.push_back(std::string(s));
  const std::vector<Step> steps = {
      {"Page.getFrameTree", JsonValue::object()},
      {"Page.getLayoutMetrics", JsonValue::object()},
      {"Target.setAutoAttach", JsonValue{{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}}},
      {"Target.getTargets", JsonValue::object()},
      {"Accessibility.getFullAXTree", JsonValue::object()},
      {"DOMSnapshot.captureSnapshot",
       JsonValue{{"computedStyles", styles}, {"includePaintOrder", true}, {"includeDOMRects", true}}},
      {"Page.captureScreenshot", JsonValue{{"format", "jpeg"}, {"quality", 75}, {"captureBeyondViewport", false}}},
  };
  std::vector<std::string> raw;
  for (const Step& s : steps) {
    auto t0 = Clock::now();
    raw.push_back(bare.call(s.method, s.params, session));
    double t = seconds_since(t0);
    f.browser += t;
    f.calls.push_back({s.method, t, raw.back().size()});
  }

  // Parsed as the scan parses them: the large replies as read-only
  // documents, the small ones as JsonValue.
  auto t0 = Clock::now();
  std::vector<JsonValue> replies;
  std::vector<agent::JsonDoc> docs;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i < 4) {
      replies.push_back(agent::parse_json(raw[i]).value()["result"]);
      continue;
    }
    agent::JsonDoc doc = agent::parse_json_doc(raw[i]).value();
    doc.descend(*agent::json_member(doc.root(), "result"));
    docs.push_back(std::move(doc));
  }
  f.parse = seconds_since(t0);

  const JsonValue& metrics = replies[1];
  agent::ViewportMetrics vp = agent::read_layout_metrics(metrics);

  const agent::JsonDoc &ax_reply = docs[0], &snapshot = docs[1], &shot = docs[2];
  t0 = Clock::now();
  std::string jpeg = agent::screenshot_bytes(shot.root()).value();
  f.decode = seconds_since(t0);

  t0 = Clock::now();
  agent::AxMap ax = agent::read_ax_tree(ax_reply.root());
  f.ax = seconds_since(t0);

  JsonValue config = agent::config_for_host(agent::builtin_element_config(), "127.0.0.1");
  agent::ScanSettings settings = agent::read_scan_settings(config);
  t0 = Clock::now();
  std::vector<agent::ScanElement> elements;
  agent::BackendRects rects;
  agent::read_dom_snapshot(snapshot.root(), 0, 0, {0, 0, vp.width, vp.height}, 0, 0, ax, settings, elements, rects);
  f.records = seconds_since(t0);
  f.records_count = elements.size();

  t0 = Clock::now();
  agent::ElementTree tree = agent::build_element_tree(elements, config, vp.width, vp.height);
  f.tree = seconds_since(t0);
  f.ids = tree.count;

  t0 = Clock::now();
  std::string marked = agent::mark_screenshot(jpeg, elements, true);
  f.marks = seconds_since(t0);
  if (marked.empty()) std::fprintf(stderr, "marking gave nothing\n");
  return f;
}

}  // namespace

// Arguments, when given, name the page sizes to run (element counts).
int main(int argc, char** argv) {
  agent::test::PageServer pages;
  std::vector<size_t> sizes = {300, 3000, 30000};
  if (argc > 1) {
    sizes.clear();
    for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<size_t>(std::stoul(argv[i])));
  }
  for (size_t n : sizes) pages.route("/gen" + std::to_string(n), generated_page(n));
  agent::test::HeadlessChromium browser({"--window-size=1280,900"});
  const uint16_t port = browser.port();

  agent::CdpConnection conn(port);
  if (auto c = conn.connect(); !c) {
    std::fprintf(stderr, "connect: %s\n", c.error().message.c_str());
    return 1;
  }
  BareClient bare(port);

  std::printf("scan of generated pages: native share against the browser's time for the same DevTools calls\n");
  std::printf("(medians of 5 runs; ms)\n\n");
  std::printf("%8s %9s %9s %7s %9s | %7s %7s %7s %7s %7s %7s | %8s %8s\n", "elements", "browser", "native", "ratio",
              "no-parse", "parse", "base64", "ax", "records", "tree", "marks", "scan", "settle");
  for (size_t n : sizes) {
    const std::string url = pages.url("/gen" + std::to_string(n));
    auto tab = bench::open_ready_tab(conn, url, {"Page.enable", "DOM.enable", "Accessibility.enable", "Network.enable"}, 60);
    if (!tab) return 1;
    const std::string& target = tab->target;
    const std::string* session = &tab->session;
    std::string bare_session = bare.attach(target);
    (void)bare.call("Accessibility.enable", JsonValue::object(), bare_session);
    (void)bare.call("DOM.enable", JsonValue::object(), bare_session);

    std::vector<double> browser_s, native_s, parse_s, decode_s, ax_s, records_s, tree_s, marks_s, scan_s, settle_s;
    std::vector<Figures> runs;
    (void)measure(bare, bare_session);  // warm-up
    for (int run = 0; run < 5; ++run) {
      Figures f = measure(bare, bare_session);
      browser_s.push_back(f.browser);
      native_s.push_back(f.native());
      parse_s.push_back(f.parse);
      decode_s.push_back(f.decode);
      ax_s.push_back(f.ax);
      records_s.push_back(f.records);
      tree_s.push_back(f.tree);
      marks_s.push_back(f.marks);
      runs.push_back(std::move(f));

      conn.clear_events();
      agent::ScanContext ctx{*session, agent::builtin_element_config(), conn};
      auto t0 = Clock::now();
      auto r = agent::scan_page(ctx, true);
      scan_s.push_back(seconds_since(t0));
      if (!r) {
        std::fprintf(stderr, "scan_page: %s\n", r.error().message.c_str());
        return 1;
      }
      settle_s.push_back(static_cast<double>(r->settled_ms) / 1e3);
    }
    // The second ratio leaves out the JSON parsing, which the connection does
    // for every reply and which dominates on large replies.
    std::vector<double> ratios, unparsed;
    for (size_t i = 0; i < native_s.size(); ++i) {
      ratios.push_back(native_s[i] / browser_s[i]);
      unparsed.push_back((native_s[i] - parse_s[i]) / browser_s[i]);
    }
    std::printf("%8zu %9.1f %9.1f %7.3f %9.3f | %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f | %8.1f %8.1f\n", n,
                median(browser_s) * 1e3, median(native_s) * 1e3, median(ratios), median(unparsed),
                median(parse_s) * 1e3,
                median(decode_s) * 1e3, median(ax_s) * 1e3, median(records_s) * 1e3, median(tree_s) * 1e3,
                median(marks_s) * 1e3, median(scan_s) * 1e3, median(settle_s) * 1e3);
    const Figures& last = runs.back();
    std::printf("%8s browser per call:", "");
    for (const CallTime& c : last.calls)
      std::printf(" %s %.1f ms/%zu KB;", c.method, c.seconds * 1e3, c.bytes / 1024);
    size_t reply_bytes = 0;
    for (const CallTime& c : last.calls) reply_bytes += c.bytes;
    std::printf("\n%8s records %zu, ids %llu, parse %.1f ns/byte of %zu KB of replies\n", "", last.records_count,
                static_cast<unsigned long long>(last.ids), median(parse_s) * 1e9 / static_cast<double>(reply_bytes),
                reply_bytes / 1024);
    (void)conn.call("Target.closeTarget", JsonValue{{"targetId", target}}, std::nullopt, 30);
  }
  return 0;
}
