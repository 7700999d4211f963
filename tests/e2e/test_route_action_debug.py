"""_route_action_debug as a host script calls it, against a real headless
Chromium: unknown tools, the popup and Web Store gates, the argument errors,
and Ctrl-C during a batch `wait`.

Each test runs its host script in a fresh process with its own working
folder, HOME, data root, bridge folder and a copy of the web folder (the
controller makes its scratchpad folders there; the web folder is looked up
once per process)."""
from __future__ import annotations

import json
import os
import shutil
import stat
import subprocess
import sys
import urllib.request
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HOST = ROOT / "host"
WEB = HOST / "Vornesk" / "web"

# The start of every host script: the module, a scanner on the browser's
# port, and helpers to bind a tab by its address and to route actions.
PRELUDE = r'''
import json, os, re, signal, sys, threading, time, urllib.request
from Vornesk.web import agent_native as an

port = int(sys.argv[1])
scanner = an.BrowserScanner(port=port)
scanner.start()

def bind(needle):
    for line in scanner.tabs().splitlines():
        m = re.match(r"\s*\[(\d+)\]", line)
        if m and needle in line:
            scanner.bind_tab(int(m.group(1)))
            return
    raise AssertionError(needle + " not in " + scanner.tabs())

def route(actions, **kw):
    return an._route_action_debug(scanner, actions, **kw)

def emit(name, value):
    print(name + " " + json.dumps(value), flush=True)
'''


@pytest.fixture
def host_env(tmp_path):
    """Environment and folder of a fresh host process."""
    web = tmp_path / "web"
    shutil.copytree(WEB, web, ignore=shutil.ignore_patterns("agent_native*.so", "scratchpad", "__pycache__"))
    for name in ("home", "data", "bridge", "cwd"):
        (tmp_path / name).mkdir()
    env = dict(os.environ, PYTHONPATH=str(HOST), HOME=str(tmp_path / "home"),
               Vornesk_DATA_ROOT=str(tmp_path / "data"), Vornesk_BRIDGE_DEST=str(tmp_path / "bridge"),
               Vornesk_WEB_DIR=str(web))
    return env, tmp_path


def run_host(host_env, port: int, code: str, *args: str) -> dict:
    """Runs PRELUDE + code (extra arguments from sys.argv[2]); answers what it
    emitted, by name."""
    env, tmp = host_env
    done = subprocess.run([sys.executable, "-c", PRELUDE + code, str(port), *args], env=env, cwd=tmp / "cwd",
                          capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stdout + done.stderr
    out = {}
    for line in done.stdout.splitlines():
        name, _, value = line.partition(" ")
        if value:
            try:
                out[name] = json.loads(value)
            except ValueError:
                pass
    return out


def open_tab(chromium, url: str) -> str:
    req = urllib.request.Request(chromium.url("/json/new?" + url), method="PUT")
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())["id"]


def no_handler(name: str) -> dict:
    return {"status": "error", "tool": name, "message": f"no handler for action '{name}'"}


def test_unknown_tools_arguments_and_the_scratchpad_folders(chromium, page_server, host_env):
    open_tab(chromium, page_server.url("/forms.html"))
    out = run_host(host_env, chromium.port, r'''
bind("forms.html")
emit("single", route({"type": "fly"}))
emit("one_in_list", route([{"type": "Click", "id": 1}], application_name="x"))
emit("batch", route([{"type": " fly "}, {"type": "scratchpad", "value": "note"}], application_name=None))
emit("empty", route([]))
errors = []
for call in (lambda: an._route_action_debug({}, []),
             lambda: route([], application_name=5),
             lambda: route([{"type": object()}])):
    try:
        call()
    except Exception as e:
        errors.append([type(e).__name__, str(e)])
emit("errors", errors)
''')
    assert out["single"] == no_handler("fly")
    assert out["one_in_list"] == no_handler("Click")
    assert out["batch"] == {"status": "error", "action": "multiple", "results": [
        no_handler("fly"),
        {"status": "not_run", "tool": "scratchpad",
         "message": "not run - stopped by the failure of action 1 (fly). The page may have changed, so re-read "
                    "the latest element_tree before retrying."}]}
    assert out["empty"] == {"status": "success", "action": "multiple", "results": []}
    assert out["errors"][0] == ["TypeError", "argument 'scanner': 'dict' object cannot be converted to 'BrowserScanner'"]
    assert out["errors"][1] == ["TypeError", "argument 'application_name': 'int' object cannot be converted to 'PyString'"]
    assert out["errors"][2][0] == "TypeError"
    # The controller made its note folders in the web folder, private ones.
    web = Path(host_env[0]["Vornesk_WEB_DIR"])
    for sub in ("todo", "milestone"):
        folder = web / "scratchpad" / sub
        assert folder.is_dir()
        assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    assert not (web / "scratchpad" / "todo" / "todo.md").exists()


