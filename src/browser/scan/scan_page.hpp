// One DevTools-mode read of the bound tab: network settle, frame tree and the
// per-host configuration, layout metrics, the cross-process frames, per frame
// the DOM snapshot and accessibility tree (the page's screenshot right after
// its snapshot), then the filters, the numbered tree and the marks. Calls
// that do not depend on each other's replies are in flight together (the
// page's snapshot, screenshot and accessibility tree go out before the frame
// tree is asked for); the replies are read in the order above.
//
// Pixel unit ("scan pixels"): every rectangle here (viewport, frame clips,
// records, hits) is in the pixel grid of the captured screenshot, that is
// device pixels, CSS pixels times the device pixel ratio. Measured on Chromium
// at device scale factor 1 and 2 (the scan tests compare the hits with the
// page's own getBoundingClientRect): Page.captureScreenshot, layoutViewport
// and the DOMSnapshot layout boxes are in device pixels; DOM.getBoxModel
// answers in CSS pixels, so its quads alone are multiplied by `dpr`. Dividing
// a hit by `dpr` gives the element's CSS-pixel rectangle. The viewport (and
// so the page record) leaves out a scroll bar that the screenshot shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/cdp/connection.hpp"
#include "common/json.hpp"
#include "common/json_doc_fwd.hpp"
#include "common/result.hpp"
#include "tree/element_config.hpp"
#include "tree/scan_element.hpp"
#include "tree/tree_text.hpp"

namespace agent {

// What the caller hands a scan: the bound tab's session (attached, with Page,
// DOM, Accessibility and Network enabled), a copy of the scanner's
// configuration and the connection, borrowed for the scan.
struct ScanContext {
  std::string session;
  ElementConfig config;
  CdpConnection& connection;
};

// The record a page read yields.
struct ScanResult {
  std::string tree;
  std::string url;
  std::vector<Hit> hits;        // ordered by id, scan pixels
  std::string screenshot;       // JPEG with the numbered marks
  std::string screenshot_plain; // JPEG as captured
  uint64_t count = 0;
  uint64_t sessions = 0;
  uint64_t skipped = 0;
  uint64_t occluded = 0;
  uint64_t noise = 0;
  uint64_t settled_ms = 0;
  double dpr = 1.0;
};

// Every DevTools call of a scan waits this long for its reply.
inline constexpr double kScanCallSeconds = 30.0;

// The reply's "result" of `method` on `session` (the context's when none), or
// the failure's message.
Result<JsonValue> cdp_call(const ScanContext& context, std::string_view method, JsonValue params,
                           std::optional<std::string_view> session = std::nullopt);

// As cdp_call, for the large replies a scan only reads (snapshots,
// accessibility trees, screenshots).
Result<JsonDoc> cdp_call_doc(const ScanContext& context, std::string_view method, JsonValue params,
                             std::optional<std::string_view> session = std::nullopt);

// A JPEG screenshot of the bound tab's viewport (quality 75). Empty bytes when
// the reply has no "data" text.
Result<std::string> capture_screenshot(const ScanContext& context);
// The JPEG bytes of a Page.captureScreenshot reply (empty when it has no
// "data" text), or an error when the data is not base64.
Result<std::string> screenshot_bytes(JsonElement reply);

// The viewport in scan pixels and the device pixel ratio from a
// Page.getLayoutMetrics reply (1280 x 800 and 1.0 where it says nothing).
struct ViewportMetrics {
  double width = 1280;
  double height = 800;
  double dpr = 1.0;
};
ViewportMetrics read_layout_metrics(const JsonValue& reply);

// The content box of a DOM.getBoxModel reply, scaled from CSS to scan pixels;
// none when the quad is malformed.
std::optional<Rect> box_model_content_rect(const JsonValue& reply, double dpr);

// Reads the page. Fails only when the layout metrics or the screenshot cannot
// be had; every other failure drops or empties a part of the result.
Result<ScanResult> scan_page(const ScanContext& context, bool marks);

}  // namespace agent
