/*
 * Parses JSON text into JsonValue and writes values back as text. parse_json first makes one pass
 * that refuses nesting deeper than kMaxDepth and rewrites lone surrogate escapes, then drives the
 * library's event parser into TreeBuilder, which fills objects through JsonObjectBuilder: small
 * objects are scanned, larger ones get an open-addressing hash index. The writers recurse over
 * values and escape strings by hand; float_text is the shared float form, and the last helpers
 * read values as display text, truthiness or integers.
 */
#include "common/json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/json_object_builder.hpp"
#include "common/text.hpp"

namespace agent {
namespace {

// Deeper nesting is refused: the writers and value copies recurse, and a
// hostile text of nothing but "[" must not exhaust the stack.
constexpr size_t kMaxDepth = kMaxJsonDepth;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a "\uXXXX" escape starting at text[i] (the backslash), or -1.
int unicode_escape_at(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = hex_digit(text[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The escape at text[i] (a backslash): its length, and whether it is a
// "\uXXXX" escape of a lone UTF-16 surrogate (a high one not followed by a
// low one, or a low one alone). A malformed escape counts as two characters:
// the parser reports it.
size_t escape_at(std::string_view text, size_t i, bool& lone) {
  lone = false;
  // A backslash as the last byte has length 1, so the caller's loop simply ends.
  if (i + 1 >= text.size()) return 1;
  if (text[i + 1] != 'u') return 2;
  int v = unicode_escape_at(text, i);
  if (v < 0) return 2;
  if (v >= 0xD800 && v <= 0xDBFF) {
    int low = unicode_escape_at(text, i + 6);
    if (low >= 0xDC00 && low <= 0xDFFF) return 12;  // a proper pair
    lone = true;
  } else if (v >= 0xDC00 && v <= 0xDFFF) {
    lone = true;
  }
  return 6;
}

// Copies the text into `out` with the lone surrogate escape at i replaced.
void replace_lone(std::string_view text, size_t i, size_t& copied, std::string& out) {
  // Reserves at the first replacement only; copied then points past the six replaced characters,
  // so it is nonzero after any replacement.
  if (out.empty()) out.reserve(text.size());
  out.append(text.substr(copied, i - copied));
  out.append("\\uFFFD");
  copied = i + 6;
}

// One linear pass over the raw text: measures the nesting depth (outside
// strings) and rewrites lone surrogate escapes as \uFFFD. `out` stays empty
// when nothing needed rewriting, so the common case copies nothing.
bool prepare(std::string_view text, std::string& out, size_t& max_depth) {
  size_t copied = 0;  // bytes of `text` already moved to `out`
  size_t depth = 0;
  max_depth = 0;
  bool in_string = false;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    // Outside strings only brackets matter; a closer at depth 0 is left for the parser to reject
    // instead of taking depth below zero.
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > max_depth) max_depth = depth;
        // Fails on the 513th open level, before the parser or any writer recurses that deep.
        if (depth > kMaxDepth) return false;
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    bool lone = false;
    size_t len = escape_at(text, i, lone);
    if (lone) replace_lone(text, i, copied, out);
    // Skipping the whole escape keeps an escaped quote ("\"", length 2) from ending the string and
    // a surrogate pair from being read twice; the loop's own increment adds the last character.
    i += len - 1;
  }
  if (copied > 0) out.append(text.substr(copied));
  return true;
}

void write_escaped(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Non-ASCII goes out as UTF-8; an invalid sequence becomes U+FFFD so
      // the written text is always valid.
      size_t start = i;
      // The bytes from start to the advanced i are the sequence; a genuine U+FFFD is written as
      // the same three bytes, so it need not be told apart from an invalid sequence.
      char32_t cp = utf8_next(s, i);
      if (cp == 0xFFFD) {
        out.append("\xEF\xBF\xBD");
      } else {
        out.append(s.substr(start, i - start));
      }
      continue;
    }
    // A run of plain ASCII.
    size_t run = i;
    while (run < n) {
      unsigned char d = static_cast<unsigned char>(s[run]);
      // The run stops at non-ASCII, control characters, quote and backslash, which take the other
      // paths; DEL (0x7F) passes unescaped.
      if (d >= 0x80 || d < 0x20 || d == '"' || d == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    ++i;
  }
  out.push_back('"');
}

template <class Int>
void append_int(std::string& out, Int v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_scalar(std::string& out, const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      break;
    case JsonValue::value_t::number_integer:
      append_int(out, v.get<int64_t>());
      break;
    case JsonValue::value_t::number_unsigned:
      append_int(out, v.get<uint64_t>());
      break;
    case JsonValue::value_t::number_float: {
      double d = v.get<double>();
      // JSON has no NaN or infinity, so those are written as null.
      if (std::isfinite(d)) {
        out.append(float_text(d));
      } else {
        out.append("null");
      }
      break;
    }
    case JsonValue::value_t::string:
      write_escaped(out, v.get_ref<const std::string&>());
      break;
    default:  // null, discarded, binary
      out.append("null");
  }
}

void write_line(std::string& out, const JsonValue& v) {
  if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.append(", ");
      first = false;
      write_line(out, e);
    }
    out.push_back(']');
  } else if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out.append(", ");
      first = false;
      write_escaped(out, it.key());
      out.append(": ");
      write_line(out, it.value());
    }
    out.push_back('}');
  } else {
    write_scalar(out, v);
  }
}

