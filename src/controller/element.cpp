/*
 * Checks element ids and reads element data from one scan's mapping, a JSON object keyed by
 * decimal id strings. resolve_element_id accepts an id the mapping holds and otherwise builds its
 * refusal from numeric_element_ids. element_rect and describe_element look up the same string key
 * and read its "rect" or label fields. Each routine answers a non-object mapping with its refusal
 * or an empty text, never a throw, and format_seconds writes durations for messages.
 */
#include "controller/element.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace agent {

Result<int64_t> resolve_element_id(const JsonValue& mapping, const JsonValue& id) {
  std::optional<int64_t> n = json_to_int(id);
  if (!n) return Error("'" + value_text(id) + "' is not a valid element id");
  // With no mapping to check against, any integer id passes unchecked.
  if (!mapping.is_object() || mapping.empty()) return *n;
  if (mapping.contains(std::to_string(*n))) return *n;
  std::vector<int64_t> ids = numeric_element_ids(mapping);
  std::string available = "none";
  if (!ids.empty()) {
    // Only the smallest and largest ids are given: keys "3", "7" and "12" give "3-12", with gaps
    // not shown.
    auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
    available = std::to_string(*lo) + "-" + std::to_string(*hi);
  }
  return Error("no element [" + std::to_string(*n) + "] in the current element_tree (available ids: " +
               available +
               "). Ids are re-assigned on every scan — re-read the latest tree and use an id from it.");
}

std::vector<int64_t> numeric_element_ids(const JsonValue& mapping) {
  std::vector<int64_t> out;
  if (!mapping.is_object()) return out;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) {
    const std::string& key = it.key();
    // Keys with a sign or other characters, such as "-1" or "a1", are skipped.
    if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    int64_t v = 0;
    auto r = std::from_chars(key.data(), key.data() + key.size(), v);
    // from_chars fails on a key too large for int64_t, such as one of 20 digits, and that key is
    // skipped.
    if (r.ec != std::errc() || r.ptr != key.data() + key.size()) continue;
    out.push_back(v);
  }
  return out;
}

Result<std::array<double, 4>> element_rect(const JsonValue& mapping, int64_t id) {
  std::string key = std::to_string(id);
  Error geometry("element [" + key + "] has no geometry in the current scan — rescan before acting on it");
  if (!mapping.is_object()) return geometry;
  auto it = mapping.find(key);
  if (it == mapping.end() || !it->is_object()) return geometry;
  auto rect = it->find("rect");
  // The rect must be exactly four entries, each a number checked below.
  if (rect == it->end() || !rect->is_array() || rect->size() != 4) return geometry;
  std::array<double, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    const JsonValue& v = (*rect)[i];
    if (!v.is_number()) return geometry;
    out[i] = v.get<double>();
    // A point no event could carry is no geometry either.
    if (!std::isfinite(out[i])) return geometry;
  }
  return out;
}

std::string describe_element(const JsonValue& mapping, int64_t id) {
  if (!mapping.is_object()) return "";
  auto it = mapping.find(std::to_string(id));
  if (it == mapping.end() || !it->is_object()) return "";
  // The first truthy field wins, in the order name, role, tag.
  for (const char* field : {"name", "role", "tag"}) {
    auto f = it->find(field);
    if (f != it->end() && json_truthy(*f)) return "(" + value_text(*f) + ")";
  }
  return "";
}

std::string format_seconds(double seconds) {
  std::string text = positional_float_text(seconds);
  // Text without a point, such as "2", gets ".0" added; "inf", "-inf" and "NaN" are left as they
  // are.
  if (text.find('.') != std::string::npos || text == "inf" || text == "-inf" || text == "NaN") return text;
  return text + ".0";
}

}  // namespace agent
