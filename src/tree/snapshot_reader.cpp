#include "tree/snapshot_reader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/json_doc.hpp"
#include "common/text.hpp"
#include "tree/classify.hpp"

namespace agent {
namespace {

constexpr int kTypeElement = 1;
constexpr int kTypeText = 3;
constexpr int kOverflowAncestorLimit = 40;
// The mark on the layer that holds the agent's overlay.
constexpr std::string_view kOverlayAttribute = "data-vornesk";
constexpr std::string_view kOverlayValue = "overlay";

using simdjson::dom::array;

std::optional<array> array_member(std::optional<JsonElement> object, std::string_view key) {
  return object ? json_array_member(*object, key) : std::nullopt;
}

// An entry of an integer array; anything but a signed 64-bit integer is -1.
int64_t read_int(JsonElement v) { return json_int(v).value_or(-1); }

std::vector<int64_t> int_array(std::optional<array> arr) {
  std::vector<int64_t> out;
  if (!arr) return out;
  out.reserve(arr->size());
  for (JsonElement e : *arr) out.push_back(read_int(e));
  return out;
}

std::optional<JsonElement> array_member_object(std::optional<JsonElement> object, std::string_view key) {
  return object ? json_member(*object, key) : std::nullopt;
}

// Rows of integers (attribute pairs, style columns) as one flat list with
// offsets, so a row is found by index. `is_row` tells an empty row from an
// entry that was not an array at all.
struct IntRows {
  std::vector<size_t> start{0};
  std::vector<int64_t> values;
  std::vector<uint8_t> is_row;
  size_t size() const { return is_row.size(); }
  size_t row_size(size_t r) const { return start[r + 1] - start[r]; }
  int64_t at(size_t r, size_t k) const { return values[start[r] + k]; }
};

IntRows int_rows(std::optional<array> arr) {
  IntRows out;
  if (!arr) return out;
  out.start.reserve(arr->size() + 1);
  out.is_row.reserve(arr->size());
  for (JsonElement row : *arr) {
    auto r = json_array(row);
    out.is_row.push_back(r ? 1 : 0);
    if (r) {
      for (JsonElement e : *r) out.values.push_back(read_int(e));
    }
    out.start.push_back(out.values.size());
  }
  return out;
}

// Layout boxes [x, y, width, height]; missing or non-number parts are 0.
std::vector<Rect> bounds_rows(std::optional<array> arr) {
  std::vector<Rect> out;
  if (!arr) return out;
  out.reserve(arr->size());
  for (JsonElement row : *arr) {
    double v[4] = {0, 0, 0, 0};
    if (auto r = json_array(row)) {
      size_t i = 0;
      for (JsonElement e : *r) {
        if (i == 4) break;
        v[i++] = json_number(e).value_or(0.0);
      }
    }
    out.push_back({v[0], v[1], v[2], v[3]});
  }
  return out;
}

// The collapsed text of an element or of a text string, kept to the first
// max_text_chars + 1 scalar values, and whether white space stood before or
// after it: that space still separates the text from what its parent puts
// next to it.
struct Memo {
  std::string text;
  size_t chars = 0;
  bool leading_space = false;
  bool trailing_space = false;
};

// The edges a node is cut to, in scan pixels; an axis nothing clips is
// unbounded.
struct ClipEdges {
  double left = -std::numeric_limits<double>::infinity(), top = -std::numeric_limits<double>::infinity();
  double right = std::numeric_limits<double>::infinity(), bottom = std::numeric_limits<double>::infinity();
};

// What every document of one snapshot shares: the documents and the string
// table, read once. The per-string results are computed on first use and
// shared by every document: many nodes may name one long string, and each
// must not cost its length again.
struct SnapshotView {
  std::vector<JsonElement> documents;
  std::vector<std::string_view> strings;
  std::vector<uint8_t> is_string;
  // Documents already read in this call: frame elements may name a document
  // again, from the same document or from nested ones, and reading it once
  // per mention multiplies the records at every level.
  std::vector<uint8_t> document_read;
  std::vector<std::optional<std::string>> lowered;
  std::vector<int8_t> blank;  // -1 not yet known
  std::vector<std::optional<std::string>> clipped_name, clipped_text;
  std::vector<std::optional<Memo>> collapsed;
  FrameViews* frame_views = nullptr;
};

int64_t at_or(const std::vector<int64_t>& v, int64_t i, int64_t fallback) {
  return i >= 0 && static_cast<uint64_t>(i) < v.size() ? v[static_cast<size_t>(i)] : fallback;
}

// The frame element whose document is read: where it stands in the document
// that holds it (node -1 for a frame's top document) and the name it gives
// its document's editable body.
struct ContainingFrame {
  int64_t node = -1;
  uint64_t document = 0;
  std::string label;
  // The frame element is inert, and so is all of its document.
  bool inert = false;
};

void read_document(SnapshotView& view, uint64_t document, uint64_t frame, const Rect& clip,
                   double dx, double dy, const AxMap& ax, const ScanSettings& settings,
                   std::vector<ScanElement>& elements, BackendRects& backend_rects, uint32_t depth,
                   const ContainingFrame& owner);

class DocumentReader {
 public:
  DocumentReader(SnapshotView& view, uint64_t document, uint64_t frame, const Rect& clip,
                 double dx, double dy, const AxMap& ax, const ScanSettings& settings,
                 std::vector<ScanElement>& elements, BackendRects& backend_rects, uint32_t depth,
                 const ContainingFrame& owner)
      : view_(view),
        document_(document),
        frame_(frame),
        clip_(clip),
        dx_(dx),
        dy_(dy),
        ax_(ax),
        settings_(settings),
        elements_(elements),
        backend_rects_(backend_rects),
        depth_(depth),
        owner_(owner) {
    doc_ = view.documents[static_cast<size_t>(document)];
    build();
  }

