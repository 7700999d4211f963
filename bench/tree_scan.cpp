// Native time of a scan's page work after the DevTools calls: snapshot reader,
// occlusion and noise filters, tree text, and marks (decode, draw, encode),
// on the recorded 3,000-element page and on generated pages of 3,000 and
// 30,000 elements of the same shape. Time per element should stay flat as
// the page grows; the run ends by printing that ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "common/json.hpp"
#include "common/json_doc.hpp"
#include "tree/element_config.hpp"
#include "tree/marks.hpp"
#include "tree/snapshot_reader.hpp"
#include "tree/tree_text.hpp"

namespace {

using agent::JsonValue;

// Reads the whole file as raw bytes; binary mode keeps the content exactly as stored, with no
// line-ending translation.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One page in every form a scan needs: the snapshot as a JsonValue for counting and building, the
// same snapshot as a JsonDoc for the reader, accessibility info keyed by backend node id, and the
// screenshot that marks are drawn on.
struct Page {
  JsonValue snapshot;
  std::shared_ptr<agent::JsonDoc> doc;  // the snapshot as the scan reads it
  agent::AxMap ax;
  std::string jpeg;
  size_t elements = 0;  // element nodes in the snapshot
};

// Counts nodes whose nodeType is 1 (DOM element) across every document; text nodes (type 3) are
// left out.
size_t count_elements(const JsonValue& snapshot) {
  size_t n = 0;
  for (const auto& doc : snapshot["documents"]) {
    for (const auto& t : doc["nodes"]["nodeType"]) n += t.get<int>() == 1;
  }
  return n;
}

std::string fixture(const std::string& file) {
  return std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/snapshots/" + file;
}

// Built once on first call, through a static local, and shared by every later caller; the snapshot
// file is read and parsed twice, once for each form.
const Page& recorded_page() {
  static const Page page = [] {
    Page p;
    p.snapshot = *agent::parse_json(read_bytes(fixture("big.snapshot.json")));
    p.doc = std::make_shared<agent::JsonDoc>(*agent::parse_json_doc(read_bytes(fixture("big.snapshot.json"))));
    p.ax = agent::read_ax_tree(agent::parse_json_doc(read_bytes(fixture("big.ax.json")))->root());
    p.jpeg = read_bytes(fixture("big.jpg"));
    p.elements = count_elements(p.snapshot);
    return p;
  }();
  return page;
}

// Rows of a link, a button and a text, four 320 x 16 rows to a line, like the
// recorded page: the first 50 lines are in the viewport, the rest below it.
Page generated_page(size_t elements) {
  // The screenshot is borrowed from the recorded page, so marks cost the same picture work on
  // every page.
  Page p;
  p.jpeg = recorded_page().jpeg;
  std::vector<std::string> strings;
  std::map<std::string, int64_t> index;
  // Interns strings into the snapshot's shared table and returns the index: the first "auto" gets
  // 0, and every later "auto" gets 0 again.
  auto str = [&](const std::string& s) {
    auto it = index.find(s);
    if (it != index.end()) return it->second;
    strings.push_back(s);
    return index[s] = static_cast<int64_t>(strings.size() - 1);
  };
  // Column arrays: the first five have one entry per DOM node, the second five one entry per
  // laid-out box.
  JsonValue parent = JsonValue::array(), name = JsonValue::array(), type = JsonValue::array(),
            backend = JsonValue::array(), attrs = JsonValue::array();
  JsonValue node_index = JsonValue::array(), bounds = JsonValue::array(),
            styles = JsonValue::array(), text = JsonValue::array(), paint = JsonValue::array();
  // A style row of nine string indices; the two variants below differ from it only at position 0,
  // or at positions 6 and 7.
  JsonValue plain = JsonValue::array({str("auto"), str("auto"), str("visible"), str("1"), str("0px"),
                                      str("0px"), str("visible"), str("visible"), str("static")});
  JsonValue pointer = plain;
  pointer[0] = str("pointer");
  JsonValue row_style = plain;
  row_style[6] = str("hidden");
  row_style[7] = str("hidden");
  // Backend ids start at 1 and rise with each node, so every node's id is unique and can key the
  // accessibility map.
  int64_t next_backend = 1;
  // Returns the new node's index, which is its position in the node columns; the root passes -1 as
  // parent.
  auto node = [&](int64_t par, const char* nm, int ty, JsonValue a = JsonValue::array()) {
    int64_t n = static_cast<int64_t>(name.size());
    parent.push_back(par);
    name.push_back(str(nm));
    type.push_back(ty);
    backend.push_back(next_backend++);
    attrs.push_back(std::move(a));
    return n;
  };
  // Paint order is the box's 1-based position in the layout list, so painting follows creation
  // order; txt -1 means the box has no text.
  auto box = [&](int64_t n, double x, double y, double w, double h, const JsonValue& st,
                 int64_t txt = -1) {
    node_index.push_back(n);
    bounds.push_back(JsonValue::array({x, y, w, h}));
    styles.push_back(st);
    text.push_back(txt);
    paint.push_back(static_cast<int64_t>(node_index.size()));
  };
  int64_t html = node(-1, "HTML", 1);
  int64_t body = node(html, "BODY", 1);
  int64_t rows = node(body, "DIV", 1);
  // With 3000 requested, 1000 rows are made; height is ceil(1000 / 4) * 16 = 4000 px, and 30000
  // gives 40000 px. Each row adds four element nodes, so count_elements reports 3 + 4 * 1000 =
  // 4003.
  size_t row_count = elements / 3;
  double height = static_cast<double>((row_count + 3) / 4) * 16;
  box(html, 0, 0, 1280, height, plain);
  box(body, 0, 0, 1280, height, plain);
  box(rows, 0, 0, 1280, height, plain);
  for (size_t i = 0; i < row_count; ++i) {
    // Four rows per line: row 5 sits at x 320, y 16.
    double x = static_cast<double>(i % 4) * 320, y = static_cast<double>(i / 4) * 16;
    std::string n = std::to_string(i);
    int64_t row = node(rows, "DIV", 1, JsonValue::array({str("class"), str("row")}));
    box(row, x, y, 320, 16, row_style);
    int64_t a = node(row, "A", 1, JsonValue::array({str("href"), str("/item/" + n)}));
    box(a, x, y + 3, 60, 14, pointer);
    int64_t at = node(a, "#text", 3);
    box(at, x, y + 3, 60, 14, pointer, str("Item " + n));
    int64_t b = node(row, "BUTTON", 1, JsonValue::array({str("type"), str("button")}));
    box(b, x + 66, y + 1, 60, 15, plain);
    int64_t bt = node(b, "#text", 3);
    box(bt, x + 72, y + 2, 48, 14, plain, str("Add " + n));
    int64_t s = node(row, "SPAN", 1);
    box(s, x + 132, y + 3, 180, 14, plain);
    int64_t st = node(s, "#text", 3);
    box(st, x + 132, y + 3, 180, 14, plain, str("Price of item number " + n));
    // Only the link and the button get accessibility entries; the span has none.
    agent::AxNodeInfo link;
    link.role = "link";
    link.name = "Item " + n;
    p.ax[backend[static_cast<size_t>(a)].get<int64_t>()] = link;
    agent::AxNodeInfo button;
    button.role = "button";
    button.name = "Add " + n;
    p.ax[backend[static_cast<size_t>(b)].get<int64_t>()] = button;
  }
  JsonValue nodes = {{"parentIndex", std::move(parent)}, {"nodeType", std::move(type)},
                     {"nodeName", std::move(name)},      {"backendNodeId", std::move(backend)},
                     {"attributes", std::move(attrs)}};
  JsonValue layout = {{"nodeIndex", std::move(node_index)}, {"styles", std::move(styles)},
                      {"bounds", std::move(bounds)},        {"text", std::move(text)},
                      {"paintOrders", std::move(paint)}};
  JsonValue doc = {{"nodes", std::move(nodes)}, {"layout", std::move(layout)},
                   {"scrollOffsetX", 0}, {"scrollOffsetY", 0}};
  // The strings table is stored last, after every str call has filled it.
  p.snapshot = {{"documents", JsonValue::array({std::move(doc)})}, {"strings", strings}};
  p.elements = count_elements(p.snapshot);
  // Serialised and parsed again so the reader gets the same document form it gets from the
  // recorded page.
  p.doc = std::make_shared<agent::JsonDoc>(*agent::parse_json_doc(p.snapshot.dump()));
  return p;
}

// Caches pages by requested element count. References into std::map stay valid when later entries
// are added, so pages built for the benchmarks are reused by main.
const Page& generated(size_t elements) {
  static std::map<size_t, Page> pages;
  auto it = pages.find(elements);
  if (it == pages.end()) it = pages.emplace(elements, generated_page(elements)).first;
  return it->second;
}

// Seconds summed over every scan call that is given this object.
struct StageTimes {
  double reader = 0, filters_and_tree = 0, marks = 0;
};

// One scan's page work; returns the id count so nothing is optimised away.
uint64_t scan(const Page& page, const JsonValue& config, const agent::ScanSettings& settings,
              StageTimes& times) {
  using clock = std::chrono::steady_clock;
  // Times three stages in a row: the reader fills elements and rects, the tree is built from those
  // elements, and the marks are drawn on the screenshot for them.
  auto t0 = clock::now();
  std::vector<agent::ScanElement> elements;
  agent::BackendRects rects;
  agent::read_dom_snapshot(page.doc->root(), 0, 0, {0, 0, 1280, 800}, 0, 0, page.ax, settings,
                           elements, rects);
  auto t1 = clock::now();
  agent::ElementTree tree = agent::build_element_tree(elements, config, 1280, 800);
  auto t2 = clock::now();
  std::string marked = agent::mark_screenshot(page.jpeg, elements, true);
  auto t3 = clock::now();
  times.reader += std::chrono::duration<double>(t1 - t0).count();
  times.filters_and_tree += std::chrono::duration<double>(t2 - t1).count();
  times.marks += std::chrono::duration<double>(t3 - t2).count();
  benchmark::DoNotOptimize(marked.data());
  return tree.count;
}

// Config and settings are built before the timed loop, so they are not counted; the counters then
// divide the summed stage times by the iteration count.
void run(benchmark::State& state, const Page& page) {
  JsonValue config = agent::config_for_host(agent::builtin_element_config(), "127.0.0.1");
  agent::ScanSettings settings = agent::read_scan_settings(config);
  StageTimes times;
  for (auto _ : state) benchmark::DoNotOptimize(scan(page, config, settings, times));
  double n = static_cast<double>(state.iterations());
  state.counters["elements"] = static_cast<double>(page.elements);
  state.counters["reader_ms"] = times.reader / n * 1e3;
  state.counters["filters_tree_ms"] = times.filters_and_tree / n * 1e3;
  state.counters["marks_ms"] = times.marks / n * 1e3;
  // Leaves the marks out, because their cost follows the picture rather than the number of
  // elements.
  state.counters["page_ns_per_element"] =
      (times.reader + times.filters_and_tree) / n * 1e9 / static_cast<double>(page.elements);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(page.elements));
}

