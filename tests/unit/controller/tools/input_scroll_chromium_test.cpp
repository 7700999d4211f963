// The input and scroll tools against a real headless Chromium: pages served
// from 127.0.0.1, the repository's own overlay installed in the tab, and an
// element mapping made from the page's own element rectangles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "browser/overlay_support.hpp"
#include "browser/session/bind.hpp"
#include "controller/tools/scroll.hpp"
#include "controller/audit_test_support.hpp"
#include "controller/tools.hpp"

namespace agent {
namespace {

using namespace overlay_test;
namespace stdfs = std::filesystem;

// A field of every kind the input tool must reach, and a submit form.
const char* kFormPage = R"(<!doctype html><title>form</title><body style='margin:0'>
<input id=text value=old style='position:absolute;left:10px;top:10px;width:200px;height:30px'>
<textarea id=area style='position:absolute;left:10px;top:60px;width:200px;height:60px'></textarea>
<div id=edit contenteditable style='position:absolute;left:10px;top:140px;width:200px;height:30px;border:1px solid'></div>
<div id=host style='position:absolute;left:10px;top:190px;width:200px;height:30px'></div>
<iframe id=frame srcdoc="<body style='margin:0'><input id=inner style='width:180px;height:30px'>"
        style='position:absolute;left:10px;top:240px;width:200px;height:50px;border:0'></iframe>
<input id=check type=checkbox style='position:absolute;left:300px;top:10px;width:30px;height:30px'>
<form id=search style='position:absolute;left:300px;top:60px'
      onsubmit='event.preventDefault(); window.submitted = document.getElementById("q").value'>
<input id=q name=q style='width:200px;height:30px'></form>
<input id=pw type=password style='position:absolute;left:300px;top:120px;width:200px;height:30px'>
<input id=otp autocomplete='one-time-code' style='position:absolute;left:300px;top:170px;width:200px;height:30px'>
<iframe id=panel srcdoc="<body style='margin:0'><button id=inner style='width:180px;height:30px'>Ask</button>"
        style='position:absolute;left:300px;top:220px;width:200px;height:50px;border:0'></iframe>
<script>
document.getElementById('host').attachShadow({mode: 'open'}).innerHTML =
  "<input id=shadowed style='width:200px;height:30px'>";
</script>)";

// The filter box that reads its field on keyup, and fields whose keydown,
// keypress, input and keyup listeners write down the value each last saw.
const char* kListeningPage = R"(<!doctype html><title>keys</title><body style='margin:0'>
<label for="f">Filter names</label> <input id="f" value="Grace"><p>Filtered by: <b id="by">Grace</b></p>
<input id=word><textarea id=notes></textarea><div id=edit contenteditable style='width:200px;height:30px'></div>
<script>
f.addEventListener('keyup', () => by.textContent = f.value);
for (const el of [word, notes, edit])
  for (const type of ['keydown', 'keypress', 'input', 'keyup'])
    el.addEventListener(type, () => heard[type] = el.isContentEditable ? el.innerText : el.value);
</script>)";

// A page three screens high with a scrollable region, a same-origin frame
// holding a scrollable region, and a cross-origin frame whose page scrolls.
const char* kScrollPage = R"(<!doctype html><title>scroll</title>
<body style='margin:0;height:3000px'>
<div id=log style='position:absolute;left:0;top:0;width:200px;height:100px;overflow:auto'>
<div style='height:1000px'>log</div></div>
<iframe id=frame srcdoc="<body style='margin:0'><div id=inner style='width:180px;height:100px;overflow:auto'><div style='height:1000px'>inner</div></div>"
        style='position:absolute;left:250px;top:0;width:200px;height:120px;border:0'></iframe>
<iframe id=far style='position:absolute;left:500px;top:0;width:200px;height:120px;border:0'></iframe>
<button id=go style='position:fixed;left:0;top:200px;width:80px;height:30px'>Go</button>)";

