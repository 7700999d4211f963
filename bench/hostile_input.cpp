// Readers fed what a hostile page or peer can send: objects with many keys,
// snapshots whose frames name documents again and again, many large
// overlapping boxes, and one long text shared by many nodes. Each row runs
// at two or three sizes; the time per item should stay about flat as the
// size grows (the earlier forms grew with the square of it or worse).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/json_doc.hpp"
#include "tree/element_config.hpp"
#include "tree/filters.hpp"
#include "tree/snapshot_reader.hpp"

namespace {

using agent::JsonValue;

std::string object_with_keys(size_t keys) {
  std::string text = "{";
  for (size_t i = 0; i < keys; ++i) {
    if (i) text += ",";
    text += "\"key" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

void BM_ParseJsonManyKeys(benchmark::State& state) {
  const size_t keys = static_cast<size_t>(state.range(0));
  const std::string text = object_with_keys(keys);
  for (auto _ : state) benchmark::DoNotOptimize(agent::parse_json(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseJsonManyKeys)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_JsonDocToValueManyKeys(benchmark::State& state) {
  const auto doc = agent::parse_json_doc(object_with_keys(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(agent::to_json_value(doc->root()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_JsonDocToValueManyKeys)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Large boxes at random places and paint orders over as many small records,
// in one frame, with parents a few levels up: about the shape of a page
// built to make occlusion slow.
std::vector<agent::ScanElement> overlapping_boxes(size_t each) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pos(0, 900), paint(0, 1000);
  std::vector<agent::ScanElement> out;
  for (size_t i = 0; i < 2 * each; ++i) {
    agent::ScanElement e;
    const bool big = i % 2 == 0;
    e.kind = big ? 'l' : 'a';
    e.name = big ? "" : "Item";
    e.node = i;
    e.parent = i >= 3 ? static_cast<int64_t>(i - 3) : -1;
    e.x = pos(rng);
    e.y = pos(rng) * 0.6;
    e.width = big ? 600 : 20;
    e.height = big ? 400 : 20;
    e.paint_order = static_cast<int64_t>(paint(rng));
    out.push_back(std::move(e));
  }
  return out;
}

void BM_OcclusionManyOccluders(benchmark::State& state) {
  const std::vector<agent::ScanElement> list = overlapping_boxes(static_cast<size_t>(state.range(0)));
  const JsonValue config = agent::builtin_element_config();
  // The working copy is refilled in place, outside the clock: making and
  // freeing a list this large is not the pass being measured.
  std::vector<agent::ScanElement> copy;
  for (auto _ : state) {
    state.PauseTiming();
    copy = list;
    state.ResumeTiming();
    benchmark::DoNotOptimize(agent::apply_occlusion(copy, config, 1280, 800));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(list.size()));
}
BENCHMARK(BM_OcclusionManyOccluders)->Arg(10000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond);

// The floor for the row above on this machine: one plain pass over the same
// lists that reads what occlusion reads of each record and writes its kind,
// as any pass must at least. Its per-item growth from the smallest size to
// the largest is memory, not method.
void BM_OcclusionFloorOnePass(benchmark::State& state) {
  const std::vector<agent::ScanElement> list = overlapping_boxes(static_cast<size_t>(state.range(0)));
  std::vector<agent::ScanElement> copy;
  for (auto _ : state) {
    state.PauseTiming();
    copy = list;
    state.ResumeTiming();
    double sum = 0;
    for (agent::ScanElement& e : copy) {
      sum += e.x + e.y + e.width * e.height + static_cast<double>(e.paint_order + e.parent) +
             static_cast<double>(e.frame + e.document + e.node);
      if (e.kind == 'a') e.kind = 't';
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(list.size()));
}
BENCHMARK(BM_OcclusionFloorOnePass)->Arg(10000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond);

std::string join_ints(const std::vector<int64_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s + "]";
}

// Two documents whose `frames` frame elements each name document 0 or
// document 1: read once per mention, nine levels deep, this is
// (2 x frames)^9 records.
void BM_SnapshotFramesNamingDocumentsAgain(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  std::string documents;
  for (int d = 0; d < 2; ++d) {
    std::vector<int64_t> parent{-1}, name{0}, type{1}, cd_index, cd_value, node_index{0};
    std::string bounds = "[[0,0,1280,800]";
    for (int k = 0; k < frames; ++k) {
      const int64_t n = static_cast<int64_t>(parent.size());
      parent.push_back(0);
      name.push_back(1);
      type.push_back(1);
      cd_index.push_back(n);
      cd_value.push_back(k % 2);
      node_index.push_back(n);
      bounds += ",[10,10,400,300]";
    }
    documents += std::string(d ? "," : "") + R"({"nodes": {"parentIndex": )" + join_ints(parent) +
                 R"(, "nodeName": )" + join_ints(name) + R"(, "nodeType": )" + join_ints(type) +
                 R"(, "contentDocumentIndex": {"index": )" + join_ints(cd_index) + R"(, "value": )" +
                 join_ints(cd_value) + R"(}}, "layout": {"nodeIndex": )" + join_ints(node_index) +
                 R"(, "bounds": )" + bounds + "]}}";
  }
  const auto doc = agent::parse_json_doc(R"({"strings": ["HTML", "IFRAME"], "documents": [)" + documents + "]}");
  const agent::ScanSettings settings = agent::read_scan_settings(agent::builtin_element_config());
  size_t records = 0;
  for (auto _ : state) {
    std::vector<agent::ScanElement> elements;
    agent::BackendRects rects;
    agent::read_dom_snapshot(doc->root(), 0, 0, {0, 0, 1280, 800}, 0, 0, {}, settings, elements, rects);
    records = elements.size();
  }
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_SnapshotFramesNamingDocumentsAgain)->Arg(12)->Arg(120)->Unit(benchmark::kMicrosecond);

// `nodes` paragraphs and as many bare text nodes that all show one 100 KB
// text: cut once per string, not collapsed whole once per node.
void BM_SharedLongText(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  std::string text = std::string(50000, ' ');
  while (text.size() < 100000) text += "shared words ";
  std::vector<int64_t> parent{-1, 0, 1}, name{0, 1, 2}, type{1, 1, 1}, node_index{0, 1}, texts{-1, -1};
  std::string bounds = "[[0,0,1280,800],[0,0,1280,800]";
  for (int i = 0; i < nodes; ++i) {
    const int64_t p = static_cast<int64_t>(parent.size());
    parent.insert(parent.end(), {1, p, 2});
    name.insert(name.end(), {3, 4, 4});
    type.insert(type.end(), {1, 3, 3});
    node_index.insert(node_index.end(), {p, p + 1, p + 2});
    texts.insert(texts.end(), {5, 5, 5});
    bounds += ",[0,0,500,20],[0,0,500,20],[0,0,500,20]";
  }
  const std::string reply = R"({"strings": ["HTML", "BODY", "DIV", "P", "#text", )" + JsonValue(text).dump() +
                            R"(], "documents": [{"nodes": {"parentIndex": )" + join_ints(parent) +
                            R"(, "nodeName": )" + join_ints(name) + R"(, "nodeType": )" + join_ints(type) +
                            R"(}, "layout": {"nodeIndex": )" + join_ints(node_index) + R"(, "bounds": )" +
                            bounds + R"(], "text": )" + join_ints(texts) + "}}]}";
  const auto doc = agent::parse_json_doc(reply);
  const agent::ScanSettings settings = agent::read_scan_settings(agent::builtin_element_config());
  for (auto _ : state) {
    std::vector<agent::ScanElement> elements;
    agent::BackendRects rects;
    agent::read_dom_snapshot(doc->root(), 0, 0, {0, 0, 1280, 800}, 0, 0, {}, settings, elements, rects);
    benchmark::DoNotOptimize(elements.data());
  }
  state.SetItemsProcessed(state.iterations() * 2 * nodes);
}
BENCHMARK(BM_SharedLongText)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