  void run() {
    const size_t first_record = elements_.size();
    element_pass();
    name_by_titles_below();
    lend_state_to_labels(first_record);
    text_pass();
  }

 private:
  // ---- tables ----
  void build() {
    const auto nodes = json_member(doc_, "nodes");
    const auto layout = json_member(doc_, "layout");
    parent_ = int_array(array_member(nodes, "parentIndex"));
    name_ = int_array(array_member(nodes, "nodeName"));
    type_ = int_array(array_member(nodes, "nodeType"));
    backend_ = int_array(array_member(nodes, "backendNodeId"));
    attributes_ = int_rows(array_member(nodes, "attributes"));
    count_ = name_.size();
    all_ = std::max({count_, parent_.size(), type_.size(), backend_.size()});

    clickable_.assign(all_, 0);
    checked_.assign(all_, 0);
    mark_index_set(array_member(array_member_object(nodes, "isClickable"), "index"), clickable_);
    mark_index_set(array_member(array_member_object(nodes, "inputChecked"), "index"), checked_);

    content_doc_.assign(all_, -1);
    input_value_.assign(all_, kNoValue);
    text_value_.assign(all_, kNoValue);
    pairs(array_member_object(nodes, "contentDocumentIndex"), content_doc_);
    pairs(array_member_object(nodes, "inputValue"), input_value_);
    pairs(array_member_object(nodes, "textValue"), text_value_);
    selected_.assign(all_, 0);
    mark_index_set(array_member(array_member_object(nodes, "optionSelected"), "index"), selected_);
    node_value_ = int_array(array_member(nodes, "nodeValue"));

    layout_node_ = int_array(array_member(layout, "nodeIndex"));
    paint_ = int_array(array_member(layout, "paintOrders"));
    box_text_ = int_array(array_member(layout, "text"));
    bounds_ = bounds_rows(array_member(layout, "bounds"));
    styles_ = int_rows(array_member(layout, "styles"));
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
    own_record_.assign(all_, 0);
    set_aside_overlay();
    compute_clips();
    find_blocking_modal();
  }

  // ---- inertness ----
  // What the page made inert can neither be clicked nor focused: it reads as
  // a disabled control does. The inert attribute shows in the computed
  // "interactivity", which every box below it inherits; an open modal dialog
  // makes everything of its document outside it inert, which no style shows,
  // so the accessibility tree names that dialog.
  void find_blocking_modal() {
    int64_t modal = -1;
    for (size_t n = 0; n < count_ && modal < 0; ++n) {
      if (node_type(n) != kTypeElement || tag_of(n) != "dialog") continue;
      const AxNodeInfo* info = ax_of(at_or(backend_, static_cast<int64_t>(n), -1));
      if (info && info->blocking_modal) modal = static_cast<int64_t>(n);
    }
    if (modal < 0) return;
    // Nodes come parents first, so one pass marks the dialog's subtree.
    in_modal_.assign(all_, 0);
    for (size_t n = static_cast<size_t>(modal); n < all_; ++n) {
      const int64_t p = at_or(parent_, static_cast<int64_t>(n), -1);
      in_modal_[n] = n == static_cast<size_t>(modal) ||
                     (p >= 0 && static_cast<uint64_t>(p) < n && in_modal_[static_cast<size_t>(p)]);
    }
  }

  bool is_inert(size_t n, int64_t box) const {
    return owner_.inert || (!in_modal_.empty() && !in_modal_[n]) || style(box, 9) == "inert";
  }

  // The agent's own overlay (its cursor, speech bubble and glow) is drawn
  // into the page but is no part of it: its nodes count as consumed from the
  // start, so they make no record, no text and no mark. Nodes come in
  // document order, so a parent is met before its children.
  void set_aside_overlay() {
    for (size_t n = 0; n < all_; ++n) {
      int64_t p = at_or(parent_, static_cast<int64_t>(n), -1);
      bool inside = p >= 0 && static_cast<uint64_t>(p) < n && consumed_[static_cast<size_t>(p)];
      if (inside || (node_type(n) == kTypeElement && is_overlay_root(n))) consumed_[n] = 1;
    }
  }

  bool is_overlay_root(size_t n) const {
    if (n >= attributes_.size() || !attributes_.is_row[n]) return false;
    const size_t count = attributes_.row_size(n);
    for (size_t i = 0; i + 1 < count; i += 2) {
      const std::string_view* key = string_at(attributes_.at(n, i));
      if (!key || !ascii_ieq(*key, kOverlayAttribute)) continue;
      const std::string_view* value = string_at(attributes_.at(n, i + 1));
      return value && *value == kOverlayValue;
    }
    return false;
  }

  // A set of node indexes: {"index": [...]}.
  void mark_index_set(std::optional<array> set, std::vector<uint8_t>& flags) {
    if (!set) return;
    for (JsonElement e : *set) {
      int64_t n = read_int(e);
      if (n >= 0 && static_cast<uint64_t>(n) < flags.size()) flags[static_cast<size_t>(n)] = 1;
    }
  }

  // A table of node values: {"index": [...], "value": [...]}.
  void pairs(std::optional<JsonElement> table, std::vector<int64_t>& out) {
    if (!table) return;
    const std::vector<int64_t> index = int_array(json_array_member(*table, "index"));
    const std::vector<int64_t> value = int_array(json_array_member(*table, "value"));
    if (index.empty() || value.empty()) return;
    size_t n = std::min(index.size(), value.size());
    for (size_t i = 0; i < n; ++i) {
      int64_t node = index[i];
      if (node < 0 || static_cast<uint64_t>(node) >= out.size()) continue;
      int64_t v = value[i];
      out[static_cast<size_t>(node)] = v < 0 ? kEmptyValue : v;
    }
  }

