// The JSON value of every record the module builds or reads, and the shared
// text forms: the one-line and pretty writers, the float text and value_text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace agent {

// Objects keep insertion order; integers (signed/unsigned) and floats stay apart.
using JsonValue = nlohmann::ordered_json;

// The deepest nesting the readers accept. Whatever reads a value may recurse
// on its depth (copies, writers, the host's conversion), so a value of this
// depth must fit a small thread stack (1 MB) with room to spare; real
// documents stay far below it.
inline constexpr size_t kMaxJsonDepth = 512;

// Parses standard JSON (trailing white space allowed). Lone UTF-16 surrogate
// escapes ("\ud83d" cut in half), as DevTools replies carry, become U+FFFD
// instead of failing the whole text. On failure returns nullopt and, when
// `error` is given, stores the parser's message.
std::optional<JsonValue> parse_json(std::string_view text, std::string* error = nullptr);

// Writes `text` to `out` with every lone UTF-16 surrogate escape replaced by
// \\uFFFD and answers true; answers false, leaving `out` empty, when there is
// none (the common case, which copies nothing).
bool rewrite_lone_surrogates(std::string_view text, std::string& out);

// One line, ", " and ": " separators, non-ASCII unescaped, only '"', '\\' and
// control characters escaped (\b \t \n \f \r, else \u00xx).
std::string to_json_line(const JsonValue& value);
// Compact form: no spaces at all, non-ASCII unescaped, invalid UTF-8 replaced.
std::string to_json_compact(const JsonValue& value);
// Two-space indented form with the same string and number rules. Values
// nested deeper than kPrettyIndentLevels are written in the one-line form,
// so the indentation cannot grow the text with the square of the depth.
std::string to_json_pretty(const JsonValue& value);
inline constexpr size_t kPrettyIndentLevels = 32;
// Shortest round-trip float text: 1.0, 12.5, 0.00001, 1e+16, 5e-324, -0.0.
std::string float_text(double value);
// The same shortest digits laid out positionally, never with an exponent:
// 2 -> "2", 1.5 -> "1.5", 1e21 -> "1" and 21 zeros; "inf", "-inf", "NaN".
std::string positional_float_text(double value);
// A float as a JSON number, or null when it is not finite (JSON has no
// infinities or NaN).
JsonValue json_finite_or_null(double value);
// Display text: null "None", bools "True"/"False", numbers as above, strings
// unquoted, arrays/objects as to_json_line.
std::string value_text(const JsonValue& value);
// Empty for absent or falsy values, else value_text.
std::string value_text_if_truthy(const JsonValue* value);

// JSON truthiness: null, false, 0 (any number equal to 0), "", [], {} are false.
bool json_truthy(const JsonValue& value);
// Element and tab numbers: an integer, a float truncated toward zero and
// saturated, a bool (1/0), or a numeric string with optional sign and
// surrounding white space; anything else gives nullopt.
std::optional<int64_t> json_to_int(const JsonValue& value);
// A JSON integer (signed or unsigned) within the signed 64-bit range; floats,
// text and everything else give nullopt.
std::optional<int64_t> json_i64(const JsonValue& value);

}  // namespace agent
