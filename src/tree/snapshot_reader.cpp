#include "tree/snapshot_reader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/text.hpp"
#include "tree/classify.hpp"

namespace agent {
namespace {

constexpr int kTypeElement = 1;
constexpr int kTypeText = 3;
constexpr int kOverflowAncestorLimit = 40;

const JsonValue* member(const JsonValue* object, std::string_view key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

const JsonValue* array_member(const JsonValue* object, std::string_view key) {
  const JsonValue* v = member(object, key);
  return v && v->is_array() ? v : nullptr;
}

// An entry of an integer array; anything but a signed 64-bit integer is -1.
int64_t read_int(const JsonValue& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? -1
                                                                          : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return -1;
}

std::vector<int64_t> int_array(const JsonValue* arr) {
  std::vector<int64_t> out;
  if (!arr) return out;
  out.reserve(arr->size());
  for (const auto& e : *arr) out.push_back(read_int(e));
  return out;
}

double read_number(const JsonValue& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  if (v.is_number_float()) return v.get<double>();
  return 0.0;
}

int64_t at_or(const std::vector<int64_t>& v, int64_t i, int64_t fallback) {
  return i >= 0 && static_cast<uint64_t>(i) < v.size() ? v[static_cast<size_t>(i)] : fallback;
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

// Builds a white-space-collapsed text piece by piece, keeping at most `limit`
// scalar values of it: the consumers only ever show a clipped prefix, and a
// bounded text keeps deep inline nesting linear in time and memory.
class Collapser {
 public:
  explicit Collapser(size_t limit) : limit_(limit) {}
  bool full() const { return chars_ >= limit_; }
  void feed(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size() && !full()) {
      size_t start = pos;
      unsigned char b = static_cast<unsigned char>(text[pos]);
      bool space;
      if (b < 0x80) {
        ++pos;
        space = b == ' ' || (b >= 0x09 && b <= 0x0D);
      } else {
        space = is_unicode_whitespace(utf8_next(text, pos));
      }
      if (space) {
        pending_ = true;
        continue;
      }
      if (pending_ && chars_ > 0) {
        out_.push_back(' ');
        if (++chars_ >= limit_) break;
      }
      pending_ = false;
      out_.append(text.substr(start, pos - start));
      ++chars_;
    }
  }
  std::string& text() { return out_; }
  size_t chars() const { return chars_; }

 private:
  std::string out_;
  size_t chars_ = 0;
  size_t limit_;
  bool pending_ = false;
};

// The text clipped as clip_text would clip the full text of which `text`
// (holding `chars` scalar values) is the collapsed prefix.
std::string clip_prefix(std::string_view text, size_t chars, uint64_t max) {
  if (chars <= max) return std::string(text);
  std::string out(cut_chars(text, max == 0 ? 0 : static_cast<size_t>(max - 1)));
  out += "\u2026";
  return out;
}

struct Memo {
  std::string text;
  size_t chars = 0;
};

class DocumentReader {
 public:
  DocumentReader(const JsonValue& snapshot, const JsonValue* documents, uint64_t document,
                 uint64_t frame, const Rect& clip, double dx, double dy, const AxMap& ax,
                 const ScanSettings& settings, std::vector<ScanElement>& elements,
                 BackendRects& backend_rects, uint32_t depth)
      : snapshot_(snapshot),
        documents_(documents),
        document_(document),
        frame_(frame),
        clip_(clip),
        dx_(dx),
        dy_(dy),
        ax_(ax),
        settings_(settings),
        elements_(elements),
        backend_rects_(backend_rects),
        depth_(depth) {
    strings_ = array_member(&snapshot, "strings");
    doc_ = &(*documents)[static_cast<size_t>(document)];
    build();
  }

  void run() {
    element_pass();
    text_pass();
  }

 private:
  // ---- tables ----
  void build() {
    const JsonValue* nodes = member(doc_, "nodes");
    const JsonValue* layout = member(doc_, "layout");
    parent_ = int_array(array_member(nodes, "parentIndex"));
    const JsonValue* names = array_member(nodes, "nodeName");
    name_ = int_array(names);
    type_ = int_array(array_member(nodes, "nodeType"));
    backend_ = int_array(array_member(nodes, "backendNodeId"));
    attributes_ = array_member(nodes, "attributes");
    count_ = name_.size();
    all_ = std::max({count_, parent_.size(), type_.size(), backend_.size()});

    clickable_.assign(all_, 0);
    checked_.assign(all_, 0);
    mark_index_set(member(nodes, "isClickable"), clickable_);
    mark_index_set(member(nodes, "inputChecked"), checked_);

    content_doc_.assign(all_, -1);
    input_value_.assign(all_, kNoValue);
    pairs(member(nodes, "contentDocumentIndex"), content_doc_);
    pairs(member(nodes, "inputValue"), input_value_);

    layout_node_ = int_array(array_member(layout, "nodeIndex"));
    paint_ = int_array(array_member(layout, "paintOrders"));
    box_text_ = int_array(array_member(layout, "text"));
    bounds_ = array_member(layout, "bounds");
    styles_ = array_member(layout, "styles");
    layout_of_.assign(all_, -1);
    for (size_t b = 0; b < layout_node_.size(); ++b) {
      int64_t n = layout_node_[b];
      if (n >= 0 && static_cast<uint64_t>(n) < all_ && layout_of_[static_cast<size_t>(n)] < 0) {
        layout_of_[static_cast<size_t>(n)] = static_cast<int64_t>(b);
      }
    }

    // Children in increasing index order, as offsets into one flat list.
    child_start_.assign(all_ + 1, 0);
    for (int64_t p : parent_) {
      if (p >= 0 && static_cast<uint64_t>(p) < all_) ++child_start_[static_cast<size_t>(p) + 1];
    }
    for (size_t i = 0; i < all_; ++i) child_start_[i + 1] += child_start_[i];
    child_list_.assign(child_start_[all_], 0);
    std::vector<size_t> fill(child_start_.begin(), child_start_.end() - 1);
    for (size_t i = 0; i < parent_.size(); ++i) {
      int64_t p = parent_[i];
      if (p >= 0 && static_cast<uint64_t>(p) < all_) child_list_[fill[static_cast<size_t>(p)]++] = i;
    }

    memo_slot_.assign(all_, kUnknown);
    consumed_.assign(all_, 0);
    size_t string_count = strings_ ? strings_->size() : 0;
    lowered_.resize(string_count);
    lowered_done_.assign(string_count, 0);
  }

  void mark_index_set(const JsonValue* set, std::vector<uint8_t>& flags) {
    const JsonValue* index = array_member(set, "index");
    if (!index) return;
    for (const auto& e : *index) {
      int64_t n = read_int(e);
      if (n >= 0 && static_cast<uint64_t>(n) < flags.size()) flags[static_cast<size_t>(n)] = 1;
    }
  }

  void pairs(const JsonValue* table, std::vector<int64_t>& out) {
    const JsonValue* index = array_member(table, "index");
    const JsonValue* value = array_member(table, "value");
    if (!index || !value) return;
    size_t n = std::min(index->size(), value->size());
    for (size_t i = 0; i < n; ++i) {
      int64_t node = read_int((*index)[i]);
      if (node < 0 || static_cast<uint64_t>(node) >= out.size()) continue;
      int64_t v = read_int((*value)[i]);
      out[static_cast<size_t>(node)] = v < 0 ? kEmptyValue : v;
    }
  }

  // ---- lookups ----
  const std::string* string_at(int64_t index) const {
    if (!strings_ || index < 0 || static_cast<uint64_t>(index) >= strings_->size()) return nullptr;
    const JsonValue& s = (*strings_)[static_cast<size_t>(index)];
    return s.is_string() ? &s.get_ref<const std::string&>() : nullptr;
  }

  std::string_view string_or_empty(int64_t index) const {
    const std::string* s = string_at(index);
    return s ? std::string_view(*s) : std::string_view();
  }

  int64_t node_type(size_t n) const { return n < type_.size() ? type_[n] : -1; }

  // The lower-cased node name (empty when missing), computed once per string.
  std::string_view tag_of(size_t n) {
    int64_t si = n < name_.size() ? name_[n] : -1;
    const std::string* s = string_at(si);
    if (!s) return {};
    size_t k = static_cast<size_t>(si);
    if (!lowered_done_[k]) {
      lowered_[k] = lower_text(*s);
      lowered_done_[k] = 1;
    }
    return lowered_[k];
  }

  std::string_view style(int64_t box, size_t column) const {
    if (!styles_ || box < 0 || static_cast<uint64_t>(box) >= styles_->size()) return {};
    const JsonValue& row = (*styles_)[static_cast<size_t>(box)];
    if (!row.is_array() || column >= row.size()) return {};
    const JsonValue& e = row[column];
    if (!e.is_number_integer() && !e.is_number_unsigned()) return {};
    return string_or_empty(read_int(e));
  }

  size_t style_count(int64_t box) const {
    if (!styles_ || box < 0 || static_cast<uint64_t>(box) >= styles_->size()) return 0;
    const JsonValue& row = (*styles_)[static_cast<size_t>(box)];
    return row.is_array() ? row.size() : 0;
  }

  bool styles_are_array(int64_t box) const {
    return styles_ && box >= 0 && static_cast<uint64_t>(box) < styles_->size() &&
           (*styles_)[static_cast<size_t>(box)].is_array();
  }

  Rect box_bounds(int64_t box) const {
    Rect r;
    if (!bounds_ || box < 0 || static_cast<uint64_t>(box) >= bounds_->size()) return r;
    const JsonValue& b = (*bounds_)[static_cast<size_t>(box)];
    if (!b.is_array()) return r;
    double v[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < 4 && i < b.size(); ++i) v[i] = read_number(b[i]);
    return {v[0], v[1], v[2], v[3]};
  }

  std::string_view box_text(int64_t box) const {
    return string_or_empty(box >= 0 ? at_or(box_text_, box, -1) : -1);
  }

  // "visibility: hidden" or an opacity below 0.05 hides a box.
  bool hidden_by_style(int64_t box) const {
    if (!styles_are_array(box)) return false;
    size_t count = style_count(box);
    if (count >= 3 && style(box, 2) == "hidden") return true;
    if (count >= 4) {
      std::string_view opacity = style(box, 3);
      if (!opacity.empty() && parse_css_px(opacity) < 0.05) return true;
    }
    return false;
  }

  std::optional<std::string> find_attribute(size_t n, std::string_view name) const {
    if (!attributes_ || n >= attributes_->size()) return std::nullopt;
    const JsonValue& row = (*attributes_)[n];
    if (!row.is_array()) return std::nullopt;
    for (size_t i = 0; i + 1 < row.size(); i += 2) {
      const std::string* key = string_at(read_int(row[i]));
      if (key && *key == name) {
        const std::string* value = string_at(read_int(row[i + 1]));
        return value ? *value : std::string();
      }
    }
    return std::nullopt;
  }

  const AxNodeInfo* ax_of(int64_t bid) const {
    if (bid < 0) return nullptr;
    auto it = ax_.find(bid);
    return it == ax_.end() ? nullptr : &it->second;
  }

  const std::string* text_of(size_t n) const {
    if (node_type(n) != kTypeText) return nullptr;
    int64_t box = layout_of_[n];
    if (box < 0) return nullptr;
    const std::string* s = string_at(at_or(box_text_, box, -1));
    return s && !is_blank(*s) ? s : nullptr;
  }

  bool is_inline_element(size_t n) {
    return node_type(n) == kTypeElement && is_inline_text_tag(tag_of(n));
  }

  // ---- node_text ----
  // The text an element shows through its own text children and its inline
  // children, collapsed; kept to the first max_text_chars + 1 scalar values.
  // An explicit stack: the page decides how deep inline elements nest.
  const Memo& node_text(size_t root) {
    if (memo_slot_[root] >= 0) return memo_[static_cast<size_t>(memo_slot_[root])];
    struct Frame {
      size_t node;
      size_t next;
    };
    std::vector<Frame> stack;
    stack.push_back({root, child_start_[root]});
    memo_slot_[root] = kInProgress;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next < child_start_[f.node + 1]) {
        size_t c = child_list_[f.next++];
        if (memo_slot_[c] == kUnknown && is_inline_element(c)) {
          memo_slot_[c] = kInProgress;
          stack.push_back({c, child_start_[c]});
        }
        continue;
      }
      size_t n = f.node;
      stack.pop_back();
      Collapser col(text_limit());
      for (size_t k = child_start_[n]; k < child_start_[n + 1] && !col.full(); ++k) {
        size_t c = child_list_[k];
        if (is_inline_element(c)) {
          if (memo_slot_[c] >= 0) col.feed(memo_[static_cast<size_t>(memo_slot_[c])].text);
        } else if (const std::string* t = text_of(c)) {
          col.feed(*t);
        }
      }
      memo_slot_[n] = static_cast<int64_t>(memo_.size());
      memo_.push_back({std::move(col.text()), col.chars()});
    }
    return memo_[static_cast<size_t>(memo_slot_[root])];
  }

