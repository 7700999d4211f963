// Scrape reads: one model script run on up to three consecutive screens of a
// page, with document.querySelectorAll narrowed to each screen's band, the
// records joined and de-duplicated, a clean screenshot of every screen kept
// for the next model input, under the same gate, filter and audit as
// run_script.
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "browser/overlay/cursor.hpp"
#include "common/json_member.hpp"
#include "common/text.hpp"
#include "controller/script/evaluate.hpp"
#include "controller/safety/redaction.hpp"
#include "controller/scrape/scrape_read.hpp"
#include "controller/scrape/scrape_state.hpp"
#include "controller/script/script_run.hpp"

namespace agent {
namespace {

// read_screens stops after this many screens even when the page goes on, which leaves at_end false
// so the result reports more_below and the next `more` picks up from next_y.
constexpr int kMaxScreens = 3;
// The largest total whose estimate (characters / 3) is still 10000 tokens.
constexpr uint64_t kMaxReadChars = 30002;
// Used only in the too-long message to the model; the check itself compares characters against
// kMaxReadChars.
constexpr uint64_t kMaxReadTokens = 10000;
// Seconds the DevTools call that scrolls and measures may take before it fails.
constexpr double kScrollWait = 10.0;

// Shared opening of read_overlay_js and restore_overlay_js, so both find the same overlay element
// by its data attribute.
constexpr std::string_view kFindOverlay =
    "const ov = document.querySelector('[data-Vornesk=\"overlay\"]');";

// Collects one read across its screens: screenshots in screen order, records in first-seen order,
// the compact texts already taken, and the character total that decides whether the read is too
// long.
struct ScrapeProgress {
  std::vector<std::string> shots;
  std::vector<JsonValue> records;
  std::unordered_set<std::string> seen;
  uint64_t screens = 0;
  uint64_t total_chars = 0;
  double first_y = 0;
  double next_y = 0;
  bool at_end = false;
  bool cut = false;

  // Records are compared by their compact JSON text, so a record that appears on two adjacent
  // screens is kept and counted once.
  void add(JsonValue candidate) {
    if (candidate.is_null()) return;
    std::string text = to_json_compact(candidate);
    const uint64_t chars = char_count(text);
    // A duplicate returns here, before its characters are added. A new record such as {"a":1} (7
    // characters) adds 8, the extra one standing for the separator between records.
    if (!seen.insert(std::move(text)).second) return;
    total_chars += chars + 1;
    records.push_back(std::move(candidate));
  }

