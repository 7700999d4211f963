/*
 * Turns the scanned element list into what the model reads and the controller acts on: a numbered
 * text tree and one rectangle per numbered record. build_element_tree runs the passes in a fixed
 * order on one shared list: occlusion and noise removal first, then the page record goes in at
 * index 0, ids are handed out in list order, hits are gathered, depths are worked out from parent
 * links, and each record becomes one indented line. The page record must be inserted before
 * numbering so that it keeps id 1 and numbering starts at 2. Page text passes through
 * neutralise_page_text and keep_on_one_line, so it cannot take the form of a numbered element
 * line.
 */
#include "tree/tree_text.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "tree/element_config.hpp"
#include "tree/filters.hpp"

namespace agent {
namespace {

constexpr size_t kDepthChainLimit = 200;
constexpr std::string_view kZeroWidthSpace = "\u200B";

// Format characters (Unicode category Cf) are skipped like whitespace below, so an invisible
// prefix cannot keep the check from seeing a leading '<' or '['.
bool is_format_char(char32_t c) { return general_category(c) == "Cf"; }

// A line of page text must never take the form of an element line ("[n] <tag",
// which the element mapping reads) nor start with "<" (which would read as a
// bare landmark, or as the tree's own "<frame>" and "</element>" lines). An
// invisible zero-width space breaks the form and leaves the text as it looks.
std::string neutralise_page_text(const std::string& text) {
  // Steps over leading whitespace and format characters one code point at a time; utf8_next moves
  // `next` past the code point it decodes.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    char32_t c = utf8_next(text, next);
    if (!is_unicode_whitespace(c) && !is_format_char(c)) break;
    pos = next;
  }
  // Empty text, or text made only of whitespace and format characters, is returned unchanged.
  if (pos >= text.size()) return text;
  // Example: "  <nav>" becomes "  " + zero-width space + "<nav>", so the line no longer starts
  // with '<'.
  if (text[pos] == '<') {
    std::string out = text.substr(0, pos);
    out += kZeroWidthSpace;
    out.append(text, pos, std::string::npos);
    return out;
  }
  // Only a '[' followed by a code point that passes is_numeric is broken: "[12] <a" becomes "[" +
  // zero-width space + "12] <a". A lone trailing '[' or "[x" is left as it is.
  if (text[pos] == '[' && pos + 1 < text.size()) {
    size_t after = pos + 1;
    size_t probe = after;
    if (is_numeric(utf8_next(text, probe))) {
      std::string out = text.substr(0, after);
      out += kZeroWidthSpace;
      out.append(text, after, std::string::npos);
      return out;
    }
  }
  return text;
}

// Values from the page are printed as they are, except that nothing may break
// the line: the tree is read back line by line.
void keep_on_one_line(std::string& line) {
  for (char& ch : line) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
}

// Builds "<tag attrs>name</tag>", or "<tag attrs />" when the name is empty. The role is left out
// when it equals the tag, so a button with role "button" and name "Go" prints
// "<button>Go</button>".
std::string interactive_item(const ScanElement& e) {
  std::string open = e.tag;
  auto attr = [&](std::string_view text) {
    open += ' ';
    open += text;
  };
  if (e.type) attr("type=\"" + *e.type + "\"");
  if (!e.role.empty() && e.role != e.tag) attr("role=\"" + e.role + "\"");
  if (e.href) attr("href=\"" + *e.href + "\"");
  if (e.value) attr("value=\"" + *e.value + "\"");
  if (e.checked) attr("checked");
  // A set `expanded` prints "expanded" when true and "collapsed" when false; an unset one prints
  // nothing.
  if (e.expanded) attr(*e.expanded ? "expanded" : "collapsed");
  if (e.editable) attr("editable");
  if (e.name.empty()) return "<" + open + " />";
  return "<" + open + ">" + e.name + "</" + e.tag + ">";
}

// Kinds 'v', 't' and 'a' get a bracketed line only when numbered; an unnumbered text record falls
// through to the plain, neutralised text at the end. Landmarks ('l') are never numbered. An empty
// name yields an empty string, which render_element_tree skips.
std::string record_content(const ScanElement& e) {
  if (e.id && e.kind == 'v') {
    return "[" + std::to_string(*e.id) + "] <page scrollable>the whole page</page>";
  }
  if (e.id && e.kind == 't') return "[" + std::to_string(*e.id) + "] <text>" + e.name + "</text>";
  if (e.id && e.kind == 'a') return "[" + std::to_string(*e.id) + "] " + interactive_item(e);
  if (e.kind == 'l') {
    std::string label = e.role.empty() ? e.tag : e.tag + " role=\"" + e.role + "\"";
    if (e.name.empty()) return "<" + label + ">";
    return "<" + label + ">" + e.name + "</" + e.tag + ">";
  }
  return neutralise_page_text(e.name);
}

}  // namespace