  // ---- lookups ----
  const std::string_view* string_at(int64_t index) const {
    if (index < 0 || static_cast<uint64_t>(index) >= view_.strings.size()) return nullptr;
    const size_t k = static_cast<size_t>(index);
    return view_.is_string[k] ? &view_.strings[k] : nullptr;
  }

  std::string_view string_or_empty(int64_t index) const {
    const std::string_view* s = string_at(index);
    return s ? *s : std::string_view();
  }

  int64_t node_type(size_t n) const { return n < type_.size() ? type_[n] : -1; }

  // The lower-cased node name (empty when missing), computed once per string.
  std::string_view tag_of(size_t n) {
    int64_t si = n < name_.size() ? name_[n] : -1;
    const std::string_view* s = string_at(si);
    if (!s) return {};
    std::optional<std::string>& lowered = view_.lowered[static_cast<size_t>(si)];
    if (!lowered) lowered = lower_text(*s);
    return *lowered;
  }

  // Whether the string at `index` is empty or only white space.
  bool is_blank_string(int64_t index) {
    const size_t k = static_cast<size_t>(index);
    if (view_.blank[k] < 0) view_.blank[k] = trim_start(view_.strings[k]).empty() ? 1 : 0;
    return view_.blank[k] != 0;
  }

  // clip_text of a string of the table (the empty text when `index` names
  // none), computed once per string and limit.
  const std::string& clipped_string(int64_t index, uint64_t max,
                                    std::vector<std::optional<std::string>>& memo) {
    static const std::string kEmpty;
    if (!string_at(index)) return kEmpty;
    std::optional<std::string>& slot = memo[static_cast<size_t>(index)];
    if (!slot) slot = is_blank_string(index) ? std::string() : clip_text(view_.strings[static_cast<size_t>(index)], max);
    return *slot;
  }

  int64_t box_text_index(int64_t box) const { return box >= 0 ? at_or(box_text_, box, -1) : -1; }

  bool styles_are_array(int64_t box) const {
    return box >= 0 && static_cast<uint64_t>(box) < styles_.size() && styles_.is_row[static_cast<size_t>(box)];
  }

  size_t style_count(int64_t box) const {
    return styles_are_array(box) ? styles_.row_size(static_cast<size_t>(box)) : 0;
  }

  std::string_view style(int64_t box, size_t column) const {
    if (column >= style_count(box)) return {};
    return string_or_empty(styles_.at(static_cast<size_t>(box), column));
  }

  Rect box_bounds(int64_t box) const {
    if (box < 0 || static_cast<uint64_t>(box) >= bounds_.size()) return Rect{};
    return bounds_[static_cast<size_t>(box)];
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
    if (n >= attributes_.size() || !attributes_.is_row[n]) return std::nullopt;
    const size_t count = attributes_.row_size(n);
    for (size_t i = 0; i + 1 < count; i += 2) {
      const std::string_view* key = string_at(attributes_.at(n, i));
      if (key && *key == name) {
        const std::string_view* value = string_at(attributes_.at(n, i + 1));
        return value ? std::string(*value) : std::string();
      }
    }
    return std::nullopt;
  }

  const AxNodeInfo* ax_of(int64_t bid) const {
    if (bid < 0) return nullptr;
    auto it = ax_.find(bid);
    return it == ax_.end() ? nullptr : &it->second;
  }

  // The text of a text node's box, collapsed as node_text collapses (once per
  // string); none for a missing or empty text. White space that the browser
  // lays out (between two inline pieces: the space in "<b>LIMIT</b> <i>10</i>")
  // is one space; white space between blocks has no box and adds nothing.
  const Memo* text_of(size_t n) {
    static const Memo kLaidOutSpace{std::string(), 0, true, false};
    if (node_type(n) != kTypeText) return nullptr;
    int64_t box = layout_of_[n];
    if (box < 0) return nullptr;
    int64_t si = at_or(box_text_, box, -1);
    const std::string_view* s = string_at(si);
    if (!s || s->empty()) return nullptr;
    if (is_blank_string(si)) return &kLaidOutSpace;
    std::optional<Memo>& slot = view_.collapsed[static_cast<size_t>(si)];
    if (!slot) {
      TextCollapser col(text_limit());
      col.feed(*s);
      slot = memo_of(col);
    }
    return &*slot;
  }

  // A piece made only of white space still separates what stands around it.
  static Memo memo_of(TextCollapser& col) {
    return Memo{std::move(col.text()), col.chars(), col.leading_space() || col.only_space(),
                col.trailing_space()};
  }

  static void feed(TextCollapser& col, const Memo& m) {
    if (m.leading_space) col.feed(" ");
    col.feed(m.text);
    if (m.trailing_space) col.feed(" ");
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
      TextCollapser col(text_limit());
      for (size_t k = child_start_[n]; k < child_start_[n + 1] && !col.full(); ++k) {
        size_t c = child_list_[k];
        if (is_inline_element(c)) {
          if (memo_slot_[c] >= 0) feed(col, memo_[static_cast<size_t>(memo_slot_[c])]);
        } else if (const Memo* t = text_of(c)) {
          feed(col, *t);
        }
      }
      memo_slot_[n] = static_cast<int64_t>(memo_.size());
      memo_.push_back(memo_of(col));
    }
    return memo_[static_cast<size_t>(memo_slot_[root])];
  }