  size_t text_limit() const {
    uint64_t m = settings_.max_text_chars;
    return m >= std::numeric_limits<size_t>::max() - 1 ? std::numeric_limits<size_t>::max()
                                                       : static_cast<size_t>(m + 1);
  }

  // ---- passes ----
  bool in_interactive_set(size_t d) {
    if (settings_.interactive_tags.contains(tag_of(d))) return true;
    if (clickable_[d]) return true;
    const AxNodeInfo* info = ax_of(at_or(backend_, static_cast<int64_t>(d), -1));
    return info && settings_.interactive_roles.contains(info->role);
  }

  // A text record stands for its inline content: that content makes no
  // records of its own, unless it is interactive in its own right.
  void swallow_inline_content(size_t n) {
    std::vector<size_t> stack;
    for (size_t k = child_start_[n]; k < child_start_[n + 1]; ++k) stack.push_back(child_list_[k]);
    while (!stack.empty()) {
      size_t d = stack.back();
      stack.pop_back();
      if (d >= type_.size()) continue;
      int64_t t = type_[d];
      if (t == kTypeText) {
        consumed_[d] = 1;
      } else if (t == kTypeElement && is_inline_text_tag(tag_of(d)) && !in_interactive_set(d)) {
        if (!consumed_[d]) {
          consumed_[d] = 1;
          for (size_t k = child_start_[d]; k < child_start_[d + 1]; ++k) {
            stack.push_back(child_list_[k]);
          }
        }
      }
    }
  }

