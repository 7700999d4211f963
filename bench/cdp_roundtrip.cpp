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

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "../tests/unit/browser/support/chromium.hpp"
#include "../tests/unit/browser/support/page_server.hpp"
#include "browser/cdp/connection.hpp"
#include "browser/cdp/http.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The bare client: Beast's synchronous WebSocket, frames built by hand, the
// reply matched by its id prefix, nothing parsed.
class BareClient {
 public:
  explicit BareClient(uint16_t port) : ws_(io_) {
    auto version = agent::devtools_http_get(port, "/json/version");
    std::string url = version.value()["webSocketDebuggerUrl"].get<std::string>();
    std::string rest = url.substr(5);
    std::string host = rest.substr(0, rest.find('/'));
    std::string target = rest.substr(rest.find('/'));
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws_.read_message_max(uint64_t{256} << 20);
    ws_.auto_fragment(false);
    ws_.handshake(host, target);
    ws_.text(true);
  }

  // Sends a prepared frame for `id` and reads until the message with that id.
  const boost::beast::flat_buffer& round_trip(uint64_t id, const std::string& frame) {
    ws_.write(boost::asio::buffer(frame));
    std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
      buf_.consume(buf_.size());
      ws_.read(buf_);
      std::string_view head(static_cast<const char*>(buf_.data().data()), std::min<size_t>(buf_.size(), 32));
      if (head.rfind(prefix, 0) == 0) return buf_;
    }
  }

  std::string attach(uint64_t id, const std::string& target) {
    std::string frame = agent::JsonValue{{"id", id},
                                         {"method", "Target.attachToTarget"},
                                         {"params", {{"targetId", target}, {"flatten", true}}}}
                            .dump();
    const auto& b = round_trip(id, frame);
    auto reply = agent::JsonValue::parse(boost::beast::buffers_to_string(b.data()));
    return reply["result"]["sessionId"].get<std::string>();
  }

 private:
  boost::asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  boost::beast::flat_buffer buf_;
};

std::string command(uint64_t id, const char* method, const agent::JsonValue& params, const std::string& session) {
  agent::JsonValue m = agent::JsonValue::object();
  m["id"] = id;
  m["method"] = method;
  m["params"] = params;
  m["sessionId"] = session;
  return m.dump();
}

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
  auto created = conn.call("Target.createTarget", agent::JsonValue{{"url", pages.url("/tall")}}, std::nullopt, 30);
  if (!created) {
    std::fprintf(stderr, "createTarget: %s\n", created.error().message.c_str());
    return 1;
  }
  const std::string target = (*created)["targetId"].get<std::string>();
  auto session = conn.attach(target);
  if (!session) {
    std::fprintf(stderr, "attach: %s\n", session.error().message.c_str());
    return 1;
  }
  for (int i = 0; i < 600; ++i) {
    auto t = conn.call("Runtime.evaluate", agent::JsonValue{{"expression", "document.title"}, {"returnByValue", true}},
                       *session, 30);
    if (t && (*t)["result"]["value"] == "ready") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  BareClient bare(port);
  uint64_t bare_id = 1;
  const std::string bare_session = bare.attach(bare_id++, target);

  // 1. Small round trips, interleaved in blocks so that drift hits both.
  const agent::JsonValue eval_params{{"expression", "1"}};
  std::vector<double> ours, theirs;
  for (int i = 0; i < 20; ++i) {  // warm-up
    (void)conn.call("Runtime.evaluate", eval_params, *session, 10);
    bare.round_trip(bare_id, command(bare_id, "Runtime.evaluate", eval_params, bare_session));
    ++bare_id;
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
      std::string frame = command(bare_id, "Runtime.evaluate", eval_params, bare_session);
      auto t0 = Clock::now();
      bare.round_trip(bare_id, frame);
      auto t1 = Clock::now();
      ++bare_id;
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

    std::string frame = command(bare_id, "Page.captureScreenshot", shot, bare_session);
    auto t2 = Clock::now();
    const auto& b = bare.round_trip(bare_id, frame);
    auto t3 = Clock::now();
    ++bare_id;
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
