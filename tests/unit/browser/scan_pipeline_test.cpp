// scan_page against a real headless Chromium: frames of the same origin and
// of other sites (other host names mapped to 127.0.0.1, each site in its own
// renderer process), nested two deep, an iframe below the viewport, the hits
// against the page's own element rectangles at device scale factor 1 and 2,
// and the failures that end a scan.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <regex>

#include "browser/cdp/connection.hpp"
#include "browser/scan/scan_page.hpp"
#include "browser/support/page_server.hpp"
#include "browser/scan_support.hpp"
#include "browser/support/chromium.hpp"
#include "tree/element_config.hpp"
#include "tree/marks.hpp"

namespace agent {
namespace {

using test::HeadlessChromium;
using test::PageServer;

// --- the reply readers ------------------------------------------------------

TEST(ScanReplies, LayoutMetrics) {
  struct Case {
    const char* reply;
    double w, h, dpr;
  };
  const Case cases[] = {
      {R"({"layoutViewport":{"clientWidth":2560,"clientHeight":1600},"cssLayoutViewport":{"clientWidth":1280,"clientHeight":800}})",
       2560, 1600, 2.0},
      {R"({"layoutViewport":{"clientWidth":800,"clientHeight":600}})", 800, 600, 1.0},
      {R"({"cssLayoutViewport":{"clientWidth":900,"clientHeight":700}})", 900, 700, 1.0},
      {R"({})", 1280, 800, 1.0},
      {R"([1,2])", 1280, 800, 1.0},
      {R"({"layoutViewport":{"clientWidth":"1"},"cssLayoutViewport":{"clientWidth":640}})", 1280, 800, 2.0},
      {R"({"layoutViewport":{"clientWidth":1000,"clientHeight":500},"cssLayoutViewport":{"clientWidth":0}})", 1000, 500, 1.0},
  };
  for (const Case& c : cases) {
    ViewportMetrics m = read_layout_metrics(*parse_json(c.reply));
    EXPECT_EQ(m.width, c.w) << c.reply;
    EXPECT_EQ(m.height, c.h) << c.reply;
    EXPECT_EQ(m.dpr, c.dpr) << c.reply;
  }
}

TEST(ScanReplies, BoxModelContentIsScaledToScanPixels) {
  auto rect = box_model_content_rect(*parse_json(R"({"model":{"content":[10,20,110,20,110,70,10,70]}})"), 2.0);
  ASSERT_TRUE(rect);
  EXPECT_EQ(*rect, (Rect{20, 40, 200, 100}));
  for (const char* bad : {R"({"model":{"content":[10,20,110,20,110]}})", R"({"model":{"content":[10,20,"x",20,110,70]}})",
                          R"({"model":{}})", R"({})", R"({"model":{"content":{}}})"}) {
    EXPECT_FALSE(box_model_content_rect(*parse_json(bad), 1.0)) << bad;
  }
}

// --- live -------------------------------------------------------------------

// Three sites on one server: 127.0.0.1 (the page and its same-origin frames),
// b.test and c.test (cross-site frames, the second inside the first), and
// d.test (a cross-site frame far below the viewport). Borders and padding on
// the cross-site iframes make any confusion of their border box and content
// box visible. The same-origin iframes have neither: their documents are
// placed by the snapshot reader, which takes a frame's CSS border width as
// scan pixels and leaves its padding in.
std::string frames_page(uint16_t port) {
  const std::string p = std::to_string(port);
  return "<!doctype html><style>body{margin:0;font:16px sans-serif} button{box-sizing:border-box;"
         "position:absolute;width:130px;height:30px;padding:0;border:1px solid}"
         "iframe{position:absolute;border:0;padding:0}</style>"
         "<button style='left:20px;top:10px'>Top button</button>"
         "<iframe src='/same' style='left:20px;top:60px;width:300px;height:200px'></iframe>"
         "<iframe src='http://b.test:" + p + "/cross' style='left:360px;top:50px;width:420px;height:360px;"
         "border:4px solid #888;padding:6px'></iframe>"
         "<iframe src='http://d.test:" + p + "/far' style='left:20px;top:3000px;width:300px;height:100px'></iframe>"
         "<div style='height:4000px'></div>";
}
std::string cross_page(uint16_t port) {
  return "<!doctype html><style>body{margin:0} button{box-sizing:border-box;position:absolute;width:130px;"
         "height:30px;padding:0;border:1px solid}</style>"
         "<button style='left:15px;top:12px'>Cross button</button>"
         "<iframe src='http://c.test:" + std::to_string(port) + "/inner' style='position:absolute;left:30px;"
         "top:80px;width:250px;height:150px;border:2px solid;padding:3px'></iframe>";
}
const char* kSamePage =
    "<!doctype html><style>body{margin:0} button{box-sizing:border-box;position:absolute;width:130px;height:30px;"
    "padding:0;border:1px solid}</style><button style='left:10px;top:8px'>Same button</button>"
    "<iframe src='/same2' style='position:absolute;left:12px;top:60px;width:250px;height:100px;border:0'>"
    "</iframe>";
const char* kSame2Page =
    "<!doctype html><style>body{margin:0}</style><button style='position:absolute;left:6px;top:5px;"
    "width:140px;height:28px'>Same inner button</button>";
const char* kInnerPage =
    "<!doctype html><style>body{margin:0}</style><button style='position:absolute;left:7px;top:9px;"
    "width:150px;height:32px'>Inner button</button>";
const char* kFarPage = "<!doctype html><button>Far button</button>";

// Every button of a window and of the same-origin frames inside it, with its
// rectangle in the window's viewport (CSS pixels); for the frames it cannot
// enter, the corner of their content box, keyed "frame:" + host.
const char* kRectsScript = R"JS((() => {
  const out = {};
  const walk = (win, ox, oy) => {
    for (const b of win.document.querySelectorAll('button')) {
      const r = b.getBoundingClientRect();
      out[b.textContent] = [ox + r.left, oy + r.top, r.width, r.height];
    }
    for (const f of win.document.querySelectorAll('iframe')) {
      const r = f.getBoundingClientRect(), s = win.getComputedStyle(f);
      const x = ox + r.left + f.clientLeft + parseFloat(s.paddingLeft);
      const y = oy + r.top + f.clientTop + parseFloat(s.paddingTop);
      let inner = null;
      try { inner = f.contentWindow.document ? f.contentWindow : null; } catch (e) {}
      if (inner) walk(inner, x, y); else out['frame:' + new URL(f.src).hostname] = [x, y];
    }
  };
  walk(window, 0, 0);
  return out;
})())JS";