  void read_nested(int64_t box, const Rect& b, int64_t cd) {
    const JsonValue& doc = (*documents_)[static_cast<size_t>(cd)];
    double sx = 0, sy = 0;
    if (const JsonValue* v = member(&doc, "scrollOffsetX"); v && v->is_number()) sx = read_number(*v);
    if (const JsonValue* v = member(&doc, "scrollOffsetY"); v && v->is_number()) sy = read_number(*v);
    double bl = parse_css_number(style(box, 4)).value_or(0.0);
    double bt = parse_css_number(style(box, 5)).value_or(0.0);
    double cx = dx_ + b.x + bl;
    double cy = dy_ + b.y + bt;
    double cw = std::fmax(b.width - 2 * bl, 0.0);
    double ch = std::fmax(b.height - 2 * bt, 0.0);
    double l = std::fmax(clip_.x, cx);
    double r = std::fmin(clip_.x + clip_.width, cx + cw);
    double t = std::fmax(clip_.y, cy);
    double bo = std::fmin(clip_.y + clip_.height, cy + ch);
    if (r - l <= 0 || bo - t <= 0) return;
    read_dom_snapshot(snapshot_, static_cast<uint64_t>(cd), frame_, Rect{l, t, r - l, bo - t},
                      cx - sx, cy - sy, ax_, settings_, elements_, backend_rects_, depth_ + 1);
  }