// A booking form with the fields the browser edits in segments, one text
// field, and the same date field inside a frame. The page keeps its own copy
// of each value, as a framework-controlled field does: it remembers the
// value it last set through the element and takes a new one only from an
// input event that finds the field's value changed. It counts change events
// and submits.
const char* kDatesPage = R"(<!doctype html><title>dates</title><body style='margin:0'>
<form id=booking onsubmit='event.preventDefault(); window.submitted++'>
<label>Arrival <input type=date id=arrival value=2024-05-01 style='width:200px;height:30px'></label><br>
<input type=time id=checkin style='width:200px;height:30px'><br>
<input type=datetime-local id=at style='width:200px;height:30px'><br>
<input type=month id=month style='width:200px;height:30px'><br>
<input type=week id=week style='width:200px;height:30px'><br>
<input id=note value=old style='width:200px;height:30px'><br>
<button>Book</button></form>
<iframe id=frame srcdoc="<body style='margin:0'><input type=date id=inner style='width:180px;height:30px'>"
        style='width:200px;height:50px;border:0'></iframe>
<script>
window.copy = {}; window.changes = {}; window.submitted = 0;
function track(doc) {
  var value = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value');
  var tracked = new Map();
  for (const el of doc.querySelectorAll('input')) {
    tracked.set(el, value.get.call(el));
    copy[el.id] = value.get.call(el);
    changes[el.id] = 0;
    Object.defineProperty(el, 'value', {configurable: true, get() { return value.get.call(this); },
                                        set(v) { tracked.set(this, String(v)); value.set.call(this, v); }});
  }
  doc.addEventListener('input', e => {
    var now = value.get.call(e.target);
    if (now !== tracked.get(e.target)) { tracked.set(e.target, now); copy[e.target.id] = now; }
  });
  doc.addEventListener('change', e => changes[e.target.id]++);
}
track(document);
if (frame.contentDocument.getElementById('inner')) track(frame.contentDocument);
else frame.onload = () => track(frame.contentDocument);
</script>)";

const char* kTallPage = "<!doctype html><title>far</title><body style='margin:0;height:3000px'>far";
const char* kShortPage = R"(<!doctype html><title>short</title><body style='margin:0'>
<button id=go style='width:80px;height:30px'>Go</button>)";

// The rectangles of the selectors in viewport coordinates (a selector
// "frame>inner" looks into the iframe #frame), as mapping entries.
std::string mapping_script(const std::vector<std::pair<int, std::string>>& elements) {
  std::string list = "[";
  for (const auto& [id, sel] : elements) list += "[" + std::to_string(id) + ",'" + sel + "'],";
  list += "]";
  return "(function () { var out = {'1': {'tag': 'html', 'rect': [0, 0, innerWidth, innerHeight]}};"
         "  for (let [id, sel] of " + list + ") {"
         "    var doc = document, dx = 0, dy = 0, parts = sel.split('>');"
         "    if (parts.length === 2) { var f = document.getElementById(parts[0]); var fr = f.getBoundingClientRect();"
         "      dx = fr.left; dy = fr.top; doc = f.contentDocument; sel = parts[1]; }"
         "    var el = sel.startsWith('shadow:') ? document.getElementById('host').shadowRoot.getElementById(sel.slice(7))"
         "                                       : doc.getElementById(sel);"
         "    var r = el.getBoundingClientRect();"
         "    out[String(id)] = {'tag': el.tagName.toLowerCase(), 'name': el.id, 'rect': [r.left + dx, r.top + dy, r.width, r.height]};"
         "  }"
         "  return out; })()";
}

class InputScrollChromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pages_ = new test::PageServer();
    pages_->page("/form", kFormPage);
    pages_->page("/keys", kListeningPage);
    pages_->page("/dates", kDatesPage);
    pages_->page("/scroll", kScrollPage);
    pages_->page("/tall", kTallPage);
    pages_->page("/short", kShortPage);
    browser_ = new test::HeadlessChromium();
  }
  static void TearDownTestSuite() {
    delete browser_;
    delete pages_;
  }

  void SetUp() override {
    scanner_ = ScannerInner::create(repo_browser_dir(), browser_->port(), std::nullopt, false);
    auto c = Controller::create(root_, std::nullopt, false, scanner_, nullptr);
    ASSERT_TRUE(c.ok()) << c.error().message;
    controller_ = *c;
  }
  void TearDown() override {
    if (!tab_.empty()) {
      auto s = lock_scanner_state(scanner_);
      if (s) close_page((*s)->cdp, tab_);
    }
  }

  // Opens the page in a fresh bound tab with the overlay, the cursor as asked.
  void open(const std::string& path, bool cursor = false) {
    auto s = lock_scanner_state(scanner_);
    ASSERT_TRUE(s.ok());
    tab_ = open_page((*s)->cdp, pages_->url(path), true);
    (*s)->bound_tab = tab_;
    (*s)->cursor_enabled = cursor;
    prepare_tab(**s);
  }

  // Maps the elements as a scan would (also the scanner's own mapping).
  void map(const std::vector<std::pair<int, std::string>>& elements) {
    JsonValue mapping = page(mapping_script(elements));
    ASSERT_TRUE(mapping.is_object()) << mapping;
    (*lock_scanner_state(scanner_))->mapping = mapping;
    controller_->set_element_mapping(std::move(mapping));
  }

  JsonValue page(const std::string& expression) {
    auto s = lock_scanner_state(scanner_);
    return eval((*s)->cdp, tab_, expression);
  }

  ToolOutcome act(ToolOutcome (*tool)(Controller&, const JsonValue&, const MappingRef&), JsonValue action) {
    return tool(*controller_, action, controller_->element_mapping());
  }
  JsonValue ok(ToolOutcome r) {
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : JsonValue();
  }
  std::string error(ToolOutcome r) {
    EXPECT_FALSE(r.ok()) << *r;
    return r.ok() ? std::string() : r.error().message;
  }
  JsonValue scroll(int id, const std::string& direction) {
    return ok(act(scroll_tool, JsonValue{{"type", "scroll"}, {"id", id}, {"direction", direction}}));
  }

  static test::PageServer* pages_;
  static test::HeadlessChromium* browser_;
  test::TempDir dir_;
  stdfs::path root_ = dir_.path();
  ScannerHandle scanner_;
  std::shared_ptr<Controller> controller_;
  std::string tab_;
};

test::PageServer* InputScrollChromium::pages_ = nullptr;
test::HeadlessChromium* InputScrollChromium::browser_ = nullptr;

TEST_F(InputScrollChromium, InputReplacesTheContentOfEveryKindOfField) {
  open("/form");
  map({{2, "text"}, {3, "area"}, {4, "edit"}, {5, "shadow:shadowed"}, {6, "frame>inner"}});
  struct Case {
    int id;
    JsonValue value;
    std::string typed;
    std::string read;
  };
  const Case cases[] = {
      {2, "Ada", "Ada", "document.getElementById('text').value"},
      {3, 42, "42", "document.getElementById('area').value"},
      {4, 2.5, "2.5", "document.getElementById('edit').textContent"},
      {5, true, "True", "document.getElementById('host').shadowRoot.getElementById('shadowed').value"},
      {6, "in a frame", "in a frame", "document.getElementById('frame').contentDocument.getElementById('inner').value"},
  };
  for (const auto& c : cases) {
    JsonValue r = ok(act(input_tool, JsonValue{{"type", "input"}, {"id", c.id}, {"value", c.value}}));
    JsonValue name = controller_->element_mapping()->at(std::to_string(c.id)).at("name");
    EXPECT_EQ(r, (JsonValue{{"status", "success"}, {"tool", "input"}, {"id", c.id}, {"value", c.typed},
                            {"enter", false},
                            {"message", "typed into [" + std::to_string(c.id) + "] (" + name.get<std::string>() + ")"}}));
    EXPECT_EQ(page(c.read), c.typed) << c.id;
  }
  // No value clears the field.
  JsonValue r = ok(act(input_tool, JsonValue{{"type", "input"}, {"id", 2}}));
  EXPECT_EQ(r["value"], "");
  EXPECT_EQ(page("document.getElementById('text').value"), "");
}

