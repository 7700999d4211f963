// The BrowserScanner host class over a state left poisoned by a failed
// holder: every method and getter that takes the lock raises the poisoned
// message, `port` answers, `scrape_frame` stays silent. Run in a fresh
// process so the web folder and the module's objects are this test's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "lib/browser_scanner_host.hpp"
#include "lib/py_env.hpp"

namespace {

// Both scanners, one with a frontend callback and one without, are poisoned through `inner`,
// reached by casting the Python object to ScannerObject. Each entry in `checks` must raise
// ScannerError with the poisoned text. `port` still answers 9, and `scrape_frame` returns None
// without calling the callback.
TEST(BrowserScannerHost, PoisonedStateRaisesEverywhereButPortAndScrapeFrame) {
  // The web folder is set before any scanner is made. The closing checks run on the already
  // poisoned state: `cursor_to` with three numbers gives False, `scroll_probe(None)` gives None,
  // and `set_marks(1)` fails conversion naming 'on'. This shows arguments are checked before the
  // lock.
  IN_FRESH_PROCESS({
    setenv("Vornesk_WEB_DIR", "/nonexistent/web", 1);
    py::dict ns = py_namespace();
    run_py(R"py(
calls = []
s = agent_native.BrowserScanner(port=9, frontend_callback=calls.append)
bare = agent_native.BrowserScanner(port=9)
)py", ns);
    for (const char* name : {"s", "bare"})
      ns[name].cast<agent::lib::ScannerObject&>().inner->poison_for_test();
    run_py(R"py(
msg = "scanner state poisoned by an earlier panic"
checks = {
    "start": s.start, "stop": s.stop, "scan_elements": s.scan_elements,
    "get_scan_data": s.get_scan_data, "dialog_view": s.dialog_view,
    "get_elements_mapping": s.get_elements_mapping, "show_blank_page": s.show_blank_page,
    "scroll_probe": lambda: s.scroll_probe([1, 2, 3, 4]), "cursor_to": lambda: s.cursor_to([1, 2, 3, 4]),
    "cursor_press": lambda: s.cursor_press(True), "set_cursor": lambda: s.set_cursor(False),
    "cursor_say": lambda: s.cursor_say("x"), "cursor_hide": s.cursor_hide,
    "scrape_glow_sync": s.scrape_glow_sync, "scrape_glow_off": s.scrape_glow_off,
    "current_url": lambda: s.current_url, "application_name": lambda: s.application_name,
    "viewport_rect": lambda: s.viewport_rect, "tabs": s.tabs, "bind_tab": lambda: s.bind_tab(1),
    "set_marks": lambda: s.set_marks(True), "reload_config": s.reload_config,
    "_all_tabs": lambda: s._all_tabs, "dpr": lambda: s.dpr,
    "last_scan_seconds": lambda: s.last_scan_seconds, "out_dir": lambda: s.out_dir,
}
for name, call in checks.items():
    try:
        call()
    except agent_native.ScannerError as e:
        assert str(e) == msg, (name, str(e))
    else:
        raise AssertionError(name + " did not raise")
assert s.port == 9
assert s.scrape_frame() is None and calls == []
assert bare.scrape_frame() is None
# Arguments are converted before the lock is touched.
assert s.cursor_to([1, 2, 3]) is False and s.scroll_probe(None) is None
try:
    s.set_marks(1)
except TypeError as e:
    assert "argument 'on'" in str(e), str(e)
else:
    raise AssertionError("set_marks(1) did not raise")
)py", ns);
  });
}

// `vars(B)` must list the members in exactly this order, so adding or reordering a member means
// updating the list. `over_bridge` is the only staticmethod, and the class must refuse
// subclassing.
TEST(BrowserScannerHost, ClassSurface) {
  py::dict ns = py_namespace();
  run_py(R"py(
B = agent_native.BrowserScanner
assert B.bind_tab.__text_signature__ == "($self, index)"
assert B.bind_tab.__doc__.splitlines() == [
    "Read tab [n] from `tabs()` instead of the current one.", "",
    "The agent uses the switch_tab TOOL, which does this and reports it to",
    "the model. This is the same move without the reporting, for driving the",
    "scanner by hand."]
assert B.stop.__doc__ == "Quit the scanner. Chrome stays up \u2014 the browser outlives the run."
names = [n for n in vars(B) if not n.startswith("__")]
assert names == ["over_bridge", "start", "stop", "scan_elements", "get_scan_data", "dialog_view",
                 "get_elements_mapping", "show_blank_page", "scroll_probe", "cursor_to", "cursor_press",
                 "set_cursor", "cursor_say", "cursor_hide", "scrape_glow_sync", "scrape_glow_off",
                 "scrape_frame", "current_url", "application_name", "viewport_rect", "tabs", "bind_tab",
                 "set_marks", "reload_config", "_all_tabs", "dpr", "last_scan_seconds", "port", "out_dir"], names
assert isinstance(vars(B)["over_bridge"], staticmethod)
assert B.over_bridge.__text_signature__ == "(bridge, frontend_callback=None, out_dir=None, single_tab=False)"
try:
    class Sub(B):
        pass
except TypeError:
    pass
else:
    raise AssertionError("BrowserScanner can be subclassed")
)py", ns);
}

}  // namespace