  bool visible_rect(double x, double y, double w, double h, Rect& out) const {
    double vx = std::fmax(clip_.x, x);
    double vw = std::fmin(x + w, clip_.x + clip_.width) - vx;
    double vy = std::fmax(clip_.y, y);
    double vh = std::fmin(y + h, clip_.y + clip_.height) - vy;
    if (!(vw > 0) || !(vh > 0) || vw < settings_.min_width || vh < settings_.min_height) {
      return false;
    }
    out = {vx, vy, vw, vh};
    return true;
  }

  void element_pass() {
    for (size_t n = 0; n < count_; ++n) {
      if (node_type(n) != kTypeElement) continue;
      if (consumed_[n]) continue;
      std::string_view tag = tag_of(n);
      if (settings_.skip_tags.contains(tag)) continue;
      int64_t box = layout_of_[n];
      if (box < 0) continue;
      int64_t bid = at_or(backend_, static_cast<int64_t>(n), -1);
      Rect b = box_bounds(box);
      int64_t cd = content_doc_[n];
      if (cd >= 0 && static_cast<uint64_t>(cd) < documents_->size()) read_nested(box, b, cd);
      double X = dx_ + b.x, Y = dy_ + b.y;
      if (bid >= 0) backend_rects_[bid] = Rect{X, Y, b.width, b.height};
      Rect vis;
      if (!visible_rect(X, Y, b.width, b.height, vis)) continue;
      if (hidden_by_style(box)) continue;

      ElementFacts facts;
      facts.tag = tag;
      facts.ax = ax_of(bid);
      facts.cursor = style(box, 0);
      facts.pointer_events = style(box, 1);
      facts.clickable = clickable_[n] != 0;
      std::string_view own = box_text(box);
      if (!is_blank(own)) {
        facts.text = clip_text(own, settings_.max_text_chars);
      } else {
        const Memo& m = node_text(n);
        facts.text = clip_prefix(m.text, m.chars, settings_.max_text_chars);
      }
      facts.checked_input = checked_[n] != 0;
      if (input_value_[n] != kNoValue) {
        facts.input_value = std::string(input_value_[n] == kEmptyValue
                                            ? std::string_view()
                                            : string_or_empty(input_value_[n]));
      }
      facts.type_attr = find_attribute(n, "type");
      facts.href_attr = find_attribute(n, "href");
      if (facts.input_value && !facts.input_value->empty()) {
        facts.autocomplete_attr = find_attribute(n, "autocomplete");
      }

      Classification c = classify_element(facts, settings_);
      if (!c.keep) continue;
      consumed_[n] = 1;
      if (c.kind == 't' && !c.name.empty()) swallow_inline_content(n);

      ScanElement e;
      e.tag = std::string(tag);
      e.role = facts.ax ? facts.ax->role : std::string();
      e.name = std::move(c.name);
      e.type = std::move(c.type);
      e.href = std::move(c.href);
      e.value = std::move(c.value);
      e.checked = c.checked;
      e.editable = c.editable;
      e.expanded = c.expanded;
      e.parent = at_or(parent_, static_cast<int64_t>(n), -1);
      e.node = n;
      e.document = document_;
      e.frame = frame_;
      e.x = vis.x;
      e.y = vis.y;
      e.width = vis.width;
      e.height = vis.height;
      e.paint_order = at_or(paint_, box, 0);
      e.kind = c.kind;
      elements_.push_back(std::move(e));
    }
  }