std::vector<std::string> browser_args(double dsf) {
  std::vector<std::string> a = {"--host-resolver-rules=MAP b.test 127.0.0.1, MAP c.test 127.0.0.1, MAP d.test 127.0.0.1",
                                "--site-per-process", "--window-size=1200,900"};
  if (dsf != 1.0) a.push_back("--force-device-scale-factor=" + std::to_string(static_cast<int>(dsf)));
  return a;
}

// The id of the numbered line that holds `text`.
std::optional<uint64_t> id_of(const std::string& tree, const std::string& text) {
  std::istringstream in(tree);
  std::string line;
  static const std::regex numbered(R"(^\s*\[(\d+)\] <)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (line.find(text) != std::string::npos && std::regex_search(line, m, numbered)) return std::stoull(m[1]);
  }
  return std::nullopt;
}

// The tree lines from the first that holds `text` back to the nearest
// "<frame>" line above it (or the head): how many frame lines precede it.
size_t frame_lines_before(const std::string& tree, const std::string& text) {
  size_t at = tree.find(text);
  if (at == std::string::npos) return SIZE_MAX;
  size_t n = 0;
  for (size_t p = tree.find("<frame>"); p != std::string::npos && p < at; p = tree.find("<frame>", p + 1)) ++n;
  return n;
}

