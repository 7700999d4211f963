/*
 * Runs model-written JavaScript in a tab over DevTools and turns the reply into data the model can
 * read. evaluate_script tidies the script, uses a compile-only probe to decide between running it
 * as one expression or as an async function body, and runs that form inside the timer race. An
 * object result comes back as a remote handle; the converter is then called on it and the handle
 * released. A main call or conversion that times out or hits the browser's internal error stops
 * the page's JavaScript. exception_text, result_value and cut_result_text read the replies that
 * result.
 */
#include "controller/script/evaluate.hpp"

#include <string>

#include "common/json_member.hpp"
#include "common/text.hpp"

namespace agent {
namespace {

// Seconds each DevTools call may take. The main and conversion waits are longer than
// kScriptSeconds, so the page-side timer or the evaluate timeout normally ends the script first.
constexpr double kProbeWait = 5.0;
constexpr double kMainWait = 15.0;
constexpr double kConvertWait = 15.0;
constexpr double kSideWait = 5.0;

// Converts `this` into plain data. Own keys are defined rather than assigned
// so a member named "__proto__" stays a member. Strict, so that a primitive
// `this` (a Symbol) arrives as itself rather than boxed into an object.
constexpr std::string_view kConverterTemplate = R"JS(function () {
  'use strict';
  const MAX = __MAX__;
  const path = new Set();
  const unreadable = (e) => {
    let why;
    try { why = (e && e.message) ? e.message : String(e); } catch (_) { why = 'exception'; }
    return '<unreadable: ' + why + '>';
  };
  const put = (out, k, x) => Object.defineProperty(out, k, {value: x, enumerable: true, writable: true, configurable: true});
  const conv = (v, depth) => {
    try {
      if (v === undefined || v === null) return null;
      const t = typeof v;
      if (t === 'string' || t === 'number' || t === 'boolean') return v;
      if (t === 'bigint' || t === 'symbol') return String(v);
      if (t === 'function') return '<function ' + (v.name || 'anonymous') + '> is not data';
      if (typeof v.document === 'object' && v.window === v) return '<Window> is not data';
      if (typeof v.nodeType === 'number' && typeof v.nodeName === 'string') {
        const ctor = v.constructor && v.constructor.name;
        return '<' + (ctor || v.nodeName) + (v.id ? '#' + v.id : '') + '> is not data - map it to text/attributes first';
      }
      if (depth > 8) return '<nested too deep>';
      if (path.has(v)) return '<circular>';
      path.add(v);
      try {
        if (Array.isArray(v) || (typeof v.length === 'number' && typeof v.item === 'function')) {
          const out = [];
          for (let i = 0; i < v.length; i++) out.push(conv(v[i], depth + 1));
          return out;
        }
        if (v instanceof Map) {
          const out = {};
          for (const [k, x] of v) put(out, String(k), conv(x, depth + 1));
          return out;
        }
        if (v instanceof Set) {
          const out = [];
          for (const x of v) out.push(conv(x, depth + 1));
          return out;
        }
        if (v instanceof Error) return v.name + ': ' + v.message;
        if (typeof v.toJSON === 'function') return conv(v.toJSON(), depth);
        const out = {};
        for (const k of Object.keys(v)) {
          let x;
          try { x = v[k]; } catch (e) { put(out, k, unreadable(e)); continue; }
          put(out, k, conv(x, depth + 1));
        }
        return out;
      } finally {
        path.delete(v);
      }
    } catch (e) {
      return unreadable(e);
    }
  };
  const data = conv(this, 0);
  const text = typeof data === 'string' ? data : JSON.stringify(data);
  if (text !== undefined && text.length > MAX) return {__cut: text.length, text: text.slice(0, MAX)};
  return data;
})JS";

std::string endless_loop_text() {
  return "stopped after " + std::to_string(kScriptSeconds) + "s without finishing - an endless loop";
}

// The browser's code for "Internal error", which it answers when the page's
// script cannot be stopped or inspected.
constexpr int kInternalErrorCode = -32603;