TEST_F(InputScrollChromium, PagesThatListenForKeysHearTheTypedText) {
  open("/keys");
  map({{2, "f"}, {3, "word"}, {4, "notes"}, {5, "edit"}});
  JsonValue r = ok(act(input_tool, JsonValue{{"type", "input"}, {"id", 2}, {"value", "Barbara"}}));
  EXPECT_EQ(r["message"], "typed into [2] (f)");
  EXPECT_EQ(page("document.getElementById('by').textContent"), "Barbara");

  // What each kind of listener saw last, the field holding "old" before:
  // the typed key's keydown and keypress come before its character lands,
  // the last input and keyup after the whole text. A trailing line break
  // goes with the last character's key, never pressed as Enter.
  struct Case {
    int id;
    std::string text;
    JsonValue heard;
  };
  auto saw = [](const std::string& down, const std::string& after) {
    return JsonValue{{"keydown", down}, {"keypress", down}, {"input", after}, {"keyup", after}};
  };
  const Case cases[] = {
      {3, "Ada", saw("Ad", "Ada")},
      {3, "x", saw("old", "x")},
      {3, "", JsonValue{{"keydown", "old"}, {"keypress", nullptr}, {"input", ""}, {"keyup", ""}}},  // Backspace
      {4, "two\nlines\n", saw("two\nline", "two\nlines\n")},
      // More line breaks than one key event carries: inserted in one piece,
      // only the select-all's keys are heard.
      {4, "x\n\n\n", JsonValue{{"keydown", "old"}, {"keypress", nullptr}, {"input", "x\n\n\n"}, {"keyup", "old"}}},
      {3, "\u65e5\u672c", saw("\u65e5", "\u65e5\u672c")},
      {3, "ok \U0001F642", saw("ok ", "ok \U0001F642")},
      {5, "Ada", saw("Ad", "Ada")},
  };
  for (const auto& c : cases) {
    const auto name = controller_->element_mapping()->at(std::to_string(c.id)).at("name").get<std::string>();
    const std::string el = "document.getElementById('" + name + "')";
    const std::string content = c.id == 5 ? ".innerText" : ".value";
    page(el + content + " = 'old'; window.heard = {keydown: null, keypress: null, input: null, keyup: null}");
    ok(act(input_tool, JsonValue{{"type", "input"}, {"id", c.id}, {"value", c.text}}));
    EXPECT_EQ(page(el + content), c.text);
    EXPECT_EQ(page("window.heard"), c.heard) << c.text;
  }
}

TEST_F(InputScrollChromium, SegmentedFieldsTakeTheirValueInTheirOwnForm) {
  open("/dates");
  map({{2, "arrival"}, {3, "checkin"}, {4, "at"}, {5, "month"}, {6, "week"}, {7, "note"}, {8, "frame>inner"}});
  // Each row acts on the field as the rows before it left it. `value` is
  // what the field holds afterwards; `form` is the form a refusal names,
  // empty when the text is taken.
  struct Case {
    int id;
    std::string text;
    std::string value;
    std::string form = "";
    bool enter = false;
  };
  const Case cases[] = {
      {2, "03/04/2025", "2024-05-01", "date field and takes its value as YYYY-MM-DD (for example 2025-03-04)"},
      {2, "next Tuesday", "2024-05-01", "date field and takes its value as YYYY-MM-DD"},
      {2, "2025-03-04", "2025-03-04"},
      {3, "14:30", "14:30"},
      {3, "2:30 PM", "14:30", "time field and takes its value as HH:MM (for example 14:30)"},
      {4, "2025-03-04T14:30", "2025-03-04T14:30"},
      {4, "2025-03-04", "2025-03-04T14:30", "datetime-local field and takes its value as YYYY-MM-DDTHH:MM"},
      {5, "2025-03", "2025-03"},
      {5, "March 2025", "2025-03", "month field and takes its value as YYYY-MM"},
      {6, "2025-W10", "2025-W10"},
      {6, "2025-10", "2025-W10", "week field and takes its value as YYYY-Www"},
      {3, "", ""},  // an empty text clears the field
      {8, "2025-03-04", "2025-03-04"},
      {2, "2025-12-24", "2025-12-24", "", true},
      {7, "2025-03-04", "2025-03-04"},  // a text field is typed into as before
  };
  for (const auto& c : cases) {
    const auto name = controller_->element_mapping()->at(std::to_string(c.id)).at("name").get<std::string>();
    const std::string field =
        std::string(c.id == 8 ? "frame.contentDocument" : "document") + ".getElementById('" + name + "')";
    const JsonValue before{{"copy", page("copy." + name)}, {"changes", page("changes." + name)},
                           {"submitted", page("submitted")}};
    ToolOutcome r = act(input_tool, JsonValue{{"type", "input"}, {"id", c.id}, {"value", c.text}, {"enter", c.enter}});
    if (c.form.empty()) {
      const std::string desc = "typed into [" + std::to_string(c.id) + "] (" + name + ")";
      EXPECT_EQ(ok(std::move(r)), (JsonValue{{"status", "success"}, {"tool", "input"}, {"id", c.id}, {"value", c.text},
                                             {"enter", c.enter},
                                             {"message", c.enter ? desc + " and pressed Enter" : desc}}));
    } else {
      const std::string message = error(std::move(r));
      EXPECT_EQ(message.rfind("[" + std::to_string(c.id) + "] (" + name + ") is a " + c.form, 0), 0u) << message;
      EXPECT_NE(message.find(to_json_line(JsonValue(c.text)) + " is not in that form, nothing typed"),
                std::string::npos) << message;
    }
    EXPECT_EQ(page(field + ".value"), c.value) << c.id << " " << c.text;
    // The page heard an input and a change event for a value set, none for a
    // refusal; a text field's change comes only when it loses the focus.
    const bool set = c.form.empty() && c.id != 7;
    EXPECT_EQ(page("copy." + name), c.form.empty() ? JsonValue(c.value) : before["copy"]) << c.id << " " << c.text;
    EXPECT_EQ(page("changes." + name), before["changes"].get<int>() + (set ? 1 : 0)) << c.id << " " << c.text;
    EXPECT_EQ(page("submitted"), before["submitted"].get<int>() + (c.enter ? 1 : 0)) << c.id << " " << c.text;
  }
}

