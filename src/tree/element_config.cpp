/*
 * Builds the element-scan configuration and the text helpers the scanner shares.
 * builtin_element_config parses the embedded document, and load_element_config deep-merges an
 * optional overlay file into it. config_for_host copies that result without "hosts" and merges in
 * each entry matching a host from page_host; read_scan_settings reads the outcome into
 * ScanSettings, falling back per value when one is absent or of the wrong JSON type. TextCollapser
 * collapses white space incrementally up to a scalar-value limit, which clip_text and
 * clip_collapsed use to cut long text with an ellipsis.
 */
#include "tree/element_config.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/json_member.hpp"
#include "common/text.hpp"

namespace agent {
namespace {

// Its signals and limits equal both the ScanSettings defaults and the fallbacks in
// read_scan_settings, so removing one of those keys leaves the same value; removing a list leaves
// it empty instead.
constexpr std::string_view kBuiltinConfig = R"json({
  "interactive_roles": [
    "button", "link", "checkbox", "radio", "tab", "menuitem", "menuitemcheckbox",
    "menuitemradio", "option", "switch", "textbox", "combobox", "searchbox", "slider",
    "spinbutton", "treeitem", "listbox", "scrollbar", "disclosuretriangle", "colorwell",
    "date", "datetime", "inputtime", "radiogroup", "togglebutton"
  ],
  "landmark_roles": [
    "list", "listitem", "table", "row", "grid", "gridcell", "navigation", "main", "dialog",
    "alertdialog", "form", "banner", "contentinfo", "tablist", "menu", "menubar", "tree",
    "article", "heading", "alert", "status", "rowgroup", "columnheader", "rowheader",
    "toolbar", "region", "search", "complementary"
  ],
  "interactive_tags": ["a", "button", "input", "select", "textarea", "summary", "video", "audio"],
  "landmark_tags": [
    "ul", "ol", "li", "table", "tr", "td", "th", "nav", "main", "form", "dialog", "header",
    "footer", "section", "article", "aside", "fieldset", "h1", "h2", "h3", "h4", "h5", "h6",
    "iframe"
  ],
  "skip_tags": [
    "script", "style", "noscript", "meta", "link", "head", "title", "template", "br", "hr",
    "path", "defs", "g", "circle", "rect", "polygon", "use", "symbol", "clippath",
    "lineargradient", "stop", "mask", "filter", "ellipse", "line"
  ],
  "signals": {
    "ax_role": true,
    "is_clickable": true,
    "interactive_tag": true,
    "cursor_pointer": true,
    "focusable": false
  },
  "limits": {
    "max_elements": 300,
    "max_name_chars": 90,
    "max_text_chars": 140,
    "max_href_chars": 60,
    "min_width": 2,
    "min_height": 2,
    "viewport_margin": 0
  },
  "occlusion": {
    "enabled": true,
    "min_occluder_viewport_fraction": 0.12
  },
  "noise": {
    "enabled": true,
    "drop_nested_unnamed": true,
    "drop_nested_same_name": true
  },
  "cross_process_frames": true,
  "hosts": {
    "youtube.com": {
      "signals": {"cursor_pointer": false},
      "limits": {"max_elements": 200}
    },
    "mail.google.com": {
      "signals": {"cursor_pointer": true}
    }
  }
}
)json";

const JsonValue* setting(const JsonValue& config, std::string_view section, std::string_view key) {
  const JsonValue* sec = member(config, section);
  return sec ? member(*sec, key) : nullptr;
}

// A JSON number as an unsigned count: truncated toward zero, saturating;
// negative values and NaN give 0.
uint64_t number_to_u64(double d) {
  // The negated test also catches NaN, which compares false with everything; values at or above
  // 2^64 saturate, since casting them would be undefined. Example: 90.9 gives 90, -3 gives 0, 1e30
  // gives the maximum.
  if (!(d > 0)) return 0;
  if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

uint64_t limit_u64(const JsonValue& config, std::string_view key, uint64_t fallback) {
  const JsonValue* v = setting(config, "limits", key);
  // A number-like string such as "300" is not a JSON number and gives the fallback; an explicit 0
  // gives 0.
  if (!v || !v->is_number()) return fallback;
  return number_to_u64(v->get<double>());
}

TextSet text_set(const JsonValue& config, std::string_view key) {
  TextSet out;
  const JsonValue* arr = member(config, key);
  // Since arrays replace when merged, an overlay's list replaces the built-in one outright;
  // non-string elements are skipped.
  if (!arr || !arr->is_array()) return out;
  for (const auto& e : *arr) {
    if (e.is_string()) out.insert(e.get_ref<const std::string&>());
  }
  return out;
}

// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path) {
  // Reading stops when fread returns 0; a read error then discards whatever was read.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return out;
}

}  // namespace