// Either no reply arrived in time, or the browser answered with its internal-error code.
bool stuck(const Error& e) {
  return e.timed_out() || (e.answered() && e.peer_code == kInternalErrorCode);
}

// Stops whatever the page is running and reports the endless loop.
Error stop_page(CdpConnection& cdp, std::string_view session) {
  (void)cdp.call("Runtime.terminateExecution", JsonValue::object(), session, kSideWait);
  return Error(endless_loop_text());
}

}  // namespace

// Trailing comment lines are dropped one by one: "x = 1;\n// done" becomes "x = 1;", then the
// trailing ';' is removed, giving "x = 1". A script with no newline keeps a lone comment line.
std::string clean_script(std::string_view script) {
  std::string_view text = trim(script);
  for (;;) {
    const std::string_view body = trim_end(text);
    const size_t lf = body.rfind('\n');
    if (lf == std::string_view::npos) break;
    const std::string_view last = trim_start(body.substr(lf + 1));
    if (last.size() < 2 || last.substr(0, 2) != "//") break;
    text = text.substr(0, lf);
  }
  // A "//" after a final ';' is cut only when no newline or quote follows it, so "f('a//b');"
  // keeps its string while "a(); // note" becomes "a()".
  const size_t comment = text.rfind("//");
  if (comment != std::string_view::npos) {
    const std::string_view before = trim_end(text.substr(0, comment));
    const std::string_view tail = text.substr(comment);
    if (!before.empty() && before.back() == ';' &&
        tail.find_first_of("\n\"'`") == std::string_view::npos) {
      text = before;
    }
  }
  text = trim(text);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  return std::string(trim(text));
}

// Built once, with the 256000 limit spliced in.
const std::string& result_converter_js() {
  static const std::string js =
      replace_all(kConverterTemplate, "__MAX__", std::to_string(kPageCutUnits));
  return js;
}

// A string longer than the limit is wrapped as {toJSON} so it comes back as an object handle; the
// converter calls toJSON and cuts it to the {"__cut", "text"} marker.
std::string raced_expression(std::string_view form) {
  const std::string seconds = std::to_string(kScriptSeconds);
  const std::string max = std::to_string(kPageCutUnits);
  return "(() => { let __VorneskTimer; return Promise.race([" + std::string(form) +
         ", new Promise((_, reject) => { __VorneskTimer = setTimeout(() => reject(new Error("
         "'stopped after " + seconds +
         "s without finishing - work that never settles')), " + std::to_string(kScriptSeconds * 1000) +
         "); })]).then(v => (typeof v === 'string' && v.length > " + max +
         ") ? {toJSON: () => v} : v).finally(() => clearTimeout(__VorneskTimer)); })()";
}

Result<JsonValue> evaluate_script(CdpConnection& cdp, std::string_view session,
                                     std::string_view script) {
  const std::string cleaned = clean_script(script);
  // The closing parenthesis is on its own line so a final comment line cannot swallow it.
  const std::string expression_form = "(\n" + cleaned + "\n)";

  // new Function compiles the form without running it, and ", true" gives a simple value. A syntax
  // error shows up as exceptionDetails, which selects the statement form.
  const std::string probe =
      "(new Function(" + to_json_compact(JsonValue(expression_form)) + "), true)";
  auto probed = cdp.call("Runtime.evaluate",
                         JsonValue{{"expression", probe}, {"returnByValue", true}}, session,
                         kProbeWait);
  if (!probed) return std::move(probed).error();
  const bool statements = probed->is_object() && probed->contains("exceptionDetails");
  // The statement form wraps the script as received, not the tidied text.
  const std::string form =
      statements ? "(async () => {\n" + std::string(script) + "\n})()" : expression_form;

  // Results are not returned by value, so an object comes back as an objectId for the converter.
  // The evaluate timeout is in milliseconds.
  JsonValue params{{"expression", raced_expression(form)},
                   {"returnByValue", false},
                   {"awaitPromise", true},
                   {"userGesture", false},
                   {"timeout", kScriptSeconds * 1000}};
  auto reply = cdp.call("Runtime.evaluate", std::move(params), session, kMainWait);
  if (!reply) {
    if (stuck(reply.error())) return stop_page(cdp, session);
    return std::move(reply).error();
  }
  // A thrown script is returned as a reply so the caller can read it with exception_text.
  if (exception_text(*reply)) return reply;

  const JsonValue* result = member(*reply, "result");
  const JsonValue* object_id = result ? member(*result, "objectId") : nullptr;
  // Primitive results carry their value in the reply and need no conversion.
  if (!object_id || !object_id->is_string()) return reply;

  const std::string id = object_id->get<std::string>();
  auto converted = cdp.call("Runtime.callFunctionOn",
                            JsonValue{{"objectId", id},
                                      {"functionDeclaration", result_converter_js()},
                                      {"returnByValue", true}},
                            session, kConvertWait);
  if (!converted) {
    if (stuck(converted.error())) return stop_page(cdp, session);
    return std::move(converted).error();
  }
  (void)cdp.call("Runtime.releaseObject", JsonValue{{"objectId", id}}, session, kSideWait);
  return converted;
}

