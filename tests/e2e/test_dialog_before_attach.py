"""A JavaScript popup that was already open when the agent first attached to
its tab: the browser never reports it, and the page answers nothing, as a
frozen one would. The scan shows it as a popup (the tab is kept, not taken
for frozen and reopened), and the `dialog` tool closes it the one way the
browser allows, as Cancel, with the page's state kept."""
from __future__ import annotations

import json
import os
import socket
import subprocess
import sys

from test_browser_scanner_recovery import page_socket
from test_route_action_debug import PRELUDE, host_env, open_tab  # noqa: F401  (fixture)

# The page sets its title just before it asks and shows the answer after.
ASKING_PAGE = """<!doctype html><title>Form</title><input value="typed by hand"><button>Send</button>
<p id="out"></p><script>setTimeout(function () {
  document.title = 'Asking';
  document.getElementById('out').textContent = 'answered ' + confirm('Leave the form?'); }, 200);</script>"""

# Binding brings the tab to the front by stepping through the window's tabs,
# and the browser closes a popup whose tab goes to the back unless a DevTools
# client is attached to it. Another client (the test) holds the tab while it
# is bound and scanned, so the popup stays open as in a headless browser, and
# lets go before the answer (the script waits for a line on its input).
SCRIPT = r'''
bind("asking.html")
emit("scan", scanner.scan_elements())
emit("view", scanner.dialog_view())
emit("tree_during", scanner.get_scan_data()[0])
emit("blocked", route({"type": "keyboard", "value": "tab"}))
sys.stdin.readline()
emit("answer", route({"type": "dialog", "id": 1}))
scanner.scan_elements()
emit("tree_after", scanner.get_scan_data()[0])
emit("again", route({"type": "dialog", "id": 1}))
'''


def let_go(sock: socket.socket) -> None:
    """Closes a DevTools socket and waits until the browser has closed its
    side: the browser has let the client go before the agent acts."""
    sock.sendall(bytes([0x88, 0x80]) + os.urandom(4))  # a masked close frame
    sock.settimeout(10)
    try:
        while sock.recv(4096):
            pass
    except OSError:
        pass
    sock.close()


def test_a_popup_open_before_the_first_attach_is_shown_and_closed(chromium, page_server, host_env):
    url = page_server.route("/asking.html", ASKING_PAGE)
    tab = open_tab(chromium, url)
    chromium.wait_for_tab(tab, title="Asking")

    env, tmp = host_env
    watcher = page_socket(chromium, tab)
    host = subprocess.Popen([sys.executable, "-c", PRELUDE + SCRIPT, str(chromium.port)], env=env, cwd=tmp / "cwd",
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out = {}
    try:
        for line in host.stdout:
            name, _, value = line.partition(" ")
            out[name] = json.loads(value)
            if name == "blocked":
                let_go(watcher)
                host.stdin.write("go\n")
                host.stdin.flush()
        assert host.wait(timeout=120) == 0, host.stderr.read()
    finally:
        watcher.close()
        host.kill()

    assert out["scan"] == "a JavaScript dialog holds the page: the popup is shown in place of the scan"
    assert out["view"] == ("A popup is open on this tab: the page is frozen and cannot be scanned until it is "
                           "answered. Answer it with `dialog`.\ndialog: \"\"\n[1] OK\n[2] Cancel")
    assert out["tree_during"] == ""
    assert out["blocked"]["status"] == "error" and "answer it with `dialog`" in out["blocked"]["message"]
    assert out["answer"]["status"] == "success", out["answer"]
    assert "which the page takes as [2] Cancel" in out["answer"]["message"]
    # The same tab and page, with what was typed: nothing was reloaded.
    assert tab in [t["id"] for t in chromium.json("/json/list")]
    assert "answered false" in out["tree_after"] and "typed by hand" in out["tree_after"]
    assert out["again"]["status"] == "error" and "no popup is open" in out["again"]["message"]
