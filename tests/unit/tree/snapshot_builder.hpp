// Builds small DOMSnapshot.captureSnapshot replies by hand, for the corner
// cases a real page cannot be made to produce (or produce reliably).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace agent::tree_test {

// box() pushes these as string-table indices in exactly this field order, so the order is part of
// the reply format. The defaults describe an unstyled, visible, static box.
struct Styles {
  std::string cursor = "auto";
  std::string pointer_events = "auto";
  std::string visibility = "visible";
  std::string opacity = "1";
  std::string border_left = "0px";
  std::string border_top = "0px";
  std::string overflow_x = "visible";
  std::string overflow_y = "visible";
  std::string position = "static";
  std::string interactivity = "auto";
};

// Every call writes into the current document, which starts as document 0. The string table and
// backend ids are shared by all documents of one reply.
class SnapshotBuilder {
 public:
  // Node arrays run in parallel by node index. The layout arrays (node_index, bounds, styles,
  // text, paint) run in parallel by layout box. clickable, checked and selected hold node indices,
  // and each cd_, iv_ and tv_ pair is a parallel index/value list.
  struct Doc {
    JsonValue parent = JsonValue::array(), name = JsonValue::array(), type = JsonValue::array(),
              backend = JsonValue::array(), attributes = JsonValue::array();
    JsonValue clickable = JsonValue::array(), checked = JsonValue::array();
    JsonValue cd_index = JsonValue::array(), cd_value = JsonValue::array();
    JsonValue iv_index = JsonValue::array(), iv_value = JsonValue::array();
    JsonValue tv_index = JsonValue::array(), tv_value = JsonValue::array();
    JsonValue selected = JsonValue::array(), node_value = JsonValue::array();
    JsonValue node_index = JsonValue::array(), bounds = JsonValue::array(),
              styles = JsonValue::array(), text = JsonValue::array(), paint = JsonValue::array();
    double scroll_x = 0, scroll_y = 0;
  };

  // Document 0 exists from the start, so node() works on a fresh builder.
  SnapshotBuilder() { docs_.emplace_back(); }

  // Does not switch to the new document; call set_doc for that.
  size_t add_document() {
    docs_.emplace_back();
    return docs_.size() - 1;
  }
  void set_doc(size_t d) { cur_ = d; }
  void scroll(double x, double y) {
    docs_[cur_].scroll_x = x;
    docs_[cur_].scroll_y = y;
  }

  // Interns strings: a repeated string returns its first index, so equal values share one table
  // entry.
  int64_t str(const std::string& s) {
    auto it = index_.find(s);
    if (it != index_.end()) return it->second;
    strings_.push_back(s);
    return index_[s] = static_cast<int64_t>(strings_.size() - 1);
  }

  // An element; returns its node index. The backend id is unique per reply.
  int64_t element(int64_t parent, const std::string& name,
                  std::vector<std::pair<std::string, std::string>> attrs = {}) {
    return node(parent, name, 1, attrs);
  }
  int64_t text(int64_t parent, const std::string& value) { return node(parent, "#text", 3, {}, value); }

  int64_t node(int64_t parent, const std::string& name, int type,
               const std::vector<std::pair<std::string, std::string>>& attrs,
               std::optional<std::string> node_value = std::nullopt) {
    Doc& d = docs_[cur_];
    // Node indices count from 0 within each document. Backend ids keep counting across documents
    // and start at 1.
    int64_t n = static_cast<int64_t>(d.name.size());
    d.parent.push_back(parent);
    d.name.push_back(str(name));
    d.type.push_back(type);
    d.backend.push_back(++backend_);
    JsonValue a = JsonValue::array();
    for (const auto& [k, v] : attrs) {
      a.push_back(str(k));
      a.push_back(str(v));
    }
    d.attributes.push_back(a);
    // −1 marks a missing node value. A text's value is also remembered under (document, node), so
    // a later box() for it can copy the same string index into layout text.
    d.node_value.push_back(node_value ? str(*node_value) : -1);
    if (node_value) pending_text_[{cur_, n}] = *node_value;
    return n;
  }

  // Looks the node up in the current document, so `n` must come from that document.
  int64_t backend_of(int64_t n) const { return docs_[cur_].backend[static_cast<size_t>(n)]; }

