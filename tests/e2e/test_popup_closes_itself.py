"""A popup window that saves a form and closes itself, bound at the moment it
closes: the scan after the save reads a live tab instead of failing, and the
opener, still open, shows what the popup sent it. Runs through
_route_action_debug in a fresh host process (see test_route_action_debug)."""
from __future__ import annotations

from test_route_action_debug import host_env, open_tab, run_host  # noqa: F401  (fixture)

OPENER = ("<!doctype html><title>Rooms</title>"
          "<a href=\"#\" onclick=\"window.open('popup.html','room','width=500,height=300');return false\">"
          "Add room</a><p>Room: <b id=\"got\">none</b></p>")
POPUP = "<!doctype html><title>New room</title><form action=\"closed.html\"><button>Save room</button></form>"
CLOSED = ("<!doctype html><title>Saved</title>"
          "<script>opener.document.getElementById('got').textContent='Hall C'; window.close();</script>")

SCRIPT = r'''
def tree():
    scanner.scan_elements()
    return scanner.get_scan_data()[0]

def find(text):
    for line in tree().splitlines():
        m = re.match(r"\s*\[(\d+)\]\s*(.*)", line)
        if m and text in m.group(2):
            return int(m.group(1))
    raise AssertionError(text + " not in the tree")

def tab_number(needle):
    for line in scanner.tabs().splitlines():
        m = re.match(r"\s*\[(\d+)\]", line)
        if m and needle in line:
            return int(m.group(1))
    return None

def wait_pages(check, what):
    """Returns once the browser's own page list satisfies `check`; fails after
    60 s, a failure guard for a loaded machine."""
    deadline = time.monotonic() + 60
    while True:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10) as r:
            pages = [t for t in json.load(r) if t.get("type") == "page"]
        if check(pages):
            return
        assert time.monotonic() < deadline, what + ": " + json.dumps(pages)
        time.sleep(0.05)

def listed(pages, *needles):
    return any(n in t["url"] for t in pages for n in needles)

bind("opener.html")
emit("add", route({"type": "click", "id": find("Add room")}))
# A window the page opens shows its address once its page commits.
wait_pages(lambda pages: listed(pages, "popup.html"), "the popup never showed its address")
emit("switch", route({"type": "switch_tab", "id": tab_number("popup.html")}))
emit("save", route({"type": "click", "id": find("Save room")}))
try:
    emit("scan", scanner.scan_elements())
except Exception as e:
    emit("scan_error", type(e).__name__ + ": " + str(e))
# The popup closes itself a moment after its last page loads: the tab list is
# read once the browser lists it no more.
wait_pages(lambda pages: not listed(pages, "popup.html", "closed.html"), "the popup never closed")
emit("tabs", scanner.tabs())
emit("back", route({"type": "switch_tab", "id": tab_number("opener.html")}))
emit("opener", tree())
'''


def test_a_popup_that_closes_itself_leaves_the_next_scan_working(chromium, page_server, host_env):
    page_server.route("/opener.html", OPENER)
    page_server.route("/popup.html", POPUP)
    page_server.route("/closed.html", CLOSED)
    open_tab(chromium, page_server.url("/opener.html"))
    out = run_host(host_env, chromium.port, SCRIPT)
    assert out["add"]["status"] == "success", out["add"]
    assert out["switch"]["status"] == "success", out["switch"]
    assert out["save"]["status"] == "success", out["save"]
    assert "scan_error" not in out, out["scan_error"]
    assert "interactive" in out["scan"]
    # The popup is gone; the opener is still there and holds what it was sent.
    assert "popup.html" not in out["tabs"] and "closed.html" not in out["tabs"]
    assert "opener.html" in out["tabs"]
    assert out["back"]["status"] == "success", out["back"]
    assert "Hall C" in out["opener"]
