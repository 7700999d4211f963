// What a scan stores besides the picture: the element tree with its empty
// landmarks pruned, the element mapping rebuilt from the tree's element lines
// (with each element's rectangle and centre in CSS pixels), the page's own
// rectangle, and the reading of the extension's scan reply.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/scan/scan_page.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "tree/tree_text.hpp"

namespace agent {

// The tree's lines: the text trimmed, split at "\n", a final "\r" dropped.
std::vector<std::string_view> tree_lines(std::string_view text);

// Drops every unnamed landmark line ("<nav>" alone) that has no element line
// below it before the tree climbs back to its depth.
std::string prune_tree(std::string_view tree);

// The mapping of the tree's element lines ({"index", "tag", "role", "name",
// "line"} under the id as written), in line order. A line the patterns cannot
// be run on is skipped.
JsonValue build_mapping(std::string_view tree);

// Adds "rect" (the hit divided by `dpr`) and "point" (its centre) to the
// entries that have a hit; hits without an entry are ignored.
void add_hit_rects(JsonValue& mapping, const std::vector<Hit>& hits, double dpr);

// [x, y, w, h] of element [1] when its entry carries a rect of four numbers.
std::optional<std::array<double, 4>> mapping_page_rect(const JsonValue& mapping);

// "{count} interactive, {settled_ms} ms settle, {sessions} sessions,
// {skipped} frames skipped, {occluded} occluded, {noise} noise".
std::string scan_summary(const ScanResult& result);

// The tree shown in place of a Chrome Web Store page.
std::string web_store_tree(std::string_view url);
// Replaces the result's tree, hits, counts and pictures for a store page.
void apply_web_store_guard(ScanResult& result);

// The extension's "scan" request.
JsonValue extension_scan_request(const JsonValue& element_config, bool marks);
// The usable items of a "hits" array: [id, [x, y, w, h], ...].
std::vector<Hit> scan_hits(const JsonValue& items);
// The extension's reply read key by key (a reply that is not an object reads
// as one without keys). The "dialog" key is the caller's to check.
ScanResult read_scan_reply(const JsonValue& reply);

}  // namespace agent