  // A layout box for `node`; text nodes get their text from text().
  void box(int64_t node, double x, double y, double w, double h, const Styles& s = {},
           int64_t paint = 0) {
    // The pending text lookup uses the current document, so the node's document must be current
    // when its box is added. Element nodes get −1 as text.
    Doc& d = docs_[cur_];
    d.node_index.push_back(node);
    d.bounds.push_back(JsonValue::array({x, y, w, h}));
    d.styles.push_back(JsonValue::array({str(s.cursor), str(s.pointer_events), str(s.visibility),
                                         str(s.opacity), str(s.border_left), str(s.border_top),
                                         str(s.overflow_x), str(s.overflow_y), str(s.position),
                                         str(s.interactivity)}));
    auto it = pending_text_.find({cur_, node});
    d.text.push_back(it == pending_text_.end() ? -1 : str(it->second));
    d.paint.push_back(paint);
  }

  void clickable(int64_t n) { docs_[cur_].clickable.push_back(n); }
  void checked(int64_t n) { docs_[cur_].checked.push_back(n); }
  // Links frame node `n` of the current document to document `doc`. It does not change which
  // document is current.
  void content_document(int64_t n, size_t doc) {
    docs_[cur_].cd_index.push_back(n);
    docs_[cur_].cd_value.push_back(doc);
  }
  // Gives frame element `n` a new document of its own and builds on in it;
  // answers the document's index.
  size_t enter_frame_document(int64_t n) {
    const size_t doc = add_document();
    content_document(n, doc);
    set_doc(doc);
    return doc;
  }
  void input_value(int64_t n, const std::string& v) {
    docs_[cur_].iv_index.push_back(n);
    docs_[cur_].iv_value.push_back(str(v));
  }

  void text_value(int64_t n, const std::string& v) {
    docs_[cur_].tv_index.push_back(n);
    docs_[cur_].tv_value.push_back(str(v));
  }
  void option_selected(int64_t n) { docs_[cur_].selected.push_back(n); }

  // Consumes the builder.
  JsonValue build() {
    JsonValue docs = JsonValue::array();
    for (Doc& d : docs_) {
      // Sparse node data goes out as rare-data objects: index/value pairs for content documents,
      // input values and text values, and bare index lists for selected, checked and clickable
      // nodes.
      JsonValue nodes = {{"parentIndex", std::move(d.parent)},
                         {"nodeType", std::move(d.type)},
                         {"nodeName", std::move(d.name)},
                         {"backendNodeId", std::move(d.backend)},
                         {"attributes", std::move(d.attributes)},
                         {"contentDocumentIndex", {{"index", std::move(d.cd_index)}, {"value", std::move(d.cd_value)}}},
                         {"nodeValue", std::move(d.node_value)},
                         {"inputValue", {{"index", std::move(d.iv_index)}, {"value", std::move(d.iv_value)}}},
                         {"textValue", {{"index", std::move(d.tv_index)}, {"value", std::move(d.tv_value)}}},
                         {"optionSelected", {{"index", std::move(d.selected)}}},
                         {"inputChecked", {{"index", std::move(d.checked)}}},
                         {"isClickable", {{"index", std::move(d.clickable)}}}};
      JsonValue layout = {{"nodeIndex", std::move(d.node_index)}, {"styles", std::move(d.styles)}, {"bounds", std::move(d.bounds)},
                          {"text", std::move(d.text)},            {"paintOrders", std::move(d.paint)}};
      docs.push_back({{"nodes", nodes},
                      {"layout", layout},
                      {"scrollOffsetX", d.scroll_x},
                      {"scrollOffsetY", d.scroll_y}});
    }
    // The per-document arrays are moved out, but the string table is copied.
    return {{"documents", std::move(docs)}, {"strings", strings_}};
  }

 private:
  std::vector<Doc> docs_;
  size_t cur_ = 0;
  std::vector<std::string> strings_;
  std::map<std::string, int64_t> index_;
  // Keyed by (document, node) because node indices repeat across documents.
  std::map<std::pair<size_t, int64_t>, std::string> pending_text_;
  // Pre-incremented in node(), so the first backend id is 1.
  int64_t backend_ = 0;
};

}  // namespace agent::tree_test