void insert_page_element(std::vector<ScanElement>& elements, double viewport_width,
                         double viewport_height) {
  ScanElement page;
  page.id = 1;
  page.tag = "page";
  page.parent = -1;
  page.node = ~uint64_t{0};
  page.document = 0;
  page.frame = 0;
  page.x = 0;
  page.y = 0;
  page.width = viewport_width;
  page.height = viewport_height;
  page.paint_order = -1;
  page.kind = 'v';
  elements.insert(elements.begin(), std::move(page));
}

// c starts at 1, the page record's id, and each numbered record takes ++c, so ids run from 2 up to
// max_elements. Example with max_elements 3 and four interactive records: they get 2 and 3, and
// the last two become unnumbered text. Text needs width ≥ 40, height ≥ 12, area ≥ 800 and at least
// 12 characters: 40×12 fails on area (480), while 40×20 passes. Returns 1 when nothing beyond the
// page is numbered.
uint64_t number_elements(std::vector<ScanElement>& elements, uint64_t max_elements) {
  uint64_t c = 1;
  for (ScanElement& e : elements) {
    if (e.kind == 'a') {
      if (c < max_elements) {
        e.id = ++c;
      } else {
        e.kind = 't';
        e.id.reset();
      }
    } else if (e.kind == 't') {
      if (c < max_elements && e.width >= 40 && e.height >= 12 && e.width * e.height >= 800 &&
          char_count(e.name) >= 12) {
        e.id = ++c;
      }
    }
  }
  return c;
}

std::vector<Hit> collect_hits(const std::vector<ScanElement>& elements) {
  std::vector<Hit> hits;
  for (const ScanElement& e : elements) {
    if (e.id) hits.push_back({*e.id, e.x, e.y, e.width, e.height});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.id < b.id; });
  return hits;
}

// Walks up from each record whose depth is still unset, stopping at a record with no parent, at an
// ancestor whose depth is already known, or at the chain limit. It then assigns depths top-down,
// so each record is climbed past at most once per walk.
std::vector<uint64_t> element_depths(const std::vector<ScanElement>& elements) {
  constexpr uint64_t kUnset = ~uint64_t{0};
  ParentIndex parents(elements);
  std::vector<uint64_t> depth(elements.size(), kUnset);
  std::vector<size_t> chain;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (depth[i] != kUnset) continue;
    chain.assign(1, i);
    size_t cur = i;
    int64_t base = -1;
    while (true) {
      std::optional<size_t> p = parents.parent_of(cur);
      // At the limit base stays -1, so the topmost record of the chain gets depth 0, the same as a
      // real root.
      if (!p || chain.size() >= kDepthChainLimit) break;
      if (depth[*p] != kUnset) {
        base = static_cast<int64_t>(depth[*p]);
        break;
      }
      // A parent chain that loops ends like one that is too long.
      chain.push_back(*p);
      cur = *p;
    }
    int64_t d = base;
    // Fills from the top of the chain down. Example: chain [i, p, q] where q's parent has depth 2
    // gives q 3, p 4 and i 5.
    for (size_t k = chain.size(); k-- > 0;) {
      ++d;
      depth[chain[k]] = static_cast<uint64_t>(d);
    }
  }
  return depth;
}

std::string render_element_tree(const std::vector<ScanElement>& elements,
                                const std::vector<uint64_t>& depths) {
  std::string out = "<element>";
  for (size_t i = 0; i < elements.size(); ++i) {
    const ScanElement& e = elements[i];
    // A frame change is judged against the previous record in the list, even one whose own line is
    // skipped, and the "<frame>" line is printed before the empty-content check.
    if (i > 0 && e.frame != elements[i - 1].frame) out += "\n  <frame>";
    std::string content = record_content(e);
    if (content.empty()) continue;
    keep_on_one_line(content);
    out += '\n';
    uint64_t depth = i < depths.size() ? depths[i] : 0;
    // Depth d indents 2(d+1) spaces, so root records sit two spaces in, under "<element>"; a
    // record past the end of `depths` is read as depth 0.
    out.append(static_cast<size_t>(2 * (depth + 1)), ' ');
    out += content;
  }
  out += "\n</element>";
  return out;
}

ElementTree build_element_tree(std::vector<ScanElement>& elements, const JsonValue& config,
                               double viewport_width, double viewport_height) {
  ElementTree out;
  out.occluded = apply_occlusion(elements, config, viewport_width, viewport_height);
  remove_marked(elements);
  out.noise = drop_noise(elements, config);
  // Inserted after the occlusion and noise passes, so those passes never see or drop the page
  // record, and before numbering, so it keeps id 1.
  insert_page_element(elements, viewport_width, viewport_height);
  out.count = number_elements(elements, config_limit(config, "max_elements", 300));
  out.hits = collect_hits(elements);
  // Depths are computed on the final list, so their indexes line up with the records rendered.
  out.tree = render_element_tree(elements, element_depths(elements));
  return out;
}

}  // namespace agent