void BM_RecordedPage3000(benchmark::State& state) { run(state, recorded_page()); }
void BM_GeneratedPage(benchmark::State& state) {
  run(state, generated(static_cast<size_t>(state.range(0))));
}

// Each Arg reaches BM_GeneratedPage as state.range(0), the requested element count.
BENCHMARK(BM_RecordedPage3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratedPage)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond);

// Median per-element time of the page stages (reader, filters, tree text;
// the marks cost per picture, not per element) over a few runs.
double ns_per_element(const Page& page) {
  JsonValue config = agent::config_for_host(agent::builtin_element_config(), "127.0.0.1");
  agent::ScanSettings settings = agent::read_scan_settings(config);
  std::vector<double> runs;
  // Nine single scans; after sorting, index 4 is the median, so one slow run does not move the
  // result.
  for (int i = 0; i < 9; ++i) {
    StageTimes t;
    scan(page, config, settings, t);
    runs.push_back((t.reader + t.filters_and_tree) * 1e9 / static_cast<double>(page.elements));
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

}  // namespace

// The registered benchmarks run first; the per-element ratio is measured separately afterwards, on
// the same cached pages.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double small = ns_per_element(generated(3000));
  double large = ns_per_element(generated(30000));
  double recorded = ns_per_element(recorded_page());
  std::printf("\nper-element time of reader + filters + tree text (median of 9):\n");
  std::printf("  recorded 3,000: %.1f ns   generated 3,000: %.1f ns   generated 30,000: %.1f ns\n",
              recorded, small, large);
  // A ratio of 1.0 means each element costs the same at 30,000 as at 3,000; above 1.0, per-element
  // cost rises as the page grows.
  std::printf("  ratio 30,000 / 3,000 (flat is 1.0): %.2f\n", large / small);
  return 0;
}
