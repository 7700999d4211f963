// The overlay script text, the page-call expressions and the overlay's
// request payloads: the texts the page and the extension receive.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "browser/overlay/cursor.hpp"
#include "browser/overlay/expressions.hpp"
#include "browser/session/overlay_script.hpp"
#include "browser/session/bind.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;

// A unique temporary folder made from a mkdtemp template. It is removed with its contents on
// destruction, and any removal error is ignored.
class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "overlay-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path write(const std::string& name, const std::string& bytes) const {
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path_ / name, std::ios::binary) << bytes;
    return path_ / name;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The stylesheet becomes a quoted string literal assigned to Vornesk_CSS, followed by a newline
// and the script unchanged.
TEST(OverlayScript, JoinsTheStylesheetLiteralAndTheScript) {
  EXPECT_EQ(build_overlay_script("a{}", "x()"), "var Vornesk_CSS = \"a{}\";\nx()");
  // Escapes: quote, backslash, the five short control escapes, other control
  // characters as \u00xx; DEL and non-ASCII stay as they are.
  EXPECT_EQ(build_overlay_script("q\"b\\\b\t\n\f\r\x01\x1f\x7f é ✓", ""),
            "var Vornesk_CSS = \"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é ✓\";\n");
  // The script is never touched.
  EXPECT_EQ(build_overlay_script("", "a\n\"b\"\\"), "var Vornesk_CSS = \"\";\na\n\"b\"\\");
}

// The result is empty when either path is missing, is a folder, or holds bytes that are not valid
// UTF-8, such as \xff.
TEST(OverlayScript, EitherFileUnreadableGivesNothing) {
  TempFolder dir;
  auto css = dir.write("glow.css", "p{}");
  auto js = dir.write("glow.js", "go()");
  auto bad = dir.write("bad.js", "go(\xff)");
  EXPECT_EQ(read_overlay_script(css, js), "var Vornesk_CSS = \"p{}\";\ngo()");
  EXPECT_EQ(read_overlay_script(css, bad), "");
  EXPECT_EQ(read_overlay_script(bad, js), "");
  EXPECT_EQ(read_overlay_script(dir.path() / "missing.css", js), "");
  EXPECT_EQ(read_overlay_script(css, dir.path()), "");  // a folder is no file
}

// The first result is kept even when it is empty. Later calls ignore both edits to the files and
// different paths, while a separate instance reads afresh.
TEST(OverlayScript, KeptForLifeOnceBuilt) {
  TempFolder dir;
  auto css = dir.write("glow.css", "p{}");
  auto js = dir.write("glow.js", "go(\xc3)");  // cut UTF-8
  OverlayScriptOnce once;
  EXPECT_EQ(once.get(css, js), "");
  dir.write("glow.js", "go()");  // mended: too late
  EXPECT_EQ(once.get(css, js), "");

  OverlayScriptOnce other;
  EXPECT_EQ(other.get(css, js), "var Vornesk_CSS = \"p{}\";\ngo()");
  dir.write("glow.js", "changed()");
  auto js2 = dir.write("second.js", "second()");
  EXPECT_EQ(other.get(css, js), "var Vornesk_CSS = \"p{}\";\ngo()");
  EXPECT_EQ(other.get(css, js2), "var Vornesk_CSS = \"p{}\";\ngo()");
}

TEST(OverlayScript, TheRealWebAssetsBuild) {
  // AGENT_SOURCE_DIR points at the source tree, so this reads the shipped glow assets.
  const fs::path glow = fs::path(AGENT_SOURCE_DIR) / "host/Vornesk/web/browser/glow";
  const std::string text = read_overlay_script(glow / "glow.css", glow / "glow.js");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.rfind("var Vornesk_CSS = \"", 0), 0u);
  EXPECT_NE(text.find("data-Vornesk"), std::string::npos);
}

TEST(OverlayExpressions, CoordinatesHaveOneDecimal) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{12.34, "12.3"}, {12.36, "12.4"}, {100, "100.0"}, {0, "0.0"},   {-3.25, "-3.2"},
               {-0.04, "-0.0"}, {1e6, "1000000.0"}, {std::numeric_limits<double>::quiet_NaN(), "null"},
               {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : cases) EXPECT_EQ(coordinate_text(c.v), c.text) << c.v;
}