def test_page_actions_wait_while_an_alert_is_open(chromium, page_server, host_env):
    # The alert opens a while after the load, once the scanner is attached.
    open_tab(chromium, page_server.route(
        "/alert.html", "<!doctype html><title>Alert page</title><p>before</p>"
                       "<script>setTimeout(function () { alert('Saved\\nfor good'); }, 3000);</script>"))
    out = run_host(host_env, chromium.port, r'''
bind("alert.html")
scanner.scan_elements()
while scanner.dialog_view() is None:  # the popup view replaces the page once the alert is up
    time.sleep(0.1)
    scanner.scan_elements()
emit("view", scanner.dialog_view())
emit("batch", route([{"type": "click", "id": 2}, {"type": "wait", "value": 1}, {"type": "scroll", "id": 1}]))
emit("single", route({"type": "keyboard", "value": "Enter"}))
emit("passes", route({"type": "scratchpad", "value": "n"}))
''')
    assert "Saved for good" in out["view"]
    refusal = ("a popup (a JavaScript alert, confirm or prompt) is open on that tab and freezes the page until it "
               "is answered: answer it with `dialog` first")
    failure = ("not run - stopped by the failure of action 1 (click). The page may have changed, so re-read the "
               "latest element_tree before retrying.")
    assert out["batch"] == {"status": "error", "action": "multiple", "results": [
        {"status": "error", "tool": "click", "message": refusal},
        {"status": "not_run", "tool": "wait", "message": failure},
        {"status": "not_run", "tool": "scroll", "message": failure}]}
    assert out["single"] == {"status": "error", "tool": "keyboard", "message": refusal}
    # A note tool passes the gate (and, the dialog being there before, gets no report).
    assert out["passes"]["message"] != refusal
    assert "cut short" not in out["passes"]["message"]


def test_page_tools_are_refused_on_the_web_store(start_chromium, page_server, host_env):
    page_server.route("/detail/some-extension", "<!doctype html><title>Store</title><p>an extension</p>")
    browser = start_chromium(f"--host-resolver-rules=MAP chromewebstore.google.com 127.0.0.1:{page_server.port}")
    open_tab(browser, "http://chromewebstore.google.com/detail/some-extension")
    out = run_host(host_env, browser.port, r'''
bind("chromewebstore.google.com")
emit("scroll", route({"type": "scroll", "id": 1, "direction": "down"}))
emit("click", route([{"type": "click", "id": 3}, {"type": "input", "id": 3, "value": "x"}]))
emit("wait", route({"type": "wait", "value": 1}))
''')
    store = ("the Chrome Web Store is not allowed: the agent may not open it or install anything from it. "
             "Leave it with navigate_tab back, update_tab or new_tab")
    assert out["scroll"] == {"status": "error", "tool": "scroll", "message": store}
    assert out["click"]["results"][0] == {"status": "error", "tool": "click", "message": store}
    assert out["click"]["results"][1]["status"] == "not_run"
    assert out["wait"].get("message") != store  # reaches the router


def test_ctrl_c_during_a_batch_wait_and_a_page_script(chromium, page_server, host_env):
    open_tab(chromium, page_server.url("/forms.html"))
    out = run_host(host_env, chromium.port, r'''
bind("forms.html")
probe = route({"type": "wait", "value": 0})
emit("probe", probe)
if probe.get("tool") == "wait" and probe.get("status") == "success":
    threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    started = time.monotonic()
    try:
        route([{"type": "wait", "value": 30}, {"type": "scratchpad", "value": "after"}])
        emit("outcome", "returned")
    except KeyboardInterrupt:
        emit("outcome", "KeyboardInterrupt")
    emit("seconds", time.monotonic() - started)
# The same during a page script that waits: the browser wait is cut short and
# the interrupt reaches the host, not the model as an error message.
threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    emit("script", route({"type": "run_script", "script_type": "action", "id": 1,
                          "value": "return await new Promise(r => setTimeout(() => r('late'), 20000))"}))
except KeyboardInterrupt:
    emit("script", "KeyboardInterrupt")
emit("after", route({"type": "scratchpad", "value": "after"})["status"])
''')
    assert out["script"] == "KeyboardInterrupt"
    assert out["after"] == "success"
    if out["probe"] == no_handler("wait"):
        pytest.skip("the wait tool is not built yet (the pause itself is covered by tests/unit/lib)")
    assert out["outcome"] == "KeyboardInterrupt"
    assert out["seconds"] < 30  # the pause did not run out