  size_t text_limit() const {
    uint64_t m = settings_.max_text_chars;
    return m >= std::numeric_limits<size_t>::max() - 1 ? std::numeric_limits<size_t>::max()
                                                       : static_cast<size_t>(m + 1);
  }

  // The editable body of a frame's document (an editor built in an iframe)
  // has no name of its own: the frame element's label names it, as a field's
  // label names the field. `copy` holds the named facts.
  const AxNodeInfo* body_named_by_frame(std::string_view tag, const AxNodeInfo* info, AxNodeInfo& copy) const {
    if (owner_.label.empty() || tag != "body" || !info || !info->name.empty() || !ax_editable(*info)) {
      return nullptr;
    }
    copy = *info;
    copy.name = owner_.label;
    return &copy;
  }

  // ---- editable regions ----
  // The text of a whole editable region: every laid-out text below its root,
  // in document order. An editor draws its words in elements of its own
  // (token spans, line blocks); an element that is not inline text starts
  // and ends a word. Each node is visited once, whatever the reply's parents.
  Memo region_text(size_t root) {
    TextCollapser col(text_limit());
    const uint32_t walk = next_walk();
    struct Step {
      size_t node;
      bool closing;
    };
    std::vector<Step> stack;
    walk_mark_[root] = walk;
    push_children(root, stack, [](size_t c) { return Step{c, false}; });
    while (!stack.empty() && !col.full()) {
      Step step = stack.back();
      stack.pop_back();
      if (step.closing) {
        col.feed(" ");
        continue;
      }
      const size_t d = step.node;
      if (walk_mark_[d] == walk) continue;
      walk_mark_[d] = walk;
      if (const Memo* t = text_of(d)) {
        feed(col, *t);
        continue;
      }
      if (node_type(d) != kTypeElement) continue;
      if (!is_inline_text_tag(tag_of(d))) {
        col.feed(" ");
        stack.push_back({d, true});
      }
      push_children(d, stack, [](size_t c) { return Step{c, false}; });
    }
    return memo_of(col);
  }

  // Children pushed so that the first is taken first.
  template <typename Stack, typename Make>
  void push_children(size_t n, Stack& stack, Make make) const {
    for (size_t k = child_start_[n + 1]; k > child_start_[n]; --k) stack.push_back(make(child_list_[k - 1]));
  }

  uint32_t next_walk() {
    if (walk_mark_.empty()) walk_mark_.assign(all_, 0);
    if (++walk_ == 0) {  // wrapped: no old mark may match a new walk
      std::fill(walk_mark_.begin(), walk_mark_.end(), 0);
      walk_ = 1;
    }
    return walk_;
  }

  // Inside an editable region only the root is an element of its own: what
  // lies below it is its text.
  void consume_region(size_t root) {
    std::vector<size_t> stack;
    push_children(root, stack, [](size_t c) { return c; });
    while (!stack.empty()) {
      size_t d = stack.back();
      stack.pop_back();
      if (consumed_[d]) continue;
      consumed_[d] = 1;
      push_children(d, stack, [](size_t c) { return c; });
    }
  }

  bool parent_is_editable(size_t n) const {
    int64_t p = at_or(parent_, static_cast<int64_t>(n), -1);
    if (p < 0 || node_type(static_cast<size_t>(p)) != kTypeElement) return false;
    const AxNodeInfo* info = ax_of(at_or(backend_, p, -1));
    return info && ax_editable(*info);
  }

  // ---- form values ----
  std::string value_string(int64_t slot) const {
    return slot == kEmptyValue ? std::string() : std::string(string_or_empty(slot));
  }

  // What a form control holds: an input's value, a textarea's text, the
  // option a select has chosen.
  std::optional<std::string> form_value(size_t n, std::string_view tag) {
    if (input_value_[n] != kNoValue) return value_string(input_value_[n]);
    if (tag == "textarea" && text_value_[n] != kNoValue) return value_string(text_value_[n]);
    if (tag == "select") return chosen_option(n);
    return std::nullopt;
  }

  // The text of a select's first chosen option (options may sit in groups).
  // An empty choice (a "---------" option whose value is empty, or no choice
  // at all) reads as the empty text: nothing is chosen.
  std::string chosen_option(size_t select) {
    for (size_t k = child_start_[select]; k < child_start_[select + 1]; ++k) {
      size_t c = child_list_[k];
      if (tag_of(c) == "option" && selected_[c]) return option_text(c);
      if (tag_of(c) != "optgroup") continue;
      for (size_t j = child_start_[c]; j < child_start_[c + 1]; ++j) {
        size_t o = child_list_[j];
        if (tag_of(o) == "option" && selected_[o]) return option_text(o);
      }
    }
    return {};
  }

  std::string option_text(size_t option) {
    std::optional<std::string> label = find_attribute(option, "label");
    std::string text = label ? collapse_whitespace(*label) : std::string();
    if (text.empty()) {
      // A closed select lays out no option: its words are the DOM's.
      TextCollapser col;
      for (size_t k = child_start_[option]; k < child_start_[option + 1]; ++k) {
        size_t c = child_list_[k];
        if (node_type(c) == kTypeText) col.feed(string_or_empty(at_or(node_value_, static_cast<int64_t>(c), -1)));
      }
      text = std::move(col.text());
    }
    std::optional<std::string> value = find_attribute(option, "value");
    if (value ? value->empty() : text.empty()) return {};
    return text;
  }

  // ---- names from hints ----
  bool has_title(size_t n) const {
    std::optional<std::string> title = find_attribute(n, "title");
    return title && !trim_start(*title).empty();
  }