TEST_F(InputScrollChromium, InputRefusesWhatIsNoTextField) {
  open("/form");
  map({{2, "check"}, {3, "panel>inner"}});
  EXPECT_EQ(error(act(input_tool, JsonValue{{"type", "input"}, {"id", 2}, {"value", "x"}})),
            "the field did not take focus, nothing typed: focus is on input[type=checkbox]. Something may be "
            "covering it, or it is not a text field");
  // A frame the page can read is looked into: the focus is on its button.
  EXPECT_EQ(error(act(input_tool, JsonValue{{"type", "input"}, {"id", 3}, {"value", "x"}})),
            "the field did not take focus, nothing typed: focus is on button. Something may be covering it, or it "
            "is not a text field");
  EXPECT_EQ(error(act(input_tool, JsonValue{{"type", "input"}, {"id", 1}, {"value", "x"}})),
            "[1] is the page itself, not an element — `input` needs a real [id] from <element_tree>. Use [1] "
            "with `scroll` only.");
  EXPECT_EQ(page("document.getElementById('check').checked"), false);  // clicked twice, nothing typed
}

TEST_F(InputScrollChromium, EnterAfterTypingSubmitsTheForm) {
  open("/form");
  map({{2, "q"}});
  JsonValue r = ok(act(input_tool, JsonValue{{"type", "input"}, {"id", 2}, {"value", "shoes"}, {"enter", "false"}}));
  EXPECT_EQ(r["enter"], true);
  EXPECT_EQ(r["message"], "typed into [2] (q) and pressed Enter");
  EXPECT_EQ(page("window.submitted"), "shoes");
  // A line break ending the text is typed as text, never as Enter: the form
  // stays unsent and the one-line field drops it.
  r = ok(act(input_tool, JsonValue{{"type", "input"}, {"id", 2}, {"value", "boots\n"}}));
  EXPECT_EQ(r["message"], "typed into [2] (q)");
  EXPECT_EQ(page("document.getElementById('q').value"), "boots");
  EXPECT_EQ(page("window.submitted"), "shoes");
}

