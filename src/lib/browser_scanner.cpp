// Host glue of the BrowserScanner class. Every method takes its own share of
// the scanner state, releases the interpreter lock while it waits for and
// holds the state's lock, and converts the result only after taking the
// interpreter lock back.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "browser/overlay/cursor.hpp"
#include "browser/recovery/recovery.hpp"
#include "browser/scanner/browser_scanner.hpp"
#include "common/text.hpp"
#include "lib/bridge_host.hpp"
#include "lib/browser_scanner_host.hpp"
#include "lib/entry.hpp"
#include "lib/errors.hpp"
#include "lib/host_package.hpp"
#include "lib/registry.hpp"
#include "lib/values.hpp"
#include "tree/element_config.hpp"

namespace agent::lib {
namespace {

namespace ops = agent::browser_scanner;
using Holder = std::shared_ptr<ScannerObject>;

// The cast needs the interpreter lock, so callers use it before any release.
ScannerObject& object_of(py::handle self) { return self.cast<ScannerObject&>(); }

template <class F>
auto without_gil(F&& fn) {
  py::gil_scoped_release unlocked;
  return fn();
}

// A native operation on the object's state, run without the interpreter lock.
template <class F>
auto on_state(py::handle self, F&& fn) {
  // The share is copied while the interpreter lock is held. The lock-free call then uses its own
  // share and never the host object.
  ScannerHandle share = object_of(self).inner;
  // Callers test the result with ok() before using it, so a state that could not be reached comes
  // back as an error instead of fn's value. fn must return native values only.
  return without_gil([&] { return ops::with_state(share, std::forward<F>(fn)); });
}

// [x, y, w, h] from any iterable of four numbers (or number texts); none on
// any failure, which the callers answer with False or None.
std::optional<PageRect> rect_from_py(py::handle obj) {
  // A non-iterable such as an int fails here. The pending exception is cleared so the caller sees
  // only none.
  PyObject* iterator = PyObject_GetIter(obj.ptr());
  if (!iterator) {
    PyErr_Clear();
    return std::nullopt;
  }
  // The new reference is stolen, so the iterator is released on every return path.
  py::object it = py::reinterpret_steal<py::object>(iterator);
  std::array<double, 4> values{};
  size_t n = 0;
  std::optional<Error> error;
  // Items are read until floats_from_sequence yields none, and it may set error. Only the first
  // four are stored but all are counted. Examples: [1, 2, 3] gives n=3 and [1, 2, 3, 4, 5] gives
  // n=5, and both are refused.
  while (auto v = floats_from_sequence(it, error)) {
    if (n < 4) values[n] = *v;
    ++n;
  }
  // `error` means some item could not be read as a number. Example: ["10", "20", "x", "40"] is
  // refused.
  if (error || n != 4) return std::nullopt;
  return PageRect{values[0], values[1], values[2], values[3]};
}

// Turns a failure into a raised host error through raise_error, and success into None.
py::object none_result(const Result<std::monostate>& r) {
  if (!r.ok()) raise_error(r.error());
  return py::none();
}

// An absent text answers None instead of an empty str.
py::object opt_text(const std::optional<std::string>& text) {
  return text ? py::object(text_to_str(*text)) : py::none();
}

Result<Holder> construct(const Args& a) {
  // Port 9222 is used when no port is given.
  uint16_t port = a.given(0) ? arg_port(a[0], "port") : 9222;
  // Without a callback the object holds an empty py::object. frontend_sink and scrape_frame read
  // that as no callback.
  py::object callback = a.present(1) ? py::reinterpret_borrow<py::object>(a[1]) : py::object();
  std::optional<std::string> out_dir = arg_opt_path(a[2], "out_dir");
  bool single_tab = a.given(3) ? arg_bool(a[3], "single_tab") : false;
  // The web folder lookup runs under the interpreter lock. If it fails, the constructor returns
  // before any state is made.
  auto web = web_dir();
  if (!web.ok()) return std::move(web).error();
  std::optional<std::filesystem::path> out;
  if (out_dir) out = std::filesystem::path(*out_dir);
  auto object = std::make_shared<ScannerObject>();
  // The state is rooted at the web folder's "browser" subfolder. Example: a web folder of /x/web
  // gives /x/web/browser.
  object->inner = ScannerInner::create(std::filesystem::path(*web) / "browser", port, std::move(out), single_tab);
  object->frontend_callback = std::move(callback);
  // The port is kept on the host object as well, so the port getter can read it without locking
  // the state.
  object->port = port;
  return object;
}

// A scanner with no debugging port whose page operations all travel over the
// bridge: it keeps a further share of the Bridge object's state.
Result<py::object> over_bridge(const Args& a) {
  py::handle bridge_arg = a[0];
  // The type is checked before the cast, so a wrong argument gives a TypeError naming its type.
  // Example: passing 5 gives "argument 'bridge': 'int' object cannot be converted to 'Bridge'".
  if (!py::isinstance<BridgeObject>(bridge_arg)) {
    raise_host(PyExc_TypeError, std::string("argument 'bridge': '") + Py_TYPE(bridge_arg.ptr())->tp_name +
                                    "' object cannot be converted to 'Bridge'");
  }
  py::object callback = a.present(1) ? py::reinterpret_borrow<py::object>(a[1]) : py::object();
  std::optional<std::string> out_dir = arg_opt_path(a[2], "out_dir");
  bool single_tab = a.given(3) ? arg_bool(a[3], "single_tab") : false;
  // This copies the Bridge object's handle, which gives the scanner a further share of the bridge
  // state.
  bridge::BridgeHandle share = bridge_arg.cast<BridgeObject&>().inner;
  auto web = web_dir();
  if (!web.ok()) return std::move(web).error();
  std::optional<std::filesystem::path> out;
  if (out_dir) out = std::filesystem::path(*out_dir);
  auto object = std::make_shared<ScannerObject>();
  // Port 0 is passed because this scanner has no debugging port. The same 0 is recorded at the end
  // for the port getter.
  object->inner = ScannerInner::create(std::filesystem::path(*web) / "browser", 0, std::move(out), single_tab);
  {
    // Nobody else has this state yet, so the lock is free.
    auto state = object->inner->lock();
    // A lock that comes back empty answers with the poisoned-state error, and no object is
    // returned.
    if (!state) return Error(ScannerState::poisoned_message());
    (**state).set_bridge(std::move(share));
  }
  object->frontend_callback = std::move(callback);
  object->port = 0;
  // The new Holder is cast to a host object here, because this static method returns py::object
  // rather than a Holder.
  return py::cast(object);
}

// Prefixes the method name. Example: method_sig("bind_tab") names the signature
// "BrowserScanner.bind_tab".
Signature method_sig(const char* name, std::vector<Param> params = {}) {
  return Signature{std::string("BrowserScanner.") + name, std::move(params)};
}

void register_browser_scanner(py::module_& m) {
  py::class_<ScannerObject, Holder> cls(
      m, "BrowserScanner", py::is_final(),
      "BrowserScanner(port=..., frontend_callback=None, out_dir=None, single_tab=False)\n--\n\n");
  def_constructor(cls,
                  Signature{"BrowserScanner.__new__", {{"port"}, {"frontend_callback"}, {"out_dir"}, {"single_tab"}}},
                  construct);

  def_static(cls, "over_bridge", "over_bridge(bridge, frontend_callback=None, out_dir=None, single_tab=False)",
             "A scanner that drives the browser through VorneskBridge (extension\n"
             "mode): the Chrome `bridge` was started for, with no debugging port.",
             method_sig("over_bridge", {{"bridge", true}, {"frontend_callback"}, {"out_dir"}, {"single_tab"}}),
             over_bridge);
  def_method(cls, "start", "start($self)", "", method_sig("start"), [](py::handle self, const Args&) {
    // start and stop hand the share itself to ops rather than a locked state. Their
    // Result<std::monostate> becomes None or a raised error.
    ScannerHandle share = object_of(self).inner;
    return none_result(without_gil([&] { return ops::start(share); }));
  });
  def_method(cls, "stop", "stop($self)", "Quit the scanner. Chrome stays up \u2014 the browser outlives the run.",
             method_sig("stop"), [](py::handle self, const Args&) {
               ScannerHandle share = object_of(self).inner;
               return none_result(without_gil([&] { return ops::stop(share); }));
             });
  def_method(cls, "scan_elements", "scan_elements($self)", "", method_sig("scan_elements"),
             [](py::handle self, const Args&) -> Result<py::object> {
               ScannerObject& o = object_of(self);
               ScannerHandle share = o.inner;
               // The sink is built while the interpreter lock is held. It keeps a raw pointer to
               // the callback, which `o` holds for the duration of the call.
               ops::PictureSink sink = frontend_sink(o.frontend_callback);
               // The scan runs without the interpreter lock. The sink takes the lock back for each
               // picture it hands over.
               auto text = without_gil([&] { return ops::scan_elements(share, sink); });
               if (!text.ok()) return std::move(text).error();
               return py::object(text_to_str(*text));
             });
  def_method(cls, "get_scan_data", "get_scan_data($self)",
             "(element_tree_text, annotated_image_base64, all_tabs_text).", method_sig("get_scan_data"),
             [](py::handle self, const Args&) -> Result<py::object> {
               ScannerHandle share = object_of(self).inner;
               auto data = without_gil([&] { return ops::get_scan_data(share); });
               if (!data.ok()) return std::move(data).error();
               // A three-item tuple: the tree text, the screenshot text or None, and the all-tabs
               // text.
               return py::object(py::make_tuple(text_to_str(data->tree), opt_text(data->screenshot),
                                                text_to_str(data->all_tabs)));
             });
  def_method(cls, "dialog_view", "dialog_view($self)",
             "The popup the last scan showed in place of the page, when a JavaScript\n"
             "alert, confirm or prompt held it (the agent loop's `<dialog>`); None otherwise.",
             method_sig("dialog_view"), [](py::handle self, const Args&) -> Result<py::object> {
               ScannerHandle share = object_of(self).inner;
               auto view = without_gil([&] { return ops::dialog_view(share); });
               if (!view.ok()) return std::move(view).error();
               return opt_text(*view);
             });
  def_method(cls, "get_elements_mapping", "get_elements_mapping($self)", "", method_sig("get_elements_mapping"),
             [](py::handle self, const Args&) -> Result<py::object> {
               // The mapping is returned by value, so it is copied out under the state's lock. It
               // is converted to host values only after the interpreter lock is back.
               auto mapping = on_state(self, [](ScannerInner& s) { return s.mapping; });
               if (!mapping.ok()) return std::move(mapping).error();
               return json_to_py(*mapping);
             });
  def_method(cls, "show_blank_page", "show_blank_page($self)",
             "Paint the logo into the current tab, leaving the address bar alone.", method_sig("show_blank_page"),
             [](py::handle self, const Args&) -> Result<py::object> {
               auto shown = on_state(self, [](ScannerInner& s) { return s.show_blank_page(); });
               if (!shown.ok()) return std::move(shown).error();
               // There are two levels of failure. The outer one means the state was not reached,
               // and the inner one is show_blank_page's own error; both raise. Success answers an
               // empty str.
               if (!shown->ok()) return std::move(*shown).error();
               return py::object(py::str(""));
             });
  def_method(cls, "scroll_probe", "scroll_probe($self, rect)",
             "Where the surfaces under `rect`'s centre currently sit, as\n"
             "[innerX, innerY, pageX, pageY]; None when it cannot be read.",
             method_sig("scroll_probe", {{"rect", true}}), [](py::handle self, const Args& a) -> Result<py::object> {
               std::optional<PageRect> rect = rect_from_py(a[0]);
               // An unreadable rect answers None without touching the state.
               if (!rect) return py::none();
               auto probe = on_state(self, [&](ScannerInner& s) { return scroll_probe(s, *rect); });
               if (!probe.ok()) return std::move(probe).error();
               // The inner optional is empty when the position cannot be read, and that case
               // answers None.
               return *probe ? json_to_py(**probe) : py::none();
             });
  def_method(cls, "cursor_to", "cursor_to($self, rect)",
             "Send the cursor to `rect` \u2014 returns whether it moved, and never raises.",
             method_sig("cursor_to", {{"rect", true}}), [](py::handle self, const Args& a) -> Result<py::object> {
               std::optional<PageRect> rect = rect_from_py(a[0]);
               // An unreadable rect answers False without touching the state.
               if (!rect) return py::object(py::bool_(false));
               auto moved = on_state(self, [&](ScannerInner& s) { return move_cursor(s, *rect); });
               if (!moved.ok()) return std::move(moved).error();
               return py::object(py::bool_(*moved));
             });
  def_method(cls, "cursor_press", "cursor_press($self, down)", "", method_sig("cursor_press", {{"down", true}}),
             [](py::handle self, const Args& a) {
               bool down = arg_bool(a[0], "down");
               return none_result(on_state(self, [down](ScannerInner& s) {
                 press_cursor(s, down);
                 return std::monostate{};
               }));
             });
  def_method(cls, "set_cursor", "set_cursor($self, enabled)",
             "Switch the cursor off (fast mode) or back on. Never raises.",
             method_sig("set_cursor", {{"enabled", true}}), [](py::handle self, const Args& a) {
               bool enabled = arg_bool(a[0], "enabled");
               return none_result(on_state(self, [enabled](ScannerInner& s) {
                 // The cursor is hidden only on a change from on to off, so a repeated
                 // set_cursor(False) does not hide it again.
                 if (!enabled && s.cursor_enabled) hide_cursor(s);
                 s.cursor_enabled = enabled;
                 return std::monostate{};
               }));
             });
  def_method(cls, "cursor_say", "cursor_say($self, text)",
             "Say `text` in the cursor's bubble, a word at a time. Never raises: the\n"
             "bubble is commentary, and commentary must not fail a step.",
             method_sig("cursor_say", {{"text", true}}), [](py::handle self, const Args& a) {
               // The text is copied into a native string while the interpreter lock is held. The
               // lambda captures it by reference and runs before this call returns.
               std::string text = arg_str(a[0], "text");
               ScannerHandle share = object_of(self).inner;
               return none_result(without_gil([&] { return ops::cursor_say(share, text); }));
             });
  def_method(cls, "cursor_hide", "cursor_hide($self)", "Take the cursor off the page \u2014 the run is over. Never raises.",
             method_sig("cursor_hide"), [](py::handle self, const Args&) {
               return none_result(on_state(self, [](ScannerInner& s) {
                 hide_cursor(s);
                 return std::monostate{};
               }));
             });
  def_method(cls, "scrape_glow_sync", "scrape_glow_sync($self)",
             "Scraping mode's look back on the page being read, on a step of the\nmode. Never raises.",
             method_sig("scrape_glow_sync"), [](py::handle self, const Args&) {
               ScannerHandle share = object_of(self).inner;
               return none_result(without_gil([&] { return ops::scrape_glow_sync(share); }));
             });
  def_method(cls, "scrape_glow_off", "scrape_glow_off($self)",
             "Scraping mode is over: its look comes off the page. Never raises.", method_sig("scrape_glow_off"),
             [](py::handle self, const Args&) {
               ScannerHandle share = object_of(self).inner;
               return none_result(without_gil([&] { return ops::scrape_glow_off(share); }));
             });
  def_method(cls, "scrape_frame", "scrape_frame($self)",
             "The app's picture on a step of scraping mode (ScannerInner::\n"
             "scrape_frame), handed to the frontend callback as a scan's is. Nothing\n"
             "at all without a callback (a terminal run). Never raises.",
             method_sig("scrape_frame"), [](py::handle self, const Args&) -> py::object {
               ScannerObject& o = object_of(self);
               // With no callback, the method returns before taking a share or touching the state.
               if (!o.frontend_callback) return py::none();
               ScannerHandle share = o.inner;
               ops::PictureSink sink = frontend_sink(o.frontend_callback);
               // Whatever ops::scrape_frame returns is not used. The method answers None in every
               // case.
               without_gil([&] { ops::scrape_frame(share, sink); });
               return py::none();
             });
  def_getter(cls, "current_url", nullptr, [](py::handle self) -> Result<py::object> {
    ScannerHandle share = object_of(self).inner;
    auto url = without_gil([&] { return ops::current_url(share); });
    if (!url.ok()) return std::move(url).error();
    return py::object(text_to_str(*url));
  });
  def_getter(cls, "application_name", "Current page's host \u2014 the browser's answer to macOS's app name.",
             [](py::handle self) -> Result<py::object> {
               // The host is read from s.url while the state is locked.
               auto host = on_state(self, [](ScannerInner& s) { return url_host(s.url); });
               if (!host.ok()) return std::move(host).error();
               return py::object(text_to_str(*host));
             });
  def_getter(cls, "viewport_rect",
             "[x, y, w, h] of the page, in CSS px \u2014 element [1] of the last scan.\nNone before the first scan.",
             [](py::handle self) -> Result<py::object> {
               ScannerHandle share = object_of(self).inner;
               auto rect = without_gil([&] { return ops::viewport_rect(share); });
               if (!rect.ok()) return std::move(rect).error();
               // An empty rect answers None. Otherwise the answer is a list of the rect's values
               // as floats.
               if (!*rect) return py::none();
               py::list out;
               for (double v : **rect) out.append(py::float_(v));
               return py::object(std::move(out));
             });
  def_method(cls, "tabs", "tabs($self)", "The open tabs as `<all_tabs>` would show them, read fresh.",
             method_sig("tabs"), [](py::handle self, const Args&) -> Result<py::object> {
               ScannerHandle share = object_of(self).inner;
               auto text = without_gil([&] { return ops::tabs(share); });
               if (!text.ok()) return std::move(text).error();
               return py::object(text_to_str(*text));
             });
  def_method(cls, "bind_tab", "bind_tab($self, index)",
             "Read tab [n] from `tabs()` instead of the current one.\n\n"
             "The agent uses the switch_tab TOOL, which does this and reports it to\n"
             "the model. This is the same move without the reporting, for driving the\n"
             "scanner by hand.",
             method_sig("bind_tab", {{"index", true}}), [](py::handle self, const Args& a) -> Result<py::object> {
               // The index is converted as a 64-bit integer before the interpreter lock is
               // released.
               int64_t index = arg_int(a[0], "index");
               ScannerHandle share = object_of(self).inner;
               auto tab = without_gil([&] { return ops::bind_tab(share, index); });
               if (!tab.ok()) return std::move(tab).error();
               return py::object(text_to_str(*tab));
             });
  def_method(cls, "set_marks", "set_marks($self, on)", "Numbered marks painted on the screenshot, on or off.",
             method_sig("set_marks", {{"on", true}}), [](py::handle self, const Args& a) {
               bool on = arg_bool(a[0], "on");
               return none_result(on_state(self, [on](ScannerInner& s) {
                 // Sets the flag under the state's lock.
                 s.marks = on;
                 return std::monostate{};
               }));
             });
  def_method(cls, "reload_config", "reload_config($self)", "Re-read tree/element.config.json without restarting.",
             method_sig("reload_config"), [](py::handle self, const Args&) {
               return none_result(on_state(self, [](ScannerInner& s) {
                 // The config file is read with the state locked but the interpreter lock
                 // released, so other host threads keep running during the read.
                 s.element_config = load_element_config(s.config_path.string());
                 return std::monostate{};
               }));
             });
  def_getter(cls, "_all_tabs", nullptr, [](py::handle self) -> Result<py::object> {
    // Returns the all-tabs text kept in the state, whereas tabs() reads the tabs fresh through
    // ops.
    auto text = on_state(self, [](ScannerInner& s) { return s.all_tabs_text_value; });
    if (!text.ok()) return std::move(text).error();
    return py::object(text_to_str(*text));
  });
  def_getter(cls, "dpr", nullptr, [](py::handle self) -> Result<py::object> {
    auto dpr = on_state(self, [](ScannerInner& s) { return s.dpr; });
    if (!dpr.ok()) return std::move(dpr).error();
    return py::object(py::float_(*dpr));
  });
  def_getter(cls, "last_scan_seconds", nullptr, [](py::handle self) -> Result<py::object> {
    ScannerHandle share = object_of(self).inner;
    auto seconds = without_gil([&] { return ops::last_scan_seconds(share); });
    if (!seconds.ok()) return std::move(seconds).error();
    return py::object(py::float_(*seconds));
  });
  def_getter(cls, "port", nullptr,
             [](py::handle self) -> py::object { return py::int_(object_of(self).port); });
  def_getter(cls, "out_dir", nullptr, [](py::handle self) -> Result<py::object> {
    auto dir = on_state(self, [](ScannerInner& s) { return s.out_dir.string(); });
    if (!dir.ok()) return std::move(dir).error();
    return py::object(text_to_str(*dir));
  });
  // The getters were given nullptr for their docs, and this sets each listed property's __doc__ to
  // None.
  for (const char* name : {"current_url", "_all_tabs", "dpr", "last_scan_seconds", "port", "out_dir"})
    py::setattr(cls.attr(name), "__doc__", py::none());
}

}  // namespace

browser_scanner::PictureSink frontend_sink(const py::object& callback) {
  // An empty callback gives a null sink.
  if (!callback) return nullptr;
  // No reference is taken here. The receiver keeps the callback alive for as long as the sink is
  // used.
  PyObject* target = callback.ptr();  // kept alive by the receiver for the call
  return [target](const std::string& picture) {
    // The sink may be called while the interpreter lock is released, so it takes the lock for each
    // picture.
    py::gil_scoped_acquire gil;
    // Bytes that are not valid UTF-8 become U+FFFD under "replace". If decoding still fails, the
    // error is cleared and that picture is dropped.
    PyObject* text = PyUnicode_DecodeUTF8(picture.data(), static_cast<Py_ssize_t>(picture.size()), "replace");
    if (!text) {
      PyErr_Clear();
      return;
    }
    PyObject* result = PyObject_CallOneArg(target, text);
    Py_DECREF(text);
    if (result) {
      Py_DECREF(result);
    } else {
      PyErr_Clear();
    }
  };
}


AGENT_MODULE_NAME(BrowserScanner, register_browser_scanner);

}  // namespace agent::lib