class ScanPipelineLive : public ::testing::Test {
 protected:
  void start(double dsf) {
    server_ = std::make_unique<PageServer>();
    server_->page("/frames", frames_page(server_->port()));
    server_->page("/same", kSamePage);
    server_->page("/same2", kSame2Page);
    server_->page("/cross", cross_page(server_->port()));
    server_->page("/inner", kInnerPage);
    server_->page("/far", kFarPage);
    server_->page("/plain", "<!doctype html><title>plain</title><a href='/x'>A plain link</a>");
    browser_ = std::make_unique<HeadlessChromium>(browser_args(dsf));
    conn_ = std::make_unique<CdpConnection>(browser_->port());
    auto r = conn_->connect();
    ASSERT_TRUE(r.ok()) << r.error().message;
  }

  // Opens the frames page and waits until every frame has its button.
  test::ScanTab open_frames() {
    auto tab = test::open_scan_tab(*conn_, server_->url("/frames"));
    // The cross-site frames load on their own: wait until the deepest shows.
    for (int i = 0; i < 600; ++i) {
      auto t = conn_->call("Target.getTargets", JsonValue::object(), std::nullopt, 10.0);
      size_t loaded = 0;
      if (t) {
        for (const auto& info : (*t)["targetInfos"]) {
          if (info.value("type", "") == "iframe" && info.value("url", "").find("/inner") != std::string::npos)
            ++loaded;
        }
      }
      if (loaded) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return tab;
  }

  Result<ScanResult> scan(const test::ScanTab& tab, bool marks = true, ElementConfig config = builtin_element_config()) {
    test::trim_queue_for_scan(*conn_, false);
    ScanContext ctx{tab.session, std::move(config), *conn_};
    return scan_page(ctx, marks);
  }

  // A session of the frame whose URL contains `needle`, for reading the
  // frame's own rectangles.
  std::string frame_session(const std::string& needle) {
    auto t = conn_->call("Target.getTargets", JsonValue::object(), std::nullopt, 10.0);
    if (!t) return "";
    for (const auto& info : (*t)["targetInfos"]) {
      if (info.value("type", "") == "iframe" && info.value("url", "").find(needle) != std::string::npos) {
        auto s = conn_->call("Target.attachToTarget", JsonValue{{"targetId", info["targetId"]}, {"flatten", true}},
                             std::nullopt, 10.0);
        return s ? (*s)["sessionId"].get<std::string>() : "";
      }
    }
    return "";
  }

  std::unique_ptr<PageServer> server_;
  std::unique_ptr<HeadlessChromium> browser_;
  std::unique_ptr<CdpConnection> conn_;
};

TEST_F(ScanPipelineLive, FramesOfEveryKindAppearWithTheirElements) {
  start(1.0);
  auto tab = open_frames();
  auto r = scan(tab);
  ASSERT_TRUE(r.ok()) << r.error().message;
  const std::string& tree = r->tree;
  SCOPED_TRACE(tree);

  EXPECT_EQ(r->url, server_->url("/frames"));
  // The page, b.test, c.test inside it and d.test; the same-origin frames
  // live in the page's own process and come with its snapshot.
  EXPECT_EQ(r->sessions, 4u);
  EXPECT_EQ(r->skipped, 1u);  // d.test, far below the viewport
  EXPECT_EQ(r->dpr, 1.0);
  EXPECT_LE(r->settled_ms, 3500u);
  EXPECT_EQ(tree.find("Far button"), std::string::npos);
  for (const char* name : {"Top button", "Same button", "Same inner button", "Cross button", "Inner button"}) {
    EXPECT_TRUE(id_of(tree, name)) << name;
  }
  // Same-origin frames read with the page (frame 0); each cross-site frame
  // starts with its own frame line.
  EXPECT_EQ(frame_lines_before(tree, "Same inner button"), 0u);
  EXPECT_EQ(frame_lines_before(tree, "Cross button"), 1u);
  EXPECT_EQ(frame_lines_before(tree, "Inner button"), 2u);

  ASSERT_FALSE(r->hits.empty());
  EXPECT_EQ(r->hits.size(), r->count);
  for (size_t i = 0; i < r->hits.size(); ++i) EXPECT_EQ(r->hits[i].id, i + 1);
  EXPECT_FALSE(r->screenshot_plain.empty());
  EXPECT_NE(r->screenshot, r->screenshot_plain);  // marked

  // A second scan of the same tab finds the frames again, although
  // auto-attach is already on and their sessions are still attached.
  auto again = scan(tab, false);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->sessions, r->sessions) << again->tree;
  EXPECT_EQ(again->skipped, 1u);
  EXPECT_TRUE(id_of(again->tree, "Inner button")) << again->tree;
  EXPECT_EQ(again->screenshot, again->screenshot_plain);  // marks off

