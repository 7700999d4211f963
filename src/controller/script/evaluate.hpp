// Model-written JavaScript run in a page over the DevTools connection: the
// script is tidied, run as one expression when it compiles as one (else as
// the body of an async function), raced against a 10 second timer, and an
// object result is turned into plain data inside the page by a fixed
// converter, so DOM nodes, windows, cycles and deep nesting come back as
// marker texts instead of failing the call.
//
// The caller holds the scanner lock and has attached the tab.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "browser/cdp/connection.hpp"
#include "common/json.hpp"

namespace agent {

inline constexpr int kScriptSeconds = 10;
// Longest text an object result (or a string result) may carry across the
// DevTools connection; longer ones come back as {"__cut": length, "text"}.
inline constexpr size_t kPageCutUnits = 256000;
// Characters of a result the model may see.
inline constexpr size_t kResultChars = 30000;

// The script tidied: trailing "//" comment lines, a trailing comment after a
// final ";", and the trailing semicolons dropped.
std::string clean_script(std::string_view script);

// The converter function sent with Runtime.callFunctionOn ("__MAX__" already
// replaced by 256000).
const std::string& result_converter_js();

// The race around the chosen form: settles with the script's value or, after
// 10 s, rejects with the never-settles error; the timer is cleared when the
// race settles, and a string longer than 256000 units is handed to the
// converter to be cut like an object.
std::string raced_expression(std::string_view form);

// Runs the script in the page of `session` and answers the reply that
// carries its result (the Runtime.evaluate reply, or the converter's
// Runtime.callFunctionOn reply for an object). A main call or conversion
// that times out or fails internally stops the page's JavaScript and answers
// "stopped after 10s without finishing - an endless loop".
Result<JsonValue> evaluate_script(CdpConnection& cdp, std::string_view session,
                                     std::string_view script);

// The one-line text of the reply's exception; none when it has none.
std::optional<std::string> exception_text(const JsonValue& reply);

// The value the script produced ("NaN", "-0", "5n" ... as strings).
JsonValue result_value(const JsonValue& reply);

// The value as the model may see it (at most 30000 characters of text) and
// the number of characters left out.
std::pair<JsonValue, uint64_t> cut_result_text(JsonValue value);

}  // namespace agent