TEST(OverlayExpressions, ExactCallTexts) {
  // The centre is x+w/2, y+h/2, so 10+15=25 and 20+20=40. The small rect gives 0.175, printed as
  // 0.2.
  const CursorPoint c = rect_centre({10, 20, 30, 40});
  EXPECT_EQ(c.x, 25);
  EXPECT_EQ(c.y, 40);
  // Each call is guarded by "window.__X &&", so a page without the function yields a falsy value
  // instead of throwing.
  EXPECT_EQ(cursor_to_expression(c.x, c.y), "window.__VorneskCursor && window.__VorneskCursor(25.0,40.0)");
  const CursorPoint small = rect_centre({0.1, 0.1, 0.15, 0.15});
  EXPECT_EQ(cursor_to_expression(small.x, small.y),
            "window.__VorneskCursor && window.__VorneskCursor(0.2,0.2)");
  EXPECT_EQ(cursor_place_expression(1.25, 2),
            "window.__VorneskCursorPlace && window.__VorneskCursorPlace(1.2,2.0)");
  EXPECT_STREQ(kCursorPlaceNowhereExpression,
               "window.__VorneskCursorPlace && window.__VorneskCursorPlace(null,null)");
  EXPECT_EQ(scroll_probe_expression(5, 6.06),
            "window.__VorneskScrollProbe && window.__VorneskScrollProbe(5.0,6.1)");
  EXPECT_EQ(scrape_glow_expression(true), "window.__VorneskScrapeGlow && window.__VorneskScrapeGlow(true)");
  EXPECT_EQ(scrape_glow_expression(false), "window.__VorneskScrapeGlow && window.__VorneskScrapeGlow(false)");
  // Text arguments are escaped as JSON strings, and non-ASCII characters stay as they are.
  EXPECT_EQ(say_expression("say \"hi\"\n"), "window.__VorneskSay && window.__VorneskSay(\"say \\\"hi\\\"\\n\")");
  EXPECT_EQ(scrape_feed_expression("é"), "window.__VorneskScrapeFeed && window.__VorneskScrapeFeed(\"é\")");
}

TEST(OverlayExpressions, LayoutMetricsProbe) {
  auto probe = [](const char* reply) { return probe_from_layout_metrics(*parse_json(reply)); };
  // Halves go to the even neighbour; the CSS viewport wins.
  EXPECT_EQ(probe(R"({"cssVisualViewport": {"pageX": 10.5, "pageY": 11.5},
                      "visualViewport": {"pageX": 99, "pageY": 99}})"),
            JsonValue::parse("[-1, -1, 10, 12]"));
  EXPECT_EQ(probe(R"({"visualViewport": {"pageX": 3, "pageY": 2.5}})"), JsonValue::parse("[-1, -1, 3, 2]"));
  // layoutViewport is not read, so this gives zeros.
  EXPECT_EQ(probe(R"({"layoutViewport": {"pageX": 3}})"), JsonValue::parse("[-1, -1, 0, 0]"));
  // A value that is not a number counts as 0.
  EXPECT_EQ(probe(R"({"cssVisualViewport": {"pageX": "7", "pageY": null}})"), JsonValue::parse("[-1, -1, 0, 0]"));
  // Values beyond the int64 range clamp to its maximum and minimum. A non-object reply gives
  // zeros.
  EXPECT_EQ(probe(R"({"cssVisualViewport": {"pageX": 1e300, "pageY": -1e300}})"),
            JsonValue::array({-1, -1, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}));
  EXPECT_EQ(probe("[]"), JsonValue::parse("[-1, -1, 0, 0]"));
}

// Numbers print with a decimal point, and non-finite ones become null. Unlike the page
// expressions, 0.175 is not rounded here.
TEST(OverlayRequests, Payloads) {
  EXPECT_EQ(to_json_line(cursor_point_request("place", std::nullopt)),
            R"({"type": "cursor", "op": "place", "x": null, "y": null})");
  EXPECT_EQ(to_json_line(cursor_point_request("to", CursorPoint{25, 0.175})),
            R"({"type": "cursor", "op": "to", "x": 25.0, "y": 0.175})");
  EXPECT_EQ(to_json_line(cursor_point_request("to", CursorPoint{std::numeric_limits<double>::infinity(), 1})),
            R"({"type": "cursor", "op": "to", "x": null, "y": 1.0})");
  EXPECT_EQ(to_json_line(scroll_probe_request({1, 2.5, std::numeric_limits<double>::quiet_NaN(), 4})),
            R"({"type": "scroll_probe", "rect": [1.0, 2.5, null, 4.0]})");
  EXPECT_EQ(to_json_line(scrape_glow_request(true)), R"({"type": "cursor", "op": "scrape_on", "only": true})");
  EXPECT_EQ(to_json_line(scrape_glow_request(false)), R"({"type": "cursor", "op": "scrape_off", "only": true})");
  EXPECT_EQ(to_json_line(next_tab_key_event("rawKeyDown")),
            R"({"type": "rawKeyDown", "key": "PageDown", "code": "PageDown", "windowsVirtualKeyCode": 34, )"
            R"("nativeVirtualKeyCode": 34, "modifiers": 2})");
}

}  // namespace
}  // namespace agent