  // Cross-process frames switched off: no Target call, the page alone.
  ElementConfig off = builtin_element_config();
  off["cross_process_frames"] = false;
  auto alone = scan(tab, true, off);
  ASSERT_TRUE(alone.ok()) << alone.error().message;
  EXPECT_EQ(alone->sessions, 1u);
  EXPECT_EQ(alone->skipped, 0u);
  EXPECT_EQ(alone->tree.find("<frame>"), std::string::npos);
  EXPECT_TRUE(id_of(alone->tree, "Same inner button"));
  EXPECT_FALSE(id_of(alone->tree, "Cross button"));
}

// Hits against the page's own rectangles: CSS pixels times the device pixel
// ratio, the grid of the screenshot.
class ScanPipelineScale : public ScanPipelineLive, public ::testing::WithParamInterface<double> {};

TEST_P(ScanPipelineScale, HitsMatchThePagesOwnRectangles) {
  const double dsf = GetParam();
  start(dsf);
  auto tab = open_frames();
  auto r = scan(tab);
  ASSERT_TRUE(r.ok()) << r.error().message;
  SCOPED_TRACE(r->tree);
  EXPECT_DOUBLE_EQ(r->dpr, dsf);

  // The screenshot is the grid: the window's CSS size (scroll bar included)
  // times the ratio.
  JsonValue inner = test::evaluate_in(*conn_, tab.session, "[innerWidth, innerHeight]");
  auto image = decode_jpeg(r->screenshot_plain);
  ASSERT_TRUE(image);
  EXPECT_NEAR(image->width, inner[0].get<double>() * dsf, 1.0);
  EXPECT_NEAR(image->height, inner[1].get<double>() * dsf, 1.0);
  auto metrics = conn_->call("Page.getLayoutMetrics", JsonValue::object(), tab.session, 10.0);
  ASSERT_TRUE(metrics.ok());
  const double css_w = (*metrics)["cssLayoutViewport"]["clientWidth"].get<double>();
  const double css_h = (*metrics)["cssLayoutViewport"]["clientHeight"].get<double>();

  // The page's own rectangles, CSS pixels from the top viewport's corner.
  JsonValue top = test::evaluate_in(*conn_, tab.session, kRectsScript);
  JsonValue b = test::evaluate_in(*conn_, frame_session("b.test"), kRectsScript);
  JsonValue c = test::evaluate_in(*conn_, frame_session("c.test"), kRectsScript);
  ASSERT_TRUE(top.contains("frame:b.test") && b.contains("frame:c.test")) << top << b;
  std::map<std::string, std::array<double, 4>> expected;
  auto add = [&](const JsonValue& rects, double ox, double oy) {
    for (auto& [name, v] : rects.items()) {
      if (name.rfind("frame:", 0) == 0) continue;
      expected[name] = {ox + v[0].get<double>(), oy + v[1].get<double>(), v[2].get<double>(), v[3].get<double>()};
    }
  };
  const double bx = top["frame:b.test"][0].get<double>(), by = top["frame:b.test"][1].get<double>();
  add(top, 0, 0);
  add(b, bx, by);
  add(c, bx + b["frame:c.test"][0].get<double>(), by + b["frame:c.test"][1].get<double>());
  expected.erase("Far button");
  ASSERT_EQ(expected.size(), 5u);

  for (const auto& [name, want] : expected) {
    auto id = id_of(r->tree, name);
    ASSERT_TRUE(id) << name;
    ASSERT_LE(*id, r->hits.size());
    const Hit& h = r->hits[*id - 1];
    ASSERT_EQ(h.id, *id);
    // One device pixel of slack for layout rounding.
    EXPECT_NEAR(h.x, want[0] * dsf, 1.0) << name;
    EXPECT_NEAR(h.y, want[1] * dsf, 1.0) << name;
    EXPECT_NEAR(h.width, want[2] * dsf, 1.0) << name;
    EXPECT_NEAR(h.height, want[3] * dsf, 1.0) << name;
  }
  // The page record covers the viewport.
  EXPECT_EQ(r->hits[0], (Hit{1, 0, 0, css_w * dsf, css_h * dsf}));
}