void newline_indent(std::string& out, size_t level) {
  out.push_back('\n');
  out.append(level * 2, ' ');
}

void write_pretty(std::string& out, const JsonValue& v, size_t level) {
  // From level 32 on the rest goes on one line, so no line is indented by more than 64 spaces.
  if (level >= kPrettyIndentLevels) {
    write_line(out, v);
  } else if (v.is_array() && !v.empty()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      newline_indent(out, level + 1);
      write_pretty(out, e, level + 1);
    }
    newline_indent(out, level);
    out.push_back(']');
  } else if (v.is_object() && !v.empty()) {
    out.push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      newline_indent(out, level + 1);
      write_escaped(out, it.key());
      out.append(": ");
      write_pretty(out, it.value(), level + 1);
    }
    newline_indent(out, level);
    out.push_back('}');
  } else if (v.is_array()) {
    out.append("[]");
  } else if (v.is_object()) {
    out.append("{}");
  } else {
    write_scalar(out, v);
  }
}

// Builds the value of a parse from the parser's events, with objects filled
// through JsonObjectBuilder (the parser's own tree builder looks every key up
// by a scan of the members). Containers are reached through pointers into
// their parents; a parent gets no new member while a child is open.
class TreeBuilder {
 public:
  explicit TreeBuilder(JsonValue& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(JsonValue::number_integer_t v) { return put(v); }
  bool number_unsigned(JsonValue::number_unsigned_t v) { return put(v); }
  bool number_float(JsonValue::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(JsonValue::binary_t& v) { return put(JsonValue::binary(std::move(v))); }
  bool start_object(std::size_t) {
    // The new object is placed in its parent first and then opened, so its members go into the
    // stored value itself.
    JsonValue& v = place(JsonValue::object());
    open_.push_back({&v, JsonObjectBuilder(v)});
    return true;
  }
  bool key(std::string& k) {
    // slot_ points into the innermost object's member list; it stays valid because that object
    // gains no other member before place writes this key's value.
    slot_ = &open_.back().object->member(std::move(k));
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    JsonValue& v = place(JsonValue::array());
    open_.push_back({&v, std::nullopt});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Open {
    JsonValue* value;
    std::optional<JsonObjectBuilder> object;  // empty for an array
  };

  bool put(JsonValue v) {
    place(std::move(v));
    return true;
  }

  JsonValue& place(JsonValue v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return root_;
    }
    Open& top = open_.back();
    // In an object the value goes to the member key() just made; in an array it is appended, and
    // the reference stays valid while it is open because the array gets nothing else until it
    // closes.
    if (top.object) {
      *slot_ = std::move(v);
      return *slot_;
    }
    auto& items = top.value->get_ref<JsonValue::array_t&>();
    items.push_back(std::move(v));
    return items.back();
  }

  JsonValue& root_;
  std::vector<Open> open_;
  JsonValue* slot_ = nullptr;
  std::string error_;
};

// Objects of up to this many members are searched by a scan: cheaper than a
// hash index for the small objects that are the rule.
constexpr size_t kScanMembers = 16;

}  // namespace

JsonObjectBuilder::JsonObjectBuilder(JsonValue& object)
    : members_(&object.get_ref<JsonValue::object_t&>()) {}

void JsonObjectBuilder::grow() {
  // Hashes are computed from the keys only when no index exists yet; later rebuilds reuse hashes_,
  // which member keeps in step with the list.
  const auto& members = static_cast<const JsonValue::object_t::Container&>(*members_);
  if (hashes_.empty()) {
    hashes_.reserve(members.size() * 2);
    for (const auto& m : members) hashes_.push_back(std::hash<std::string_view>()(m.first));
  }
  // At least 64 slots and four per member, rounded up to a power of two so a mask replaces the
  // modulo: 20 members give 80, hence 128 slots.
  slots_.assign(std::bit_ceil(std::max<size_t>(64, hashes_.size() * 4)), 0);
  const size_t mask = slots_.size() - 1;
  for (size_t pos = 0; pos < hashes_.size(); ++pos) {
    size_t s = hashes_[pos] & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    // A slot holds the hash's upper 32 bits as a tag and the member's position plus one below
    // them, so 0 marks an empty slot; collisions probe to the next slot.
    slots_[s] = (hashes_[pos] & ~uint64_t{0xFFFFFFFF}) | (pos + 1);
  }
}

JsonValue& JsonObjectBuilder::member(std::string key) {
  // The member list as the vector it is (the map's own lookups scan it).
  auto& members = static_cast<JsonValue::object_t::Container&>(*members_);
  // Keys are scanned until a lookup finds 16 or more members; from then on the index exists and is
  // used for every key.
  if (slots_.empty() && members.size() < kScanMembers) {
    for (auto& m : members) {
      if (m.first == key) return m.second;
    }
  } else {
    // Rebuilds larger once one more member would fill over half the slots, so probes stay short
    // and always reach an empty slot.
    if (slots_.empty() || (members.size() + 1) * 2 > slots_.size()) grow();
    const uint64_t hash = std::hash<std::string_view>()(key);
    const uint64_t tag = hash & ~uint64_t{0xFFFFFFFF};
    const size_t mask = slots_.size() - 1;
    size_t s = hash & mask;
    for (; slots_[s] != 0; s = (s + 1) & mask) {
      if ((slots_[s] & ~uint64_t{0xFFFFFFFF}) != tag) continue;
      auto& m = members[(slots_[s] & 0xFFFFFFFF) - 1];
      if (m.first == key) return m.second;
    }
    // The probe ended on an empty slot, which takes the position of the member appended below with
    // a null value.
    slots_[s] = tag | (members.size() + 1);
    hashes_.push_back(hash);
  }
  members.emplace_back(std::move(key), nullptr);
  return members.back().second;
}

bool rewrite_lone_surrogates(std::string_view text, std::string& out) {
  out.clear();
  size_t copied = 0;
  const char* base = text.data();
  const size_t n = text.size();
  // Valid JSON has backslashes only inside strings, and each starts an
  // escape, so hopping from one to the next never lands inside an escape.
  size_t i = 0;
  while (i < n) {
    const void* hit = std::memchr(base + i, '\\', n - i);
    if (!hit) break;
    i = static_cast<size_t>(static_cast<const char*>(hit) - base);
    bool lone = false;
    size_t len = escape_at(text, i, lone);
    if (lone) replace_lone(text, i, copied, out);
    i += len;
  }
  if (copied == 0) return false;
  out.append(text.substr(copied));
  return true;
}

std::optional<JsonValue> parse_json(std::string_view text, std::string* error) {
  std::string rewritten;
  size_t depth = 0;
  if (!prepare(text, rewritten, depth)) {
    if (error) *error = "JSON nesting deeper than " + std::to_string(kMaxDepth) + " levels";
    return std::nullopt;
  }
  // An empty rewritten means nothing was replaced, so the original text is parsed unchanged.
  std::string_view source = rewritten.empty() ? text : std::string_view(rewritten);
  try {
    JsonValue value;
    TreeBuilder builder(value);
    // The builder's stored message explains a false return; library exceptions and bad_alloc
    // become messages too, so every failure ends in nullopt.
    if (JsonValue::sax_parse(source.begin(), source.end(), &builder)) return value;
    if (error) *error = builder.error();
  } catch (const JsonValue::exception& e) {
    if (error) *error = e.what();
  } catch (const std::bad_alloc&) {
    if (error) *error = "out of memory while parsing JSON";
  }
  return std::nullopt;
}

std::string to_json_line(const JsonValue& value) {
  std::string out;
  write_line(out, value);
  return out;
}

std::string to_json_pretty(const JsonValue& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

std::string to_json_compact(const JsonValue& value) {
  // The replace handler writes U+FFFD for invalid UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

JsonValue json_finite_or_null(double value) { return std::isfinite(value) ? JsonValue(value) : JsonValue(nullptr); }

std::string positional_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation needs 309 integer digits for the largest double and about 326 characters for
  // the smallest, so 400 bytes suffice.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form: "d.ddde[+-]xx".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int k = 0;
  // from_chars does not accept a leading '+', so it is skipped; k is the decimal exponent, 1 for
  // "1.25e+01".
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  k);
  const int nd = static_cast<int>(digits.size());

  // Exponents 0 to 15 stay positional: 12.5 gives digits "125", k 1, nd 3, so "12.5"; 100.0 gives
  // digits "1", k 2, so "1", two zeros and ".0".
  if (k >= 0 && k <= 15) {
    if (nd <= k + 1) {
      out.append(digits);
      out.append(static_cast<size_t>(k + 1 - nd), '0');
      out.append(".0");
    } else {
      out.append(digits, 0, static_cast<size_t>(k + 1));
      out.push_back('.');
      out.append(digits, static_cast<size_t>(k + 1));
    }
  } else if (k >= -5 && k <= -1) {
    out.append("0.");
    out.append(static_cast<size_t>(-k - 1), '0');
    out.append(digits);
  } else {
    // Other exponents always carry a sign and no zero padding: 1e16 gives "1e+16", 1.5e-7 gives
    // "1.5e-7".
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(k < 0 ? '-' : '+');
    out.append(std::to_string(k < 0 ? -k : k));
  }
  return out;
}

std::string value_text(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded:
      return "None";
    case JsonValue::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case JsonValue::value_t::string:
      return value.get<std::string>();
    default:
      // Numbers go through write_scalar, so a float shows as float_text and a non-finite one as
      // null.
      return to_json_line(value);
  }
}

