/*
 * Turns the text tree and the extension's scan reply into what the scanner state keeps. Tree text
 * is split by tree_lines, which both prune_tree and build_mapping use: prune_tree drops landmark
 * lines with no element beneath, and build_mapping parses each "[id] <tag ...>" line with three
 * regexes compiled once, into an object keyed by id. add_hit_rects then attaches rectangles
 * divided by the pixel ratio, and mapping_page_rect reads back entry "1". The remaining functions
 * read the reply key by key with defaults, and replace a web store page's results with a fixed
 * tree.
 */
#include "browser/scanner/element_mapping.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>

#include "browser/session/scanner_inner.hpp"
#include "common/codec.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace agent {
namespace {

// The three patterns: an element line with its id, tag and remainder; the text between a closing
// ">" and the next "</"; and the value of a role attribute.
struct LinePatterns {
  Regex tree_line;
  Regex tag_text;
  Regex role_attr;
};

// Compiled once per process; the patterns are fixed, so a failure to compile
// is a build mistake and unwinds as one.
const LinePatterns& patterns() {
  // A function-local static, so the language guarantees one initialisation even when threads call
  // this at the same time.
  static const LinePatterns p = [] {
    auto compile = [](std::string_view pattern) {
      auto re = Regex::compile(pattern);
      if (!re) throw std::logic_error(re.error().message);
      return std::move(re).value();
    };
    return LinePatterns{compile(R"(^\s*\[(\d+)\]\s*<([a-zA-Z0-9_-]+)(.*)$)"),
                        compile(R"re(>([^<]*)</)re"), compile(R"re(role="([^"]*)")re")};
  }();
  return p;
}

// Two spaces per level: four leading spaces read as depth 2, and a fifth odd space is dropped by
// the division; tabs are not counted.
size_t depth_of(std::string_view line) {
  size_t spaces = 0;
  while (spaces < line.size() && line[spaces] == ' ') ++spaces;
  return spaces / 2;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A bare landmark is an opening tag alone on its line: "<nav>" qualifies, "<a>x</a>" and "<br/>"
// do not, and the frame and element markers are excluded.
bool is_bare_landmark(std::string_view t) {
  if (t.empty() || !starts_with(t, "<")) return false;
  if (t.find("</") != std::string_view::npos || ends_with(t, "/>")) return false;
  return t != "<frame>" && t != "<element>" && t != "</element>";
}

// Walks forward from the landmark: an element marker or a line at its depth or shallower ends the
// search with no hit, frame markers are passed over at any depth, and the first deeper line
// starting with "[" is an element under it.
bool landmark_has_element(const std::vector<std::string_view>& lines, size_t at) {
  size_t d = depth_of(lines[at]);
  for (size_t i = at + 1; i < lines.size(); ++i) {
    std::string_view t = trim(lines[i]);
    if (t == "<element>" || t == "</element>") return false;
    if (t == "<frame>") continue;
    if (depth_of(lines[i]) <= d) return false;
    if (starts_with(t, "[")) return true;
  }
  return false;
}

// Ids written in ASCII digits that fit; anything else is 0.
int64_t parse_index(std::string_view digits) {
  if (digits.empty()) return 0;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    int digit = c - '0';
    // Checked before multiplying, so the value never passes INT64_MAX: "9223372036854775808" fails
    // at its last digit (922337203685477580 exceeds 922337203685477579) and reads 0.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// Empty when the search errored, found nothing, or group 1 did not take part.
std::string group_text(const Result<std::optional<RegexMatch>>& m) {
  if (!m.ok() || !*m) return std::string();
  auto g = (*m)->group(1);
  return g ? std::string(*g) : std::string();
}

// Accepts an unsigned number or a non-negative signed one; negative, fractional or non-number
// values count as absent.
std::optional<uint64_t> count_field(const JsonValue& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

// Decodes the base64 text to raw bytes; a missing, non-string or undecodable value reads as empty,
// which the scan's store step treats as no picture.
std::string picture_field(const JsonValue& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return std::string();
  auto bytes = base64_decode(it->get_ref<const std::string&>(), Base64Alphabet::Standard,
                             Base64Padding::Canonical);
  return bytes ? std::move(*bytes) : std::string();
}

}  // namespace

std::vector<std::string_view> tree_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Trimming first drops leading and trailing blank lines, and an all-blank text gives no lines at
  // all rather than one empty line.
  text = trim(text);
  if (text.empty()) return lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Dropping the "\r" makes CRLF text split like LF text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string prune_tree(std::string_view tree) {
  std::vector<std::string_view> lines = tree_lines(tree);
  std::string out;
  bool first = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Each landmark is judged against the whole original tree, so an outer landmark with an
    // element deep inside is kept even when the landmarks between them are dropped.
    if (is_bare_landmark(trim(lines[i])) && !landmark_has_element(lines, i)) continue;
    // The separator goes only between kept lines, so the output has no trailing newline.
    if (!first) out += '\n';
    out += lines[i];
    first = false;
  }
  return out;
}

JsonValue build_mapping(std::string_view tree) {
  const LinePatterns& p = patterns();
  JsonValue mapping = JsonValue::object();
  for (std::string_view line : tree_lines(tree)) {
    // A regex error on a line is treated like no match and the line is skipped.
    auto m = p.tree_line.find(line);
    if (!m.ok() || !*m) continue;
    std::string id(*(*m)->group(1));
    std::string tag(*(*m)->group(2));
    std::string_view rest = (*m)->group(3).value_or(std::string_view());
    // Worked example: for `[3] <button role="tab">Save</button>` the id is "3", the tag "button",
    // the name "Save" and the role "tab".
    std::string name(trim(group_text(p.tag_text.find(rest))));
    std::string role = group_text(p.role_attr.find(rest));
    JsonValue record = JsonValue::object();
    // The key keeps the id as written while index holds its number: "007" is keyed "007" with
    // index 7, and an id too large for int64 gets index 0.
    record["index"] = parse_index(id);
    record["tag"] = std::move(tag);
    record["role"] = std::move(role);
    record["name"] = std::move(name);
    record["line"] = std::string(trim(line));
    // A repeated id takes the new record in the old entry's place.
    mapping[id] = std::move(record);
  }
  return mapping;
}

void add_hit_rects(JsonValue& mapping, const std::vector<Hit>& hits, double dpr) {
  for (const Hit& hit : hits) {
    auto entry = mapping.find(std::to_string(hit.id));
    if (entry == mapping.end() || !entry->is_object()) continue;
    // Worked example: at dpr 2 a hit of 100, 40, 80, 20 becomes rect [50, 20, 40, 10] and point
    // [70, 25].
    double x = hit.x / dpr, y = hit.y / dpr, w = hit.width / dpr, h = hit.height / dpr;
    (*entry)["rect"] = JsonValue::array({json_finite_or_null(x), json_finite_or_null(y), json_finite_or_null(w),
                                         json_finite_or_null(h)});
    (*entry)["point"] = JsonValue::array({json_finite_or_null(x + w * 0.5), json_finite_or_null(y + h * 0.5)});
  }
}

std::optional<std::array<double, 4>> mapping_page_rect(const JsonValue& mapping) {
  if (!mapping.is_object()) return std::nullopt;
  // Only the entry keyed exactly "1" is read; a key such as "01" is not.
  auto page = mapping.find("1");
  if (page == mapping.end() || !page->is_object()) return std::nullopt;
  auto rect = page->find("rect");
  // Anything other than an array of exactly four numbers gives no rectangle.
  if (rect == page->end() || !rect->is_array() || rect->size() != 4) return std::nullopt;
  std::array<double, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    const JsonValue& v = (*rect)[i];
    if (!v.is_number()) return std::nullopt;
    out[i] = v.get<double>();
  }
  return out;
}

std::string scan_summary(const ScanResult& r) {
  return std::to_string(r.count) + " interactive, " + std::to_string(r.settled_ms) + " ms settle, " +
         std::to_string(r.sessions) + " sessions, " + std::to_string(r.skipped) + " frames skipped, " +
         std::to_string(r.occluded) + " occluded, " + std::to_string(r.noise) + " noise";
}

std::string web_store_tree(std::string_view url) {
  return "<element>\n  [1] <page scrollable>the whole page</page>\n    " + std::string(url) +
         " is the Chrome Web Store, which the agent is not allowed to use: leave it with "
         "navigate_tab back, update_tab or new_tab\n</element>";
}

// Only web store URLs are touched; the hit with id 1 is kept so the fixed tree's [1] still gets
// its rectangle, and both pictures are emptied so no picture of the store page is stored.
void apply_web_store_guard(ScanResult& result) {
  if (!is_web_store_url(result.url)) return;
  result.tree = web_store_tree(result.url);
  std::vector<Hit> page_only;
  for (const Hit& hit : result.hits)
    if (hit.id == 1) page_only.push_back(hit);
  result.hits = std::move(page_only);
  result.count = 1;
  result.occluded = 0;
  result.noise = 0;
  result.screenshot.clear();
  result.screenshot_plain.clear();
}

JsonValue extension_scan_request(const JsonValue& element_config, bool marks) {
  JsonValue request = JsonValue::object();
  request["type"] = "scan";
  request["overlay"] = element_config;
  request["marks"] = marks;
  request["screenshot"] = true;
  return request;
}

// Items need at least two entries, with a non-negative integer id and a rectangle of four numbers;
// any other item is skipped, and entries after the second are ignored.
std::vector<Hit> scan_hits(const JsonValue& items) {
  std::vector<Hit> hits;
  if (!items.is_array()) return hits;
  for (const JsonValue& item : items) {
    if (!item.is_array() || item.size() < 2) continue;
    const JsonValue& id = item[0];
    uint64_t n;
    if (id.is_number_unsigned()) {
      n = id.get<uint64_t>();
    } else if (id.is_number_integer() && id.get<int64_t>() >= 0) {
      n = static_cast<uint64_t>(id.get<int64_t>());
    } else {
      continue;
    }
    const JsonValue& rect = item[1];
    if (!rect.is_array() || rect.size() != 4) continue;
    bool numbers = true;
    for (const JsonValue& v : rect) numbers = numbers && v.is_number();
    if (!numbers) continue;
    hits.push_back(Hit{n, rect[0].get<double>(), rect[1].get<double>(), rect[2].get<double>(),
                       rect[3].get<double>()});
  }
  return hits;
}

ScanResult read_scan_reply(const JsonValue& reply) {
  ScanResult r;
  if (!reply.is_object()) return r;
  if (auto hits = reply.find("hits"); hits != reply.end()) r.hits = scan_hits(*hits);
  if (auto tree = reply.find("tree"); tree != reply.end() && tree->is_string()) r.tree = tree->get<std::string>();
  r.count = count_field(reply, "count").value_or(0);
  r.sessions = count_field(reply, "sessions").value_or(0);
  r.skipped = count_field(reply, "skipped").value_or(0);
  r.occluded = count_field(reply, "occluded").value_or(0);
  r.noise = count_field(reply, "noise").value_or(0);
  r.screenshot = picture_field(reply, "screenshot");
  r.screenshot_plain = picture_field(reply, "screenshot_plain");
  if (auto url = reply.find("url"); url != reply.end() && url->is_string()) r.url = url->get<std::string>();
  if (auto settled = reply.find("settled_ms"); settled != reply.end() && settled->is_number()) {
    // Worked example: 12.5 rounds to 13, -0.5 rounds to -1, which the next check turns to 0, and
    // NaN also fails ms > 0 and reads 0.
    double ms = std::round(settled->get<double>());  // halves away from zero
    if (!(ms > 0)) {
      r.settled_ms = 0;
    } else if (ms >= 18446744073709551615.0) {
      r.settled_ms = std::numeric_limits<uint64_t>::max();
    } else {
      r.settled_ms = static_cast<uint64_t>(ms);
    }
  }
  // A missing or non-number ratio reads as 1.
  if (auto dpr = reply.find("dpr"); dpr != reply.end() && dpr->is_number()) r.dpr = dpr->get<double>();
  else r.dpr = 1.0;
  return r;
}

}  // namespace agent