INSTANTIATE_TEST_SUITE_P(DeviceScale, ScanPipelineScale, ::testing::Values(1.0, 2.0),
                         [](const auto& info) { return info.param == 1.0 ? "x1" : "x2"; });

// Frames of another process show only where the page around their frame
// element lets them, and are inert where it is: a frame below the edge of a
// scroll box is not read, and one behind an open modal dialog keeps its text
// and loses its controls while the dialog's own stay.
TEST_F(ScanPipelineLive, CrossProcessFramesFollowThePageAroundThem) {
  start(1.0);
  const std::string p = std::to_string(server_->port());
  server_->page("/boxed", "<!doctype html><style>body{margin:0}iframe{border:0;display:block}</style>"
                          "<div style='height:120px;overflow:auto'><div style='height:400px'></div>"
                          "<iframe src='http://c.test:" + p + "/inner' style='width:300px;height:100px'></iframe>"
                          "</div><iframe src='http://b.test:" + p + "/far' style='width:300px;height:100px'></iframe>");
  server_->page("/blocked", "<!doctype html><iframe src='http://d.test:" + p + "/far'></iframe>"
                            "<dialog id=d><button>Close the dialog</button></dialog><script>d.showModal()</script>");
  auto loaded = [&](const std::string& host) {
    for (int i = 0; i < 600; ++i) {
      auto t = conn_->call("Target.getTargets", JsonValue::object(), std::nullopt, 10.0);
      for (const auto& info : t ? (*t)["targetInfos"] : JsonValue::array()) {
        if (info.value("type", "") == "iframe" && info.value("url", "").find(host) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };

  auto boxed = test::open_scan_tab(*conn_, server_->url("/boxed"));
  ASSERT_TRUE(loaded("c.test") && loaded("b.test"));
  auto r = scan(boxed);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->sessions, 3u) << r->tree;
  EXPECT_EQ(r->skipped, 1u) << r->tree;  // c.test, below the scroll box's edge
  EXPECT_EQ(r->tree.find("Inner button"), std::string::npos) << r->tree;
  EXPECT_TRUE(id_of(r->tree, "Far button")) << r->tree;

  auto blocked = test::open_scan_tab(*conn_, server_->url("/blocked"));
  ASSERT_TRUE(loaded("d.test"));
  r = scan(blocked);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_NE(r->tree.find("Far button"), std::string::npos) << r->tree;
  EXPECT_FALSE(id_of(r->tree, "Far button")) << r->tree;
  EXPECT_TRUE(id_of(r->tree, "Close the dialog")) << r->tree;
}

TEST_F(ScanPipelineLive, FailuresThatEndOrThinTheScan) {
  start(1.0);
  (void)open_frames();  // another tab's frames are none of this page's
  auto tab = test::open_scan_tab(*conn_, server_->url("/plain"));
  for (int i = 0; i < 2; ++i) {
    // A page without frames: one quiet auto-attach round, nothing skipped.
    auto r = scan(tab);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->sessions, 1u);
    EXPECT_EQ(r->skipped, 0u);
    EXPECT_TRUE(id_of(r->tree, "A plain link")) << r->tree;
  }
  {
    // The tab's renderer crashes: every call on its session fails, the frame
    // tree's failure leaves the URL empty and the layout metrics' failure
    // ends the scan with its text.
    ASSERT_TRUE(conn_->send_and_forget("Page.crash", JsonValue::object(), tab.session).ok());
    for (int i = 0; i < 500 && conn_->has_session(tab.session); ++i) conn_->drain(60);
    ASSERT_FALSE(conn_->has_session(tab.session));  // the crash ended the session
    ScanContext ctx{tab.session, builtin_element_config(), *conn_};
    auto r = scan_page(ctx, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Page.getLayoutMetrics: the page crashed while it was being read");
  }
}

}  // namespace
}  // namespace agent