  // Bare text is cut to the boxes of its ancestors that clip their overflow.
  bool clip_by_overflow(int64_t start, Rect& r) const {
    int64_t a = start;
    for (int steps = 0; steps < kOverflowAncestorLimit && a >= 0; ++steps) {
      size_t ai = static_cast<size_t>(a);
      int64_t box = ai < layout_of_.size() ? layout_of_[ai] : -1;
      if (box >= 0 && style_count(box) >= 7) {
        std::string_view ox = style(box, 6);
        std::string_view oy = style_count(box) >= 8 ? style(box, 7) : std::string_view();
        bool clips = (!ox.empty() && ox != "visible") || (!oy.empty() && oy != "visible");
        if (clips) {
          Rect ab = box_bounds(box);
          double ax = dx_ + ab.x, ay = dy_ + ab.y;
          double l = std::fmax(r.x, ax), t = std::fmax(r.y, ay);
          double rr = std::fmin(r.x + r.width, ax + ab.width);
          double bb = std::fmin(r.y + r.height, ay + ab.height);
          r = {l, t, rr - l, bb - t};
          if (!(r.width > 0) || !(r.height > 0)) return false;
        }
      }
      if (ai >= parent_.size()) break;
      a = parent_[ai];
    }
    return true;
  }

  void text_pass() {
    for (size_t t = 0; t < count_; ++t) {
      if (node_type(t) != kTypeText) continue;
      if (consumed_[t]) continue;
      int64_t p = at_or(parent_, static_cast<int64_t>(t), -1);
      if (p >= 0 && static_cast<uint64_t>(p) < all_ && consumed_[static_cast<size_t>(p)]) continue;
      int64_t box = layout_of_[t];
      if (box < 0) continue;
      if (hidden_by_style(box)) continue;
      std::string name = clip_text(box_text(box), settings_.max_name_chars);
      if (name.empty()) continue;
      Rect b = box_bounds(box);
      Rect r{dx_ + b.x, dy_ + b.y, b.width, b.height};
      if (!clip_by_overflow(p, r)) continue;
      Rect vis;
      if (!visible_rect(r.x, r.y, r.width, r.height, vis)) continue;

      ScanElement e;
      e.tag = "#text";
      e.name = std::move(name);
      e.parent = p;
      e.node = t;
      e.document = document_;
      e.frame = frame_;
      e.x = vis.x;
      e.y = vis.y;
      e.width = vis.width;
      e.height = vis.height;
      e.paint_order = at_or(paint_, box, 0);
      e.kind = 't';
      elements_.push_back(std::move(e));
    }
  }

