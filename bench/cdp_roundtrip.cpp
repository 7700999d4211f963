// DevTools round trips through CdpConnection::call against a bare Beast
// WebSocket client sending the same frames to the same headless Chromium, side
// by side in one run (absolute times are noisy here; the ratio is the figure):
//  1. "Runtime.evaluate" of 1 on a page session, 1,000 calls each: medians.
//  2. One large reply, a full-page screenshot of a tall page of noise: the
//     time to receive and parse it against the time to receive it alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/unit/browser/support/chromium.hpp"
#include "../tests/unit/browser/support/page_server.hpp"
#include "browser/cdp/connection.hpp"
#include "bare_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using bench::BareClient;
using bench::median;

const char* kTallPage = R"(<!doctype html><html><body style="margin:0">
<canvas id="c" width="1200" height="8000" style="display:block"></canvas>
<script>
const c = document.getElementById('c'), g = c.getContext('2d');
const img = g.createImageData(1200, 8000), d = img.data;
let x = 2463534242;
for (let i = 0; i < d.length; i += 4) {
  x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
  d[i] = x & 255; d[i + 1] = (x >>> 8) & 255; d[i + 2] = (x >>> 16) & 255; d[i + 3] = 255;
}
g.putImageData(img, 0, 0);
document.title = 'ready';
</script></body></html>)";

}  // namespace

int main() {
  agent::test::PageServer pages;
  pages.route("/tall", kTallPage);
  agent::test::HeadlessChromium browser;
  const uint16_t port = browser.port();

  agent::CdpConnection conn(port);
  auto tab = bench::open_ready_tab(conn, pages.url("/tall"), {}, 30);
  if (!tab) return 1;
  const std::string& target = tab->target;
  const std::string* session = &tab->session;

  BareClient bare(port);
  const std::string bare_session = bare.attach(target);

  // 1. Small round trips, interleaved in blocks so that drift hits both.
  const agent::JsonValue eval_params{{"expression", "1"}};
  std::vector<double> ours, theirs;
  for (int i = 0; i < 20; ++i) {  // warm-up
    (void)conn.call("Runtime.evaluate", eval_params, *session, 10);
    (void)bare.call("Runtime.evaluate", eval_params, bare_session);
  }
  for (int block = 0; block < 10; ++block) {
    for (int i = 0; i < 100; ++i) {
      auto t0 = Clock::now();
      auto r = conn.call("Runtime.evaluate", eval_params, *session, 10);
      auto t1 = Clock::now();
      if (!r) {
        std::fprintf(stderr, "evaluate: %s\n", r.error().message.c_str());
        return 1;
      }
      ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    for (int i = 0; i < 100; ++i) {
      // Built before the clock starts, as CdpConnection builds its own inside.
      const uint64_t id = bare.next_id();
      std::string frame = BareClient::command(id, "Runtime.evaluate", eval_params, bare_session);
      auto t0 = Clock::now();
      bare.round_trip(id, frame);
      auto t1 = Clock::now();
      theirs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  double m_ours = median(ours), m_theirs = median(theirs);
  std::printf("Runtime.evaluate \"1\", %zu calls each\n", ours.size());
  std::printf("  CdpConnection::call   median %9.1f us\n", m_ours);
  std::printf("  bare Beast client     median %9.1f us\n", m_theirs);
  std::printf("  ratio                        %9.2f\n", m_ours / m_theirs);

  // 2. One large reply.
  const agent::JsonValue shot{{"format", "jpeg"},
                              {"quality", 100},
                              {"captureBeyondViewport", true},
                              {"clip", {{"x", 0}, {"y", 0}, {"width", 1200}, {"height", 8000}, {"scale", 1}}}};
  std::vector<double> call_ms, recv_ms, parse_ms;
  size_t frame_bytes = 0;
  for (int run = 0; run < 3; ++run) {
    auto t0 = Clock::now();
    auto r = conn.call("Page.captureScreenshot", shot, *session, 120);
    auto t1 = Clock::now();
    if (!r) {
      std::fprintf(stderr, "captureScreenshot: %s\n", r.error().message.c_str());
      return 1;
    }
    call_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

    const uint64_t id = bare.next_id();
    std::string frame = BareClient::command(id, "Page.captureScreenshot", shot, bare_session);
    auto t2 = Clock::now();
    const auto& b = bare.round_trip(id, frame);
    auto t3 = Clock::now();
    recv_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    frame_bytes = b.size();

    std::string_view text(static_cast<const char*>(b.data().data()), b.size());
    auto t4 = Clock::now();
    auto parsed = agent::parse_json(text);
    auto t5 = Clock::now();
    if (!parsed) return 1;
    parse_ms.push_back(std::chrono::duration<double, std::milli>(t5 - t4).count());
  }
  double c = median(call_ms), r = median(recv_ms);
  std::printf("Page.captureScreenshot of a 1200x8000 page, %.1f MB frame, %zu runs each\n",
              frame_bytes / 1048576.0, call_ms.size());
  std::printf("  CdpConnection::call (receive + parse)  median %8.1f ms\n", c);
  std::printf("  bare Beast client (receive only)       median %8.1f ms\n", r);
  std::printf("  ratio                                         %8.2f\n", c / r);
  std::printf("  (parse_json of the frame alone         median %8.1f ms)\n", median(parse_ms));
  return 0;
}
