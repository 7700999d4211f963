// Helpers shared by the page-scanner tests: fixture loading, a small builder
// for DOM snapshot replies, and the offline scan of a recorded page.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/json_doc.hpp"
#include "tree/element_config.hpp"
#include "tree/marks.hpp"
#include "tree/scan_element.hpp"
#include "tree/snapshot_reader.hpp"
#include "tree/tree_text.hpp"

namespace agent::tree_test {

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string snapshot_path(const std::string& file) {
  return std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/snapshots/" + file;
}

inline JsonValue load_json(const std::string& path) {
  std::string error;
  auto v = parse_json(read_bytes(path), &error);
  EXPECT_TRUE(v.has_value()) << path << ": " << error;
  return v ? *v : JsonValue();
}

// A reply as the scan reads it: a read-only document.
inline JsonDoc doc_of(std::string_view text) {
  std::string error;
  auto d = parse_json_doc(text, &error);
  EXPECT_TRUE(d.has_value()) << error;
  return d ? std::move(*d) : *parse_json_doc("null");
}
inline JsonDoc doc_from(const JsonValue& value) { return doc_of(value.dump()); }

// A recorded page read offline the way a scan reads its main frame.
struct RecordedScan {
  std::vector<ScanElement> elements;  // numbered, page record first
  BackendRects backend_rects;
  ElementTree result;
  std::string jpeg;
  double width = 0, height = 0;
};

inline RecordedScan scan_recorded(const std::string& name,
                                  const JsonValue& config = builtin_element_config()) {
  RecordedScan out;
  JsonValue snapshot = load_json(snapshot_path(name + ".snapshot.json"));
  JsonValue metrics = load_json(snapshot_path(name + ".metrics.json"));
  AxMap ax = read_ax_tree(doc_of(read_bytes(snapshot_path(name + ".ax.json"))).root());
  out.jpeg = read_bytes(snapshot_path(name + ".jpg"));
  out.width = metrics["layoutViewport"]["clientWidth"].get<double>();
  out.height = metrics["layoutViewport"]["clientHeight"].get<double>();
  JsonValue host_config = config_for_host(config, "127.0.0.1");
  ScanSettings settings = read_scan_settings(host_config);
  double m = settings.viewport_margin;
  double sx = snapshot["documents"][0].value("scrollOffsetX", 0.0);
  double sy = snapshot["documents"][0].value("scrollOffsetY", 0.0);
  read_dom_snapshot(doc_from(snapshot).root(), 0, 0, Rect{-m, -m, out.width + 2 * m, out.height + 2 * m}, -sx, -sy,
                    ax, settings, out.elements, out.backend_rects, 0);
  out.result = build_element_tree(out.elements, host_config, out.width, out.height);
  return out;
}

// The numbered record whose name is `name` (nullptr when none).
inline const ScanElement* by_name(const std::vector<ScanElement>& elements,
                                  const std::string& name) {
  for (const auto& e : elements) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace agent::tree_test