TEST_F(InputScrollChromium, ASecretValueIsNeverEchoed) {
  open("/form", /*cursor=*/true);
  map({{2, "pw"}, {3, "otp"}});
  for (int id : {2, 3}) {
    JsonValue r = ok(act(input_tool, JsonValue{{"type", "input"}, {"id", id}, {"value", "hunter2"}}));
    EXPECT_EQ(r["value"], "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
    EXPECT_EQ(to_json_line(r).find("hunter2"), std::string::npos) << r;
  }
  EXPECT_EQ(page("document.getElementById('pw').value + document.getElementById('otp').value"), "hunter2hunter2");
  EXPECT_EQ(page("window.__VorneskCursor !== undefined"), true);  // the gesture ran with the overlay
}

TEST_F(InputScrollChromium, ScrollMovesThePageAndSaysWhenItCannot) {
  open("/scroll");
  map({});
  const double height = page("innerHeight").get<double>();
  JsonValue down = scroll(1, " Down ");
  EXPECT_EQ(down, (JsonValue{{"status", "success"}, {"tool", "scroll"}, {"id", 1}, {"direction", "down"},
                             {"moved", true},
                             {"message", "scrolled down on the page - the surface moved. Re-read the element_tree: "
                                         "ids are re-assigned on every scan and the visible elements have changed."}}));
  EXPECT_GT(page("scrollY").get<double>(), 0.0);
  EXPECT_LE(page("scrollY").get<double>(), 0.75 * height + 1);
  EXPECT_EQ(scroll(1, "UP")["moved"], true);
  EXPECT_EQ(page("scrollY"), 0);
  EXPECT_EQ(scroll(1, "up"), (JsonValue{{"status", "success"}, {"tool", "scroll"}, {"id", 1}, {"direction", "up"},
                                        {"moved", false},
                                        {"message", "scroll up on the page had NO EFFECT - nothing moved. That surface is "
                                                    "already at its end going up. Do NOT repeat this scroll: it will do "
                                                    "nothing again. Try the other direction, or scroll an [id] inside a "
                                                    "different region of the page."}}));
  // Down to the end: the scroll after the last one that moved has no effect.
  JsonValue last;
  for (int i = 0; i < 10; ++i) {
    last = scroll(1, "down");
    if (last["moved"] == false) break;
  }
  EXPECT_EQ(last["moved"], false);
  EXPECT_EQ(page("Math.round(scrollY + innerHeight)"), 3000);
}

TEST_F(InputScrollChromium, ScrollMovesRegionsAlsoInsideFrames) {
  std::string far = kScrollPage;
  far.replace(far.find("<iframe id=far"), 14, "<iframe id=far src='" + pages_->url("/tall", "localhost") + "'");
  pages_->page("/scroll-far", far);
  open("/scroll-far");
  map({{2, "log"}, {3, "frame>inner"}, {4, "far"}});
  JsonValue r = scroll(2, "down");
  EXPECT_EQ(r["moved"], true);
  EXPECT_EQ(r["message"], "scrolled down on [2] (log) - the surface moved. Re-read the element_tree: ids are "
                          "re-assigned on every scan and the visible elements have changed.");
  EXPECT_GT(page("document.getElementById('log').scrollTop").get<double>(), 0.0);

  EXPECT_EQ(scroll(3, "down")["moved"], true);
  EXPECT_GT(page("document.getElementById('frame').contentDocument.getElementById('inner').scrollTop").get<double>(), 0.0);
  EXPECT_EQ(page("scrollY"), 0);  // the regions took the wheel, not the page

  // A frame of another origin cannot be looked into: whether it moved is not known.
  r = scroll(4, "down");
  EXPECT_TRUE(r["moved"].is_null()) << r;
  EXPECT_EQ(r["message"], "scrolled down on [4] (far). Re-read the element_tree: ids are re-assigned on every scan "
                          "and the visible elements have changed.");
}

TEST_F(InputScrollChromium, ScrollOnAnElementWithNothingToMove) {
  open("/short", /*cursor=*/true);
  map({{2, "go"}});
  EXPECT_EQ(scroll(2, "down")["message"],
            "scroll down on [2] (go) had NO EFFECT - nothing moved. That surface is already at its end going down, "
            "or that element is not inside anything scrollable. Do NOT repeat this scroll: it will do nothing again. "
            "Try the other direction, scroll [1] to move the page itself, or pick an [id] in a different region.");
  EXPECT_EQ(error(act(scroll_tool, JsonValue{{"type", "scroll"}, {"id", 2}, {"direction", "sideways"}})),
            "'sideways' is not a scroll direction — use one of up, down, left, right");
  EXPECT_EQ(error(act(scroll_tool, JsonValue{{"type", "scroll"}, {"id", 2}})),
            "'None' is not a scroll direction — use one of up, down, left, right");
}

TEST(ScrollProbes, NumbersCompareByValue) {
  EXPECT_TRUE(probes_equal(JsonValue::parse("[0, 120, 0, 0]"), JsonValue::parse("[0, 120.0, 0, 0]")));
  EXPECT_FALSE(probes_equal(JsonValue::parse("[0, 120, 0, 0]"), JsonValue::parse("[0, 121, 0, 0]")));
  EXPECT_FALSE(probes_equal(JsonValue::parse("[0, 120]"), JsonValue::parse("[0, 120, 0]")));
  EXPECT_FALSE(probes_equal(JsonValue::parse("[1]"), JsonValue::parse("[\"1\"]")));
  EXPECT_TRUE(probes_equal(JsonValue::parse("{\"a\": 1}"), JsonValue::parse("{\"a\": 1}")));
}

}  // namespace
}  // namespace agent