std::string value_text_if_truthy(const JsonValue* value) {
  if (value == nullptr || !json_truthy(*value)) return "";
  return value_text(*value);
}

bool json_truthy(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::boolean:
      return value.get<bool>();
    case JsonValue::value_t::number_integer:
      return value.get<int64_t>() != 0;
    case JsonValue::value_t::number_unsigned:
      return value.get<uint64_t>() != 0;
    case JsonValue::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN counts as true
    case JsonValue::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case JsonValue::value_t::array:
    case JsonValue::value_t::object:
    case JsonValue::value_t::binary:
      return !value.empty();
    default:
      return false;
  }
}

std::optional<int64_t> json_i64(const JsonValue& value) {
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    // Unsigned values above the signed maximum give nullopt, where json_to_int saturates.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

std::optional<int64_t> json_to_int(const JsonValue& value) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  switch (value.type()) {
    case JsonValue::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case JsonValue::value_t::number_integer:
      return value.get<int64_t>();
    case JsonValue::value_t::number_unsigned: {
      uint64_t u = value.get<uint64_t>();
      return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
    }
    case JsonValue::value_t::number_float: {
      double d = value.get<double>();
      if (std::isnan(d)) return 0;
      // 9223372036854775808.0 is 2^63, the first double above the range; -2^63 itself converts
      // exactly, so only values below it saturate.
      if (d >= 9223372036854775808.0) return kMax;
      if (d < -9223372036854775808.0) return kMin;
      return static_cast<int64_t>(d);  // truncates toward zero
    }
    case JsonValue::value_t::string: {
      std::string_view s = trim(value.get_ref<const std::string&>());
      bool negative = false;
      if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
      }
      if (s.empty()) return std::nullopt;
      // Accumulate toward the sign so that the minimum still fits.
      int64_t acc = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        if (negative) {
          // For "-9223372036854775808" the last step has acc -922337203685477580 and d 8, equal to
          // the bound, so acc reaches the minimum; "9223372036854775808" fails since (kMax - 8) /
          // 10 is 922337203685477579.
          if (acc < (kMin + d) / 10) return std::nullopt;
          acc = acc * 10 - d;
        } else {
          if (acc > (kMax - d) / 10) return std::nullopt;
          acc = acc * 10 + d;
        }
      }
      return acc;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace agent