ElementConfig builtin_element_config() {
  std::string error;
  auto parsed = parse_json(kBuiltinConfig, &error);
  if (!parsed) {
    std::fprintf(stderr, "bad embedded config: %s\n", error.c_str());
    std::abort();
  }
  return std::move(*parsed);
}

ElementConfig load_element_config(const std::string& path) {
  ElementConfig config = builtin_element_config();
  auto text = read_file(path);
  // Invalid UTF-8 is treated like a missing file: the built-in document is returned with no
  // message.
  if (!text || !is_valid_utf8(*text)) return config;
  std::string error;
  auto overlay = parse_json(*text, &error);
  if (!overlay) {
    std::string line = "  ! " + path + " ignored: " + error + "\n";
    std::fputs(line.c_str(), stderr);
    return config;
  }
  // An overlay that parses but is not an object, an array say, merges nothing yet is still
  // reported as an overlay.
  json_deep_merge(config, *overlay);
  std::string line = "  config overlay: " + path + "\n";
  std::fputs(line.c_str(), stderr);
  return config;
}

void json_deep_merge(JsonValue& base, const JsonValue& overlay) {
  if (!base.is_object() || !overlay.is_object()) return;
  for (auto it = overlay.begin(); it != overlay.end(); ++it) {
    auto found = base.find(it.key());
    // Example: base {"limits":{"max_elements":300,"min_width":2}} with overlay
    // {"limits":{"max_elements":200}} sets max_elements to 200 and keeps min_width; an overlay
    // "skip_tags": ["script"] replaces the whole list.
    if (found != base.end() && found->is_object() && it->is_object()) {
      json_deep_merge(*found, *it);
    } else if (found != base.end()) {
      *found = *it;  // replaced in place: the key keeps its position
    } else {
      base[it.key()] = *it;
    }
  }
}

std::string page_host(std::string_view url) {
  std::string_view rest = url;
  size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
    size_t second = rest.find("://");
    if (second != std::string_view::npos) rest = rest.substr(0, second);
  }
  rest = rest.substr(0, rest.find('/'));
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  rest = rest.substr(0, rest.find(':'));
  return lower_text(rest);
}

JsonValue config_for_host(const ElementConfig& config, std::string_view host) {
  JsonValue copy = config;
  if (copy.is_object()) copy.erase("hosts");
  const JsonValue* hosts = member(config, "hosts");
  if (!hosts || !hosts->is_object()) return copy;
  for (auto it = hosts->begin(); it != hosts->end(); ++it) {
    std::string key = lower_text(it.key());
    bool matches = host == key;
    // A sub-domain needs a dot right before the key: "google.com" matches "mail.google.com" but
    // not "notgoogle.com". The length test also keeps the dot's index from underflowing. The host
    // is compared as given, so it must already be lowercased, as page_host returns it.
    if (!matches && host.size() > key.size()) {
      matches = host.substr(host.size() - key.size()) == key &&
                host[host.size() - key.size() - 1] == '.';
    }
    // Each match merges into the same copy, so where two entries match, the later one in iteration
    // order wins on shared keys.
    if (matches) json_deep_merge(copy, *it);
  }
  return copy;
}

std::set<std::string> config_string_set(const JsonValue& config, std::string_view key) {
  std::set<std::string> out;
  const JsonValue* arr = member(config, key);
  if (!arr || !arr->is_array()) return out;
  for (const auto& e : *arr) {
    if (e.is_string()) out.insert(e.get<std::string>());
  }
  return out;
}

