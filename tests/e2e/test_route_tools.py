"""Every kind of tool reached through _route_action_debug against a real
headless Chromium: the ids come from a real scan, and the page shows what
each action did. Each host script runs in a fresh process (see
test_route_action_debug for the environment)."""
from __future__ import annotations

from test_route_action_debug import host_env, open_tab, run_host  # noqa: F401  (fixture)

TOUR = r'''
def tree():
    scanner.scan_elements()
    return scanner.get_scan_data()[0]

def find(*parts):
    for line in tree().splitlines():
        m = re.match(r"\s*\[(\d+)\]\s*(.*)", line)
        if m and all(p in m.group(2) for p in parts):
            return int(m.group(1))
    raise AssertionError(repr(parts) + " not in the tree")

bind("tour.html")
name = find("<input", "Name")
emit("input", route({"type": "input", "id": name, "value": "Ada", "enter": True}))
emit("after_input", "sent Ada" in tree())
ask = find("Ask")
emit("click_confirm", route({"type": "click", "id": ask}))
emit("dialog", route({"type": "dialog", "id": 1}))
emit("after_dialog", "asked true" in tree())
emit("keyboard", route({"type": "keyboard", "value": "tab"}))
emit("scroll", route({"type": "scroll", "id": 1, "direction": "down"}))
emit("script", route({"type": "run_script", "script_type": "action", "id": 1,
                      "value": "return document.getElementById('out').textContent"}))
emit("notes", route([{"type": "scratchpad", "value": "first note"},
                     {"type": "todo_list", "value": "- [ ] one\n- [ ] two"},
                     {"type": "update_todo", "value": 2}]))
emit("new_tab", route({"type": "new_tab", "value": "file:///etc/passwd"}))
emit("new_tab_page", route({"type": "new_tab", "value": sys.argv[2]}))
emit("tree_b", tree())
emit("switch", route({"type": "switch_tab", "id": 2}))
emit("close", route({"type": "close_tab", "id": 3}))
emit("tabs_after", scanner.tabs())
emit("wait", route({"type": "wait", "value": "0.5"}))
emit("done", route({"type": "done", "value": "all good"}))
'''


def test_a_tour_of_the_tools(chromium, page_server, host_env):
    open_tab(chromium, page_server.url("/tour.html"))
    out = run_host(host_env, chromium.port, TOUR, page_server.url("/forms.html"))
    assert out["input"]["status"] == "success", out["input"]
    assert out["after_input"] is True
    # The click that opened a confirm is reported with the popup.
    assert out["click_confirm"]["status"] == "success"
    assert "confirm" in out["click_confirm"]["message"] and "Really?" in out["click_confirm"]["message"]
    assert out["dialog"]["status"] == "success", out["dialog"]
    assert out["after_dialog"] is True
    assert out["keyboard"]["status"] == "success"
    assert out["scroll"]["status"] == "success", out["scroll"]
    assert out["script"]["status"] == "success" and "asked true" in str(out["script"]["result"])
    assert [r["status"] for r in out["notes"]["results"]] == ["success"] * 3
    assert out["new_tab"]["status"] == "error" and "file" not in out["new_tab"].get("url", "")
    assert out["new_tab_page"]["status"] == "success", out["new_tab_page"]
    assert "Sign in" in out["tree_b"]  # the new tab was bound and its page read
    assert out["switch"]["status"] == "success", out["switch"]
    assert out["close"]["status"] == "success", out["close"]
    assert "forms.html" not in out["tabs_after"]
    assert out["wait"] == {"status": "success", "tool": "wait", "duration": 0.5, "message": "waiting 0.5s"}
    assert out["done"]["summary"] == "all good"
    # The note files landed in the web folder copy.
    from pathlib import Path
    web = Path(host_env[0]["Vornesk_WEB_DIR"])
    assert (web / "scratchpad" / "milestone" / "milestone.md").read_text() == "1. first note\n"
    assert "#2. - [x] two" in (web / "scratchpad" / "todo" / "todo.md").read_text()