  // Takes one screen's value: null adds nothing, an array adds each element as a record, and any
  // other value is one record.
  void join(JsonValue value) {
    if (value.is_null()) return;
    // The converter's {"__cut": length, "text"} marker means the screen's result was too long to
    // carry; it sets `cut` and adds the full length, and its text is not kept as a record.
    if (value.is_object() && value.contains("__cut")) {
      cut = true;
      const JsonValue& n = value["__cut"];
      // The sign check comes first because get<uint64_t> on a negative integer would wrap to a
      // huge total.
      if (n.is_number_unsigned() || (n.is_number_integer() && n.get<int64_t>() >= 0))
        total_chars += n.get<uint64_t>();
      return;
    }
    if (value.is_array()) {
      for (auto& e : value) add(std::move(e));
      return;
    }
    add(std::move(value));
  }
};

// Evaluates the wrapper for one screen in the tab; the reply in the DevTools
// shape.
Result<JsonValue> evaluate_in_tab(const ScannerHandle& scanner, const std::string& target_id,
                                  const std::string& code) {
  // The scanner lock is held for the whole evaluation; failing to lock passes that error back
  // unchanged.
  auto guard = lock_scanner_state(scanner);
  if (!guard) return std::move(guard).error();
  return run_code_in_tab(**guard, target_id, code);
}

// A missing lock or a frame that could not be taken adds nothing, so `shots` can be shorter than
// the number of screens read.
void take_picture(const ScannerHandle& scanner, const std::string& target_id,
                  std::vector<std::string>& shots) {
  auto guard = scanner->lock();
  if (!guard) return;
  if (auto shot = (*guard)->scrape_frame(target_id)) shots.push_back(std::move(*shot));
}

// The new glow tab is recorded first; the old tab's glow is turned off only when it differs, so a
// read of the same tab just turns its glow on again.
void move_glow(const ScannerHandle& scanner, const std::string& target_id) {
  auto guard = scanner->lock();
  if (!guard) return;
  ScannerInner& state = **guard;
  std::optional<std::string> old = std::exchange(state.glow_tab, target_id);
  if (old && *old != target_id) set_scrape_glow(state, *old, false, false);
  set_scrape_glow(state, target_id, true, false);
}

std::string band_number(double v) { return positional_float_text(v); }

}  // namespace

// The overlay is hidden before measuring so the screenshot taken next does not show it. With
// `instant` scrolling, scrollY already holds the new position when it is measured. With no target,
// "null" is spliced in and the page stays where it is.
std::string read_overlay_js(std::optional<double> target_y) {
  return "(() => { " + std::string(kFindOverlay) +
         " if (ov) ov.style.visibility = 'hidden'; const T = " +
         (target_y ? band_number(*target_y) : std::string("null")) +
         "; if (T !== null) window.scrollTo({top: T, left: window.scrollX, behavior: 'instant'}); "
         "const se = document.scrollingElement || document.documentElement; return {y: "
         "window.scrollY, h: window.innerHeight, full: Math.max(se.scrollHeight, document.body ? "
         "document.body.scrollHeight : 0)}; })()";
}

// Built once on first call and kept for the process.
const std::string& restore_overlay_js() {
  static const std::string js = "(() => { " + std::string(kFindOverlay) +
                                " if (ov) ov.style.visibility = ''; return true; })()";
  return js;
}

// The result uses top-level `return` and `await`, so it is valid only as an async function body.
// The band is half-open: with y = 0 and h = 800, screen one takes tops in [0, 800) and screen two
// [800, 1600), so an element at exactly 800 is read once.
std::string scrape_wrapper_js(double top, double bottom, std::string_view script) {
  const std::string lines[] = {
      "const __VorneskQsa = Document.prototype.querySelectorAll;",
      "const __VorneskOwnQsa = Object.getOwnPropertyDescriptor(document, 'querySelectorAll');",
      "const __VorneskTop = " + band_number(top) + ", __VorneskBottom = " + band_number(bottom) + ";",
      "const __VorneskAt = (el) => {",
      "  for (const box of [el, ...el.children]) {",
      "    const r = box.getBoundingClientRect();",
      "    if (r.width || r.height) return r.top + window.scrollY;",
      "  }",
      "  return null;",
      "};",
      "let __VorneskRun;",
      "try { __VorneskRun = new Function('return (async () => (\\n' + " +
          to_json_compact(JsonValue(clean_script(script))) + " + '\\n))')(); }",
      "catch (e) { __VorneskRun = new Function('return (async () => {\\n' + " +
          to_json_compact(JsonValue(std::string(script))) + " + '\\n})')(); }",
      "document.querySelectorAll = function (selector) {",
      "  return Array.from(__VorneskQsa.call(this, selector)).filter(el => {",
      "    if (el.closest('[data-Vornesk]')) return false;",
      "    const t = __VorneskAt(el);",
      "    return t !== null && t >= __VorneskTop && t < __VorneskBottom;",
      "  });",
      "};",
      // The page's own override, when it had one, comes back as it was.
      "try { return await __VorneskRun(); } finally { if (__VorneskOwnQsa) "
      "Object.defineProperty(document, 'querySelectorAll', __VorneskOwnQsa); else delete "
      "document.querySelectorAll; }",
  };
  // Lines are joined with newlines, none after the last.
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Goes through the bridge when one is attached, otherwise through a DevTools attach and
// Runtime.evaluate that waits for a promise and returns the value by value. A page exception
// becomes the "could not be scrolled" error, and anything else answers the plain value.
Result<JsonValue> scroll_for_read(const ScannerHandle& scanner, const std::string& tab_id,
                                  const std::string& expression) {
  Result<JsonValue> reply = [&]() -> Result<JsonValue> {
    auto guard = lock_scanner_state(scanner);
    if (!guard) return std::move(guard).error();
    ScannerInner& state = **guard;
    if (state.bridge) {
      return ScannerInner::bridge_request_for_tab(
          state.bridge, tab_id, JsonValue{{"type", "run_script"}, {"code", expression}});
    }
    auto session = state.cdp.attach(tab_id);
    if (!session) return Error(session.error().message);
    auto r = state.cdp.call(
        "Runtime.evaluate",
        JsonValue{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
        *session, kScrollWait);
    if (!r) return Error(r.error().message);
    return std::move(*r);
  }();
  if (!reply) return reply;
  if (auto thrown = exception_text(*reply))
    return Error("the page could not be scrolled for the read: " + *thrown);
  return result_value(*reply);
}

namespace {

// Up to three screens, each scrolled to, settled, photographed and read by
// the wrapped script; the records joined into `progress`. The Error of the
// first screen that could not be read (an "error" audit line for a script
// that threw).
std::optional<Error> read_screens(const ScannerHandle& scanner, const ScrapeRead& read, const GatePass& pass,
                                  ScrapeProgress& progress) {
  // The first screen starts at start_y, or where the page is when there is none; every later
  // screen starts at the previous screen's bottom.
  std::optional<double> target = read.start_y;
  double previous_y = 0;
  for (int screen = 1; screen <= kMaxScreens; ++screen) {
    auto measured = scroll_for_read(scanner, read.target_id, read_overlay_js(target));
    if (!measured) return std::move(measured).error();
    const double y = number_member(*measured, "y").value_or(0);
    // Clamped to at least 1, so `bottom` is always past `y`.
    const double h = std::max(number_member(*measured, "h").value_or(0), 1.0);
    const double full = number_member(*measured, "full").value_or(0);
    // If the scroll moved the page by no more than one pixel, the page cannot go further: with
    // previous_y 1200 and y 1200.5, the read ends without reading that screen again.
    if (screen > 1 && y <= previous_y + 1) {
      progress.at_end = true;
      return std::nullopt;
    }
    // Kept so an over-long read can scroll back to where it began.
    if (screen == 1) progress.first_y = y;
    (void)wait_page_settled(scanner);
    // The picture is taken before the script runs, while the overlay is still hidden.
    take_picture(scanner, read.target_id, progress.shots);
    const double bottom = y + h;

    auto reply = evaluate_in_tab(scanner, read.target_id, scrape_wrapper_js(y, bottom, read.script));
    if (!reply) return std::move(reply).error();
    if (auto thrown = exception_text(*reply)) {
      // The attempt ran: it leaves its "error" line like run_script's.
      ScriptErrorText shown = script_error_text(*thrown);
      write_audit_line(pass.record, "error", shown.withheld, shown.tally, shown.text, 0, 0);
      return Error("script error on screen " + std::to_string(screen) + ": " + shown.text);
    }
    // Only a screen whose script finished counts toward `screens` and moves next_y.
    progress.join(result_value(*reply));
    progress.screens += 1;
    progress.next_y = bottom;
    // The page ends within one pixel: y 2200, h 800 and full 3000 give bottom 3000 >= 2999, so
    // at_end is set.
    if (bottom >= full - 1) {
      progress.at_end = true;
      return std::nullopt;
    }
    target = bottom;
    previous_y = y;
  }
  // Three screens were read with page still below, so at_end stays false.
  return std::nullopt;
}

// A read over the limit delivers nothing: the page goes back where the read
// began, and the model is told how much it was.
Error too_long_read(const ScannerHandle& scanner, const ScrapeRead& read, const GatePass& pass,
                    const ScrapeProgress& progress) {
  (void)scroll_for_read(scanner, read.target_id, read_overlay_js(progress.first_y));
  (void)scroll_for_read(scanner, read.target_id, restore_overlay_js());
  // Tokens are estimated as characters / 3: 45000 characters are reported as about 15000 tokens.
  std::string message =
      "result too long: about " + std::to_string(progress.total_chars / 3) + " tokens (" +
      std::to_string(progress.total_chars) + " characters) from " + std::to_string(progress.screens) +
      " screen(s) of tab [" + std::to_string(read.tab) + "], and one read hands back at most " +
      std::to_string(kMaxReadTokens) +
      " tokens. Nothing was delivered and the page is back where this read began. Narrow the "
      "script: fewer fields, shorter text (.slice), a narrower selector. A clean screenshot of "
      "each screen comes with the next input.";
  // The audit line records the measured total in both of its counts.
  write_audit_line(pass.record, "too long", std::nullopt, CredentialTally{}, message, progress.total_chars,
                   progress.total_chars);
  return Error(std::move(message));
}

// The records that passed the credential filter, as the read's result; a
// read that found some begins or goes on with scrape mode.
ToolOutcome deliver_records(const ScannerHandle& scanner, const ScrapeRead& read, const GatePass& pass,
                            ScrapeProgress& progress) {
  // Nothing was withheld here yet; the filter runs over all records joined into one array, and a
  // verdict that withholds anything fails the whole read.
  const std::string n = std::to_string(read.tab);
  JsonValue records = JsonValue::array();
  for (auto& r : progress.records) records.push_back(std::move(r));
  FilterVerdict verdict = withhold_verdict(std::move(records));
  if (verdict.withheld) {
    write_audit_line(pass.record, "withheld", verdict.withheld, verdict.tally, verdict.withheld,
                     verdict.tally.total_chars, 0);
    return Error("tab [" + n + "]: " + *verdict.withheld);
  }
  // A filtered value that is not an array counts as zero records.
  const size_t count = verdict.value.is_array() ? verdict.value.size() : 0;
  const std::string screens = std::to_string(progress.screens);
  std::string message =
      count == 0 ? "read " + screens + " screen(s) of tab [" + n +
                       "]: nothing matched there - check the selector against the screenshots "
                       "that come with the next input"
                 : "read " + screens + " screen(s) of tab [" + n + "]: " + std::to_string(count) +
                       " record(s)" + (progress.at_end ? ", and the page ends there" : "");
  const bool redacted = verdict.tally.total() > 0;
  if (redacted) message += " - " + redaction_note(verdict.tally);
  write_audit_line(pass.record, "ok", std::nullopt, verdict.tally, std::nullopt, verdict.tally.total_chars, 0);

  // A `more` saves its position even when it found nothing, so the record tracks where
  // continuation stands. A fresh read that found nothing leaves the previous record unchanged.
  if (read.label == "more" || count > 0) {
    if (auto g = scrape_state().lock())
      **g = ScrapeState{read.target_id, read.script, progress.next_y, progress.at_end};
  }

  JsonValue out{{"status", "success"},
                {"tool", read.label},
                {"id", read.tab},
                {"result", verdict.value},
                {"read", JsonValue{{"screens", progress.screens},
                                   {"records", count},
                                   {"more_below", !progress.at_end}}},
                {"message", message}};
  if (redacted) out["redacted"] = redacted_counts_json(verdict.tally);
  // With no records there is no glow, no scrape_mode flag and no scrape_read effect.
  if (count == 0) return out;
  move_glow(scanner, read.target_id);
  out["message"] = message + " - scrape mode is on: a clean screenshot of each screen comes with "
                             "the next input; " +
                   (progress.at_end ? "the page ends here: `index` this chunk, then exit_scrape_mode"
                                    : "`index` this chunk, then `more` for the next 3 screens");
  out["scrape_mode"] = true;
  // The effect tells the caller that scrape mode is on after this result.
  return ToolOutcome(std::move(out), ToolEffect{ToolEffect::Kind::scrape_read});
}

}  // namespace

// The gate runs before anything touches the page; a refused script neither scrolls nor takes
// screenshots.
ToolOutcome scrape_read(const ScannerHandle& scanner, const ScrapeRead& read) {
  auto pass = gate_script(scanner, read.tab, read.script);
  if (!pass) return std::move(pass).error();
  ScrapeProgress progress;
  std::optional<Error> failure = read_screens(scanner, read, *pass, progress);
  (void)scroll_for_read(scanner, read.target_id, restore_overlay_js());
  // Screenshots are stored before any failure returns, so the next input shows what the page
  // looked like even when the read fails.
  if (auto g = scrape_shots().lock()) **g = std::move(progress.shots);
  if (failure) return std::move(*failure);
  // Too long means the joined records exceed kMaxReadChars, or some screen's result was already
  // cut inside the page.
  if (progress.total_chars > kMaxReadChars || progress.cut) return too_long_read(scanner, read, *pass, progress);
  return deliver_records(scanner, read, *pass, progress);
}

}  // namespace agent