  static constexpr int64_t kUnknown = -1;
  static constexpr int64_t kInProgress = -2;
  static constexpr int64_t kNoValue = -2;
  static constexpr int64_t kEmptyValue = -3;

  const JsonValue& snapshot_;
  const JsonValue* documents_;
  uint64_t document_;
  uint64_t frame_;
  Rect clip_;
  double dx_, dy_;
  const AxMap& ax_;
  const ScanSettings& settings_;
  std::vector<ScanElement>& elements_;
  BackendRects& backend_rects_;
  uint32_t depth_;

  const JsonValue* strings_ = nullptr;
  const JsonValue* doc_ = nullptr;
  const JsonValue* attributes_ = nullptr;
  const JsonValue* bounds_ = nullptr;
  const JsonValue* styles_ = nullptr;
  std::vector<int64_t> parent_, name_, type_, backend_;
  std::vector<int64_t> layout_node_, paint_, box_text_;
  size_t count_ = 0;  // nodes with a name: the ones the passes visit
  size_t all_ = 0;    // every index any node array mentions
  std::vector<uint8_t> clickable_, checked_, consumed_;
  std::vector<int64_t> content_doc_, input_value_, layout_of_;
  std::vector<size_t> child_start_, child_list_;
  std::vector<int64_t> memo_slot_;
  std::vector<Memo> memo_;
  std::vector<std::string> lowered_;
  std::vector<uint8_t> lowered_done_;
};

}  // namespace

bool is_inline_text_tag(std::string_view tag) {
  static constexpr std::string_view kTags[] = {"b",    "i",    "u",    "em",   "sub",
                                               "sup",  "wbr",  "span", "code", "mark",
                                               "abbr", "time", "data", "small", "strong"};
  for (std::string_view t : kTags) {
    if (t == tag) return true;
  }
  return false;
}

void read_dom_snapshot(const JsonValue& snapshot, uint64_t document, uint64_t frame,
                       const Rect& clip, double dx, double dy, const AxMap& ax,
                       const ScanSettings& settings, std::vector<ScanElement>& elements,
                       BackendRects& backend_rects, uint32_t depth) {
  if (depth > kMaxDocumentDepth) return;
  const JsonValue* documents = array_member(&snapshot, "documents");
  if (!documents || document >= documents->size()) return;
  DocumentReader reader(snapshot, documents, document, frame, clip, dx, dy, ax, settings,
                        elements, backend_rects, depth);
  reader.run();
}

}  // namespace agent