  // The first element below `root`, in document order, with a title that is
  // not blank, passing over the elements that made records of their own and
  // all below them: an option's title is the option's, not its list's, and a
  // button's icon names the button, not a wrapper around it. An icon that is
  // a record only through the pointer cursor of its link is still a part of
  // the link. -1 when there is none. Remembered per node, so nested unnamed
  // elements cost their subtree once; asked once the document's records are
  // all made.
  int64_t titled_below(size_t root) {
    if (title_below_.empty()) title_below_.assign(all_, kUnknown);
    if (title_below_[root] != kUnknown) return std::max<int64_t>(title_below_[root], -1);
    struct Frame {
      size_t node;
      size_t next;
    };
    std::vector<Frame> stack{{root, child_start_[root]}};
    title_below_[root] = kInProgress;
    while (!stack.empty()) {
      Frame& f = stack.back();
      int64_t found = kNoTitle;
      bool descend = false;
      for (; f.next < child_start_[f.node + 1]; ++f.next) {
        size_t c = child_list_[f.next];
        if (node_type(c) != kTypeElement || own_record_[c]) continue;
        if (has_title(c)) {
          found = static_cast<int64_t>(c);
          break;
        }
        if (title_below_[c] == kUnknown) {
          title_below_[c] = kInProgress;
          stack.push_back({c, child_start_[c]});
          descend = true;
          break;
        }
        if (title_below_[c] >= 0) {
          found = title_below_[c];
          break;
        }
      }
      if (descend) continue;
      title_below_[f.node] = found;
      stack.pop_back();
    }
    return std::max<int64_t>(title_below_[root], -1);
  }

  NameHints own_hints(size_t n) const {
    NameHints hints;
    hints.placeholder = find_attribute(n, "placeholder");
    hints.title = find_attribute(n, "title");
    return hints;
  }

  // The interactive records still unnamed after their own hints take the
  // title of a part below them that made no record of its own (an icon
  // inside a link or a button). Elements are read parents first, so which
  // parts made records is known only when the document's element pass ends.
  void name_by_titles_below() {
    for (size_t i : unnamed_records_) {
      ScanElement& e = elements_[i];
      int64_t titled = titled_below(static_cast<size_t>(e.node));
      if (titled < 0) continue;
      NameHints hints;
      hints.descendant_title = find_attribute(static_cast<size_t>(titled), "title");
      e.name = hinted_name(hints, settings_);
    }
  }

  // ---- check boxes drawn by the page ----
  // A check box or radio button that is not drawn (transparent, or too small
  // to be seen) while the page draws its own box beside it; its label, when
  // listed, is what the model sees and clicks.
  void note_undrawn_control(size_t n, std::string_view tag) {
    if (tag != "input") return;
    std::optional<std::string> type = find_attribute(n, "type");
    if (!type) return;
    std::string lowered = lower_text(*type);
    if (lowered == "checkbox" || lowered == "radio") undrawn_controls_.push_back(n);
  }

