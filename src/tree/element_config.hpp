// The element-tree configuration: what counts as interactive, a landmark or
// something to skip, which classification signals are used, the limits of the
// tree, and the switches of the filters. A built-in JSON document, deep-merged
// with the web folder's overlay file, adjusted per page host for each scan.
// Also the small text helpers the scanner stages share.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/json.hpp"

namespace agent {

// The merged configuration document.
using ElementConfig = JsonValue;

// The built-in document parsed.
ElementConfig builtin_element_config();

// Built-in document merged with the overlay file at `path`. A missing or
// unreadable file (or one that is not UTF-8) is ignored silently; a file that
// is not JSON is reported on standard error ("  ! {path} ignored: {reason}")
// and ignored; a JSON file is merged and reported ("  config overlay: {path}").
ElementConfig load_element_config(const std::string& path);

// Merges `overlay` into `base` key by key: objects recursively, every other
// value (arrays and null included) replaces. Keys already in `base` keep their
// place; new keys are appended. Nothing happens unless both are objects.
void json_deep_merge(JsonValue& base, const JsonValue& overlay);

// The lower-cased host of a URL (after "://", before "/", after the last "@",
// before ":"). "about:blank" gives "about".
std::string page_host(std::string_view url);
// A copy of `config` without "hosts", with every matching host entry merged in
// (a key matches its own host and every sub-domain of it), in key order.
JsonValue config_for_host(const ElementConfig& config, std::string_view host);

// The string elements of the array under `key` (empty when absent or mistyped).
std::set<std::string> config_string_set(const JsonValue& config, std::string_view key);

// A flag under config[section][key]: only a JSON boolean counts.
bool config_flag(const JsonValue& config, std::string_view section, std::string_view key,
                 bool fallback);
// A number under config[section][key]: any JSON number, as a 64-bit float.
double config_number(const JsonValue& config, std::string_view section, std::string_view key,
                     double fallback);

// An integer limit under config["limits"][key]: any JSON number, truncated
// toward zero and saturated (negative and NaN give 0).
uint64_t config_limit(const JsonValue& config, std::string_view key, uint64_t fallback);

// Hash and equality that let a set of strings be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// The typed view of one scan's (host-adjusted) configuration.
struct ScanSettings {
  TextSet interactive_roles;
  TextSet landmark_roles;
  TextSet interactive_tags;
  TextSet landmark_tags;
  TextSet skip_tags;

  bool ax_role = true;
  bool is_clickable = true;
  bool interactive_tag = true;
  bool cursor_pointer = true;
  bool focusable = false;

  uint64_t max_elements = 300;
  uint64_t max_name_chars = 90;
  uint64_t max_text_chars = 140;
  uint64_t max_href_chars = 60;
  double min_width = 2.0;
  double min_height = 2.0;
  double viewport_margin = 0.0;
};

ScanSettings read_scan_settings(const JsonValue& config);

// A computed-style length: trailing "px" units removed (repeatedly), white
// space trimmed, read as a decimal number; 1.0 when it does not read.
double parse_css_px(std::string_view text);
// The same reading, with nullopt when the text does not read as a number.
std::optional<double> parse_css_number(std::string_view text);

// White-space runs collapsed to one blank and trimmed; when longer than `max`
// scalar values, the first max - 1 followed by "…".
std::string clip_text(std::string_view text, uint64_t max);
// White-space runs collapsed to one blank and trimmed.
std::string collapse_whitespace(std::string_view text);
// clip_text's cut of a text already collapsed that holds `chars` scalar
// values (or of the first `chars` of a longer collapsed text).
std::string clip_collapsed(std::string_view collapsed, size_t chars, uint64_t max);

// Collapses white space (runs to one blank, trimmed) over text fed piece by
// piece, keeping only the first `limit` scalar values: the callers show a
// clipped prefix, so a long text costs only the part that is kept.
class TextCollapser {
 public:
  explicit TextCollapser(size_t limit = SIZE_MAX) : limit_(limit) {}
  void feed(std::string_view text);
  bool full() const { return chars_ >= limit_; }
  // The collapsed text so far and its length in scalar values.
  std::string& text() { return out_; }
  size_t chars() const { return chars_; }
  // White space came before the first kept character / after the last one.
  bool leading_space() const { return leading_; }
  bool trailing_space() const { return pending_ && chars_ > 0; }
  // Only white space was fed (and some was).
  bool only_space() const { return pending_ && chars_ == 0; }
  // What clip_text(whole text, max) gives, for a limit above max.
  std::string clipped(uint64_t max) const;

 private:
  std::string out_;
  size_t chars_ = 0;
  size_t limit_;
  bool pending_ = false;
  bool leading_ = false;
};

// The non-negative integer entries of value["index"] (empty when absent).
std::set<uint64_t> snapshot_index_set(const JsonValue* value);

// Unicode lower-casing with a fast path for ASCII text.
std::string lower_text(std::string_view text);

}  // namespace agent