// The text comes from the first of these that is present: the exception's description, its value,
// its unserializable value, then the details' text, falling back to "script threw". "TypeError:
// x\n    at f" becomes "TypeError: x".
std::optional<std::string> exception_text(const JsonValue& reply) {
  const JsonValue* details = member(reply, "exceptionDetails");
  if (!details) return std::nullopt;
  std::string text = "script threw";
  const JsonValue* exception = member(*details, "exception");
  const JsonValue* description = exception ? member(*exception, "description") : nullptr;
  const JsonValue* value = exception ? member(*exception, "value") : nullptr;
  const JsonValue* unserializable = exception ? member(*exception, "unserializableValue") : nullptr;
  const JsonValue* plain = member(*details, "text");
  if (description && description->is_string()) {
    text = description->get<std::string>();
  } else if (value) {
    text = value_text(*value);
  } else if (unserializable && unserializable->is_string()) {
    text = unserializable->get<std::string>();
  } else if (plain && plain->is_string()) {
    text = plain->get<std::string>();
  }
  const size_t lf = text.find('\n');
  if (lf != std::string::npos) {
    text.resize(lf);
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return text;
}

// A present value member is returned even when it is null. An unserializable value such as "NaN"
// comes back as a string; anything else is null.
JsonValue result_value(const JsonValue& reply) {
  const JsonValue* result = member(reply, "result");
  if (!result || !result->is_object()) return nullptr;
  if (const JsonValue* value = member(*result, "value")) return *value;
  const JsonValue* unserializable = member(*result, "unserializableValue");
  if (unserializable && unserializable->is_string()) return *unserializable;
  return nullptr;
}

// For a page-side cut marker, at most 30000 characters of its text are kept and the rest of the
// full length is counted as left out: total 300000 keeps 30000 and reports 270000.
std::pair<JsonValue, uint64_t> cut_result_text(JsonValue value) {
  if (value.is_object()) {
    const JsonValue* cut = member(value, "__cut");
    const JsonValue* text = member(value, "text");
    if (cut && text && text->is_string() && cut->is_number_integer() &&
        (cut->is_number_unsigned() || cut->get<int64_t>() >= 0)) {
      const uint64_t total = cut->get<uint64_t>();
      const std::string kept(cut_chars(text->get_ref<const std::string&>(), kResultChars));
      const uint64_t kept_chars = char_count(kept);
      return {JsonValue(kept), total > kept_chars ? total - kept_chars : 0};
    }
  }
  // Other values are measured as their compact JSON (strings as they are): 30500 characters become
  // a 30000-character string with 500 left out, while 30000 or fewer pass through unchanged.
  std::string text = value.is_string() ? value.get<std::string>() : to_json_compact(value);
  const size_t chars = char_count(text);
  if (chars <= kResultChars) return {std::move(value), 0};
  return {JsonValue(std::string(cut_chars(text, kResultChars))), chars - kResultChars};
}

}  // namespace agent