  // The listed labels of each undrawn control carry its role and state, so
  // the model knows whether the box is ticked before it clicks the label.
  void lend_state_to_labels(size_t first_record) {
    if (undrawn_controls_.empty()) return;
    std::unordered_map<size_t, size_t> record_of;
    std::unordered_map<std::string, std::vector<size_t>> labels_for;
    for (size_t i = first_record; i < elements_.size(); ++i) {
      const ScanElement& e = elements_[i];
      if (e.document != document_ || e.frame != frame_ || e.kind != 'a' || e.tag != "label") continue;
      record_of[static_cast<size_t>(e.node)] = i;
      if (auto target = find_attribute(static_cast<size_t>(e.node), "for")) labels_for[*target].push_back(i);
    }
    for (size_t c : undrawn_controls_) {
      std::optional<std::string> id = find_attribute(c, "id");
      std::vector<size_t> labels;
      if (id && !id->empty()) {
        if (auto it = labels_for.find(*id); it != labels_for.end()) labels = it->second;
      }
      int64_t a = at_or(parent_, static_cast<int64_t>(c), -1);
      for (int steps = 0; steps < kOverflowAncestorLimit && a >= 0; ++steps) {
        size_t ai = static_cast<size_t>(a);
        if (node_type(ai) == kTypeElement && tag_of(ai) == "label") {
          // A label with a "for" names its control; one without labels what it holds.
          auto it = record_of.find(ai);
          if (it != record_of.end() && !find_attribute(ai, "for")) labels.push_back(it->second);
          break;
        }
        a = at_or(parent_, a, -1);
      }
      const AxNodeInfo* info = ax_of(at_or(backend_, static_cast<int64_t>(c), -1));
      std::string role = info && !info->role.empty() ? info->role : lower_text(*find_attribute(c, "type"));
      bool checked = checked_[c] || (info && info->property_true("checked"));
      for (size_t i : labels) {
        elements_[i].role = role;
        elements_[i].checked = checked;
      }
    }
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

  // What names a frame element for the document inside it: its accessible
  // name, else its aria-label or title.
  std::string frame_label(size_t n, int64_t bid) const {
    const AxNodeInfo* info = ax_of(bid);
    if (info && !info->name.empty()) return info->name;
    for (std::string_view key : {"aria-label", "title"}) {
      std::optional<std::string> v = find_attribute(n, key);
      if (v && !trim(*v).empty()) return std::move(*v);
    }
    return {};
  }

  // A frame element whose document is read right after the element itself,
  // whatever became of the element, so the document's records follow the
  // element's own line and print under it.
  struct FrameContent {
    size_t node;
    int64_t document, backend, box;
    Rect bounds;
  };

  std::optional<FrameContent> frame_content(size_t n, int64_t bid, int64_t box, const Rect& b) const {
    int64_t cd = content_doc_[n];
    if (cd < 0 || static_cast<uint64_t>(cd) >= view_.documents.size()) return std::nullopt;
    return FrameContent{n, cd, bid, box, b};
  }

  void read_nested(const FrameContent& frame) {
    const size_t n = frame.node;
    const int64_t box = frame.box, cd = frame.document, bid = frame.backend;
    const Rect& b = frame.bounds;
    const JsonElement doc = view_.documents[static_cast<size_t>(cd)];
    auto offset = [&](std::string_view key) {
      auto v = json_member(doc, key);
      return v ? json_number(*v).value_or(0.0) : 0.0;
    };
    const double sx = offset("scrollOffsetX"), sy = offset("scrollOffsetY");
    double bl = parse_css_number(style(box, 4)).value_or(0.0);
    double bt = parse_css_number(style(box, 5)).value_or(0.0);
    double cx = dx_ + b.x + bl;
    double cy = dy_ + b.y + bt;
    double cw = std::fmax(b.width - 2 * bl, 0.0);
    double ch = std::fmax(b.height - 2 * bt, 0.0);
    // The frame's document shows only where the frame element does.
    const std::optional<Rect> window = shown_through(n);
    const std::optional<Rect> nested = window ? intersect(*window, Rect{cx, cy, cw, ch}) : std::nullopt;
    if (!nested) return;
    const ContainingFrame owner{static_cast<int64_t>(n), document_, frame_label(n, bid), is_inert(n, box)};
    read_document(view_, static_cast<uint64_t>(cd), frame_, *nested, cx - sx, cy - sy, ax_, settings_, elements_,
                  backend_rects_, depth_ + 1, owner);
  }

  // The part of this document's visible area that element `n`'s clipping
  // boxes let show through; none when they hide all of it.
  std::optional<Rect> shown_through(size_t n) const {
    Rect shown = clip_;
    if (!cut_by(own_clip(n), shown)) return std::nullopt;
    return shown;
  }

  // A frame element's document may be drawn by another process and read
  // apart: it keeps what this page lets show of it and whether it is inert.
  void note_frame_view(size_t n, int64_t bid, int64_t box) {
    const Rect shown = shown_through(n).value_or(Rect{clip_.x, clip_.y, 0, 0});
    (*view_.frame_views)[{frame_, bid}] = FrameView{shown, is_inert(n, box)};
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

  // What classification needs to know of one element that can be seen.
  ElementFacts gather_facts(size_t n, std::string_view tag, int64_t box, int64_t bid) {
    ElementFacts facts;
    facts.tag = tag;
    facts.ax = ax_of(bid);
    facts.cursor = style(box, 0);
    facts.pointer_events = style(box, 1);
    facts.clickable = clickable_[n] != 0;
    facts.parent_editable = parent_is_editable(n);
    facts.inert = is_inert(n, box);
    int64_t own = box_text_index(box);
    if (string_at(own) && !is_blank_string(own)) {
      facts.text = clipped_string(own, settings_.max_text_chars, view_.clipped_text);
    } else {
      Memo region;
      const bool whole = starts_editable_region(facts.ax, facts.parent_editable);
      if (whole) region = region_text(n);
      const Memo& m = whole ? region : node_text(n);
      facts.text = clip_collapsed(m.text, m.chars, settings_.max_text_chars);
    }
    facts.checked_input = checked_[n] != 0;
    facts.input_value = form_value(n, tag);
    facts.type_attr = find_attribute(n, "type");
    facts.href_attr = find_attribute(n, "href");
    if (facts.input_value && !facts.input_value->empty()) {
      facts.autocomplete_attr = find_attribute(n, "autocomplete");
    }
    return facts;
  }

  void element_pass() {
    for (size_t n = 0; n < count_; ++n) {
      if (std::optional<FrameContent> frame = read_element(n)) read_nested(*frame);
    }
  }

  // Makes the record of element `n`, when it makes one; answers the frame
  // document to read next, when `n` is a laid-out frame element.
  std::optional<FrameContent> read_element(size_t n) {
    if (node_type(n) != kTypeElement) return std::nullopt;
    if (consumed_[n]) return std::nullopt;
    std::string_view tag = tag_of(n);
    if (settings_.skip_tags.contains(tag)) return std::nullopt;
    int64_t box = layout_of_[n];
    if (box < 0) return std::nullopt;
    int64_t bid = at_or(backend_, static_cast<int64_t>(n), -1);
    Rect b = box_bounds(box);
    const std::optional<FrameContent> content = frame_content(n, bid, box, b);
    double X = dx_ + b.x, Y = dy_ + b.y;
    if (bid >= 0) backend_rects_[bid] = Rect{X, Y, b.width, b.height};
    if (view_.frame_views && bid >= 0 && (tag == "iframe" || tag == "frame")) note_frame_view(n, bid, box);
    // What the boxes that clip it hide of an element is not on the page: the
    // element is placed by the part that shows, as the viewport cuts it.
    Rect shown{X, Y, b.width, b.height};
    Rect vis;
    if (!cut_by(own_clip(n), shown) || !visible_rect(shown.x, shown.y, shown.width, shown.height, vis) ||
        hidden_by_style(box)) {
      note_undrawn_control(n, tag);
      return content;
    }

    ElementFacts facts = gather_facts(n, tag, box, bid);
    AxNodeInfo labelled;
    if (const AxNodeInfo* named = body_named_by_frame(tag, facts.ax, labelled)) facts.ax = named;
    Classification c = classify_element(facts, settings_);
    if (!c.keep) return content;
    consumed_[n] = 1;
    if (starts_editable_region(facts.ax, facts.parent_editable)) {
      consume_region(n);
    } else if (c.kind == 't' && !c.name.empty()) {
      swallow_inline_content(n);
    }
    if (c.kind == 'a' && c.name.empty()) c.name = hinted_name(own_hints(n), settings_);
    if (c.kind == 'a' && c.name.empty()) unnamed_records_.push_back(elements_.size());
    if (!c.pointer_only) own_record_[n] = 1;
    append_record(n, tag, facts.ax, std::move(c), vis, at_or(paint_, box, 0));
    return content;
  }

  void append_record(size_t n, std::string_view tag, const AxNodeInfo* ax, Classification c, const Rect& vis,
                     int64_t paint_order) {
    ScanElement e;
    e.tag = std::string(tag);
    e.role = ax ? ax->role : std::string();
    e.name = std::move(c.name);
    e.type = std::move(c.type);
    e.href = std::move(c.href);
    e.value = std::move(c.value);
    e.checked = c.checked;
    e.editable = c.editable;
    e.expanded = c.expanded;
    e.kind = c.kind;
    place(e, at_or(parent_, static_cast<int64_t>(n), -1), n, vis, paint_order);
    elements_.push_back(std::move(e));
  }

  // Where a record sits: its node, its document and frame, what it shows of
  // itself and the frame element its document hangs under.
  void place(ScanElement& e, int64_t parent, size_t node, const Rect& vis, int64_t paint_order) const {
    e.parent = parent;
    e.node = node;
    e.document = document_;
    e.frame = frame_;
    e.x = vis.x;
    e.y = vis.y;
    e.width = vis.width;
    e.height = vis.height;
    e.paint_order = paint_order;
    e.owner_node = owner_.node;
    e.owner_document = owner_.document;
  }

  // ---- clipping ----
  // A box whose overflow is not visible draws what it holds only inside
  // itself, along each axis that clips. It cuts what its chain of containing
  // blocks runs through: an in-flow node is cut by whatever cuts its
  // parent's content; an absolutely positioned one only by what cuts the
  // content of its containing block, the nearest positioned ancestor (a box
  // that clips between the two does not cut it); a fixed one by nothing in
  // its document. The root's overflow, and the body's when it passes to the
  // viewport, are the viewport's, which `clip_` already is. One pass in
  // document order (a parent comes before its children; a node whose parent
  // does not is read as uncut) gives every node its cut as an index into
  // `clips_`, so a record costs one lookup however deep it sits.
  enum class Placement : uint8_t { kInFlow, kPositioned, kAbsolute, kFixed };

  Placement placement(int64_t box) const {
    const std::string_view p = style(box, 8);
    if (p == "absolute") return Placement::kAbsolute;
    if (p == "fixed") return Placement::kFixed;
    if (p == "relative" || p == "sticky") return Placement::kPositioned;
    return Placement::kInFlow;  // static, or a reply without the column
  }

  bool clips_axis(int64_t box, size_t column) const {
    const std::string_view o = style(box, column);
    return !o.empty() && o != "visible";
  }

  bool overflow_is_viewports(size_t n) {
    const int64_t p = at_or(parent_, static_cast<int64_t>(n), -1);
    const std::string_view tag = tag_of(n);
    if (tag == "html") return p < 0 || node_type(static_cast<size_t>(p)) != kTypeElement;
    if (tag != "body" || p < 0 || tag_of(static_cast<size_t>(p)) != "html") return false;
    const int64_t root_box = layout_of_[static_cast<size_t>(p)];
    return overflow_is_viewports(static_cast<size_t>(p)) && !clips_axis(root_box, 6) && !clips_axis(root_box, 7);
  }

  // The cut that applies to node `n` itself (0: none).
  uint32_t own_clip(size_t n) const {
    const int64_t box = layout_of_[n];
    return clip_from_parent(n, node_type(n) == kTypeElement && box >= 0 ? placement(box) : Placement::kInFlow);
  }

  uint32_t clip_from_parent(size_t n, Placement place) const {
    const int64_t p = at_or(parent_, static_cast<int64_t>(n), -1);
    if (p < 0 || static_cast<uint64_t>(p) >= n) return 0;
    switch (place) {
      case Placement::kFixed: return 0;
      case Placement::kAbsolute: return positioned_clip_[static_cast<size_t>(p)];
      default: return content_clip_[static_cast<size_t>(p)];
    }
  }

  void compute_clips() {
    clips_.assign(1, ClipEdges{});
    content_clip_.assign(all_, 0);
    positioned_clip_.assign(all_, 0);
    for (size_t n = 0; n < all_; ++n) {
      const int64_t p = at_or(parent_, static_cast<int64_t>(n), -1);
      const uint32_t through = p >= 0 && static_cast<uint64_t>(p) < n ? positioned_clip_[static_cast<size_t>(p)] : 0;
      const int64_t box = layout_of_[n];
      if (node_type(n) != kTypeElement || box < 0) {  // text, or no box (display: contents)
        content_clip_[n] = clip_from_parent(n, Placement::kInFlow);
        positioned_clip_[n] = through;
        continue;
      }
      const Placement place = placement(box);
      const uint32_t own = clip_from_parent(n, place);
      const bool x = clips_axis(box, 6), y = clips_axis(box, 7);
      uint32_t inner = own;
      if ((x || y) && !overflow_is_viewports(n)) {
        const Rect b = box_bounds(box);
        ClipEdges c = clips_[own];
        if (x) c = {std::fmax(c.left, dx_ + b.x), c.top, std::fmin(c.right, dx_ + b.x + b.width), c.bottom};
        if (y) c = {c.left, std::fmax(c.top, dy_ + b.y), c.right, std::fmin(c.bottom, dy_ + b.y + b.height)};
        inner = static_cast<uint32_t>(clips_.size());
        clips_.push_back(c);
      }
      content_clip_[n] = inner;
      positioned_clip_[n] = place == Placement::kInFlow ? through : inner;
    }
  }

  // `r` cut by clip `clip`; false when nothing of it is left.
  bool cut_by(uint32_t clip, Rect& r) const {
    if (clip == 0) return true;
    const ClipEdges& c = clips_[clip];
    const double l = std::fmax(r.x, c.left), t = std::fmax(r.y, c.top);
    r = {l, t, std::fmin(r.x + r.width, c.right) - l, std::fmin(r.y + r.height, c.bottom) - t};
    return r.width > 0 && r.height > 0;
  }

  // Bare text is cut as the content of its parent node is.
  bool clip_by_overflow(int64_t parent, Rect& r) const {
    if (parent < 0 || static_cast<uint64_t>(parent) >= all_) return true;
    return cut_by(content_clip_[static_cast<size_t>(parent)], r);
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
      std::string name = clipped_string(box_text_index(box), settings_.max_name_chars, view_.clipped_name);
      if (name.empty()) continue;
      Rect b = box_bounds(box);
      Rect r{dx_ + b.x, dy_ + b.y, b.width, b.height};
      if (!clip_by_overflow(p, r)) continue;
      Rect vis;
      if (!visible_rect(r.x, r.y, r.width, r.height, vis)) continue;

      ScanElement e;
      e.tag = "#text";
      e.name = std::move(name);
      e.kind = 't';
      place(e, p, t, vis, at_or(paint_, box, 0));
      elements_.push_back(std::move(e));
    }
  }

  static constexpr int64_t kUnknown = -1;
  static constexpr int64_t kInProgress = -2;
  static constexpr int64_t kNoValue = -2;
  static constexpr int64_t kEmptyValue = -3;
  static constexpr int64_t kNoTitle = -3;

  SnapshotView& view_;
  uint64_t document_;
  uint64_t frame_;
  Rect clip_;
  double dx_, dy_;
  const AxMap& ax_;
  const ScanSettings& settings_;
  std::vector<ScanElement>& elements_;
  BackendRects& backend_rects_;
  uint32_t depth_;
  ContainingFrame owner_;

  JsonElement doc_;
  IntRows attributes_;
  std::vector<Rect> bounds_;
  IntRows styles_;
  std::vector<int64_t> parent_, name_, type_, backend_;
  std::vector<int64_t> layout_node_, paint_, box_text_;
  size_t count_ = 0;  // nodes with a name: the ones the passes visit
  size_t all_ = 0;    // every index any node array mentions
  std::vector<uint8_t> clickable_, checked_, consumed_;
  std::vector<int64_t> content_doc_, input_value_, text_value_, layout_of_;
  std::vector<uint8_t> selected_;
  std::vector<int64_t> node_value_;
  std::vector<int64_t> title_below_;  // filled on first use
  std::vector<uint8_t> own_record_;   // the element made a record, and not as a part
  std::vector<size_t> unnamed_records_;  // interactive, no name of their own
  std::vector<uint32_t> walk_mark_;  // filled on first use
  uint32_t walk_ = 0;
  std::vector<size_t> undrawn_controls_;
  std::vector<size_t> child_start_, child_list_;
  std::vector<int64_t> memo_slot_;
  std::vector<Memo> memo_;
  // Per node, the cut of its in-flow content, and the cut of an absolutely
  // positioned box below it when no positioned box lies between the two.
  std::vector<uint32_t> content_clip_, positioned_clip_;
  std::vector<ClipEdges> clips_;
  // Per node, whether it lies in the open modal dialog; empty when none is open.
  std::vector<uint8_t> in_modal_;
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

namespace {

void read_document(SnapshotView& view, uint64_t document, uint64_t frame, const Rect& clip,
                   double dx, double dy, const AxMap& ax, const ScanSettings& settings,
                   std::vector<ScanElement>& elements, BackendRects& backend_rects, uint32_t depth,
                   const ContainingFrame& owner) {
  if (depth > kMaxDocumentDepth || document >= view.documents.size()) return;
  if (view.document_read[document]) return;
  view.document_read[document] = 1;
  DocumentReader reader(view, document, frame, clip, dx, dy, ax, settings, elements, backend_rects, depth, owner);
  reader.run();
}

}  // namespace

void read_dom_snapshot(JsonElement snapshot, uint64_t document, uint64_t frame, const Rect& clip, double dx,
                       double dy, const AxMap& ax, const ScanSettings& settings,
                       std::vector<ScanElement>& elements, BackendRects& backend_rects, uint32_t depth,
                       bool inert, FrameViews* frame_views) {
  if (depth > kMaxDocumentDepth) return;
  const auto documents = json_array_member(snapshot, "documents");
  if (!documents || document >= documents->size()) return;
  SnapshotView view;
  for (JsonElement d : *documents) view.documents.push_back(d);
  if (auto strings = json_array_member(snapshot, "strings")) {
    view.strings.reserve(strings->size());
    view.is_string.reserve(strings->size());
    for (JsonElement e : *strings) {
      auto text = json_string(e);
      view.strings.push_back(text.value_or(std::string_view()));
      view.is_string.push_back(text ? 1 : 0);
    }
  }
  const size_t string_count = view.strings.size();
  view.document_read.assign(view.documents.size(), 0);
  view.lowered.resize(string_count);
  view.blank.assign(string_count, -1);
  view.clipped_name.resize(string_count);
  view.clipped_text.resize(string_count);
  view.collapsed.resize(string_count);
  view.frame_views = frame_views;
  ContainingFrame top;
  top.inert = inert;
  read_document(view, document, frame, clip, dx, dy, ax, settings, elements, backend_rects, depth, top);
}

}  // namespace agent