bool config_flag(const JsonValue& config, std::string_view section, std::string_view key,
                 bool fallback) {
  const JsonValue* v = setting(config, section, key);
  // Only a JSON boolean counts: "true" or 1 gives the fallback.
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

double config_number(const JsonValue& config, std::string_view section, std::string_view key,
                     double fallback) {
  const JsonValue* v = setting(config, section, key);
  return v && v->is_number() ? v->get<double>() : fallback;
}

uint64_t config_limit(const JsonValue& config, std::string_view key, uint64_t fallback) {
  return limit_u64(config, key, fallback);
}

// The lists have no fallback, so an absent or mistyped one leaves its set empty.
ScanSettings read_scan_settings(const JsonValue& config) {
  ScanSettings s;
  s.interactive_roles = text_set(config, "interactive_roles");
  s.landmark_roles = text_set(config, "landmark_roles");
  s.interactive_tags = text_set(config, "interactive_tags");
  s.landmark_tags = text_set(config, "landmark_tags");
  s.skip_tags = text_set(config, "skip_tags");
  s.ax_role = config_flag(config, "signals", "ax_role", true);
  s.is_clickable = config_flag(config, "signals", "is_clickable", true);
  s.interactive_tag = config_flag(config, "signals", "interactive_tag", true);
  s.cursor_pointer = config_flag(config, "signals", "cursor_pointer", true);
  s.focusable = config_flag(config, "signals", "focusable", false);
  s.max_elements = limit_u64(config, "max_elements", 300);
  s.max_name_chars = limit_u64(config, "max_name_chars", 90);
  s.max_text_chars = limit_u64(config, "max_text_chars", 140);
  s.max_href_chars = limit_u64(config, "max_href_chars", 60);
  s.min_width = config_number(config, "limits", "min_width", 2.0);
  s.min_height = config_number(config, "limits", "min_height", 2.0);
  s.viewport_margin = config_number(config, "limits", "viewport_margin", 0.0);
  return s;
}

// Units are stripped before trimming, so only a "px" at the very end is removed. Examples:
// "12.5px" gives 12.5, "-3e2" gives -300, "+inf" gives infinity, ".5" and "5." read, while ".",
// "e5" and "1e" do not.
std::optional<double> parse_css_number(std::string_view text) {
  while (text.size() >= 2 && text.substr(text.size() - 2) == "px") text.remove_suffix(2);
  text = trim(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  std::string_view body = text;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // A lone sign, or a second sign as in "+-5", does not read.
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  double value = 0;
  if (ascii_ieq(body, "inf") || ascii_ieq(body, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (ascii_ieq(body, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Plain decimal form only: digits, an optional point, an optional exponent.
    size_t i = 0, digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      size_t exp_digits = 0;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
      if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    // from_chars reads the unsigned body; the sign is applied at the end, so "-0" gives negative
    // zero.
    auto r = std::from_chars(body.data(), body.data() + body.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
      // Too large reads as infinity, too small as zero.
      value = std::strtod(std::string(body).c_str(), nullptr);
    } else if (r.ec != std::errc()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

double parse_css_px(std::string_view text) { return parse_css_number(text).value_or(1.0); }

// State carries across calls: a white-space run only sets pending_, and its blank is written just
// before the next non-space character, so trailing white space never enters out_ and leading white
// space only sets leading_. Example: feeding "  a \n" then "b " gives "a b" with three scalar
// values, leading_ set and pending_ left set.
void TextCollapser::feed(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && !full()) {
    size_t start = pos;
    unsigned char b = static_cast<unsigned char>(text[pos]);
    bool space;
    if (b < 0x80) {
      ++pos;
      // ASCII white space is the blank and bytes 0x09 to 0x0D; other bytes are decoded by
      // utf8_next, which advances pos past the whole sequence, and those bytes are copied
      // unchanged.
      space = b == ' ' || (b >= 0x09 && b <= 0x0D);
    } else {
      space = is_unicode_whitespace(utf8_next(text, pos));
    }
    if (space) {
      pending_ = true;
      continue;
    }
    if (pending_) {
      if (chars_ == 0) {
        leading_ = true;
      } else {
        out_.push_back(' ');
        // The blank counts as one scalar value; when it fills the limit, the character after it is
        // not kept and out_ ends with that blank.
        if (++chars_ >= limit_) break;
      }
    }
    pending_ = false;
    out_.append(text.substr(start, pos - start));
    ++chars_;
  }
}

std::string clip_collapsed(std::string_view collapsed, size_t chars, uint64_t max) {
  // Example: "hello world" (11) with max 5 gives "hell…", five scalar values; max 0 gives "…"
  // alone for any non-empty text.
  if (chars <= max) return std::string(collapsed);
  std::string out(cut_chars(collapsed, max == 0 ? 0 : static_cast<size_t>(max - 1)));
  out += "\u2026";
  return out;
}

std::string TextCollapser::clipped(uint64_t max) const { return clip_collapsed(out_, chars_, max); }

std::string collapse_whitespace(std::string_view text) {
  TextCollapser c;
  c.feed(text);
  return std::move(c.text());
}

std::string clip_text(std::string_view text, uint64_t max) {
  // One scalar value past the cut tells whether the text is longer than max.
  TextCollapser c(max >= SIZE_MAX - 1 ? SIZE_MAX : static_cast<size_t>(max + 1));
  c.feed(text);
  return c.clipped(max);
}

std::set<uint64_t> snapshot_index_set(const JsonValue* value) {
  std::set<uint64_t> out;
  if (!value) return out;
  const JsonValue* index = member(*value, "index");
  if (!index || !index->is_array()) return out;
  // Negative integers, floats and non-numbers are skipped, and duplicates collapse.
  for (const auto& e : *index) {
    if (e.is_number_unsigned()) {
      out.insert(e.get<uint64_t>());
    } else if (e.is_number_integer() && e.get<int64_t>() >= 0) {
      out.insert(static_cast<uint64_t>(e.get<int64_t>()));
    }
  }
  return out;
}

std::string lower_text(std::string_view text) {
  for (char c : text) {
    // Any byte at or above 0x80 sends the whole text through to_lower; otherwise ascii_lower
    // suffices.
    if (static_cast<unsigned char>(c) >= 0x80) return to_lower(text);
  }
  return ascii_lower(text);
}

}  // namespace agent
