"""Shared pytest kit for the host and end-to-end suites.

- host/ goes first on sys.path, so `import Vornesk.web.agent_native` finds the
  built module and the stand-in host package.
- `chromium`: a real headless Chromium on a free port with its own profile
  folder, started through tests/support/bin/chromium (first on PATH) and
  killed with its whole process group afterwards. One browser serves a whole
  test module; each test gets it on one fresh blank tab, every other page
  closed (a browser that died is started again). `start_chromium` makes a
  browser of the test's own: more than one, or with extra switches.
- `page_server`: a small HTTP server on 127.0.0.1 serving tests/fixtures/pages/,
  plus ad-hoc routes a test adds (`page_server.route(...)`, e.g. a delayed or
  failing response).
- `xvfb`: a private X display for a browser that must run visible.
"""
from __future__ import annotations

import http.server
import shutil
import json
import os
import signal
import subprocess
import sys
import time
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import pytest

ROOT = Path(__file__).resolve().parents[1]
HOST_DIR = ROOT / "host"
LAUNCHER_DIR = ROOT / "tests" / "support" / "bin"
PAGES_DIR = ROOT / "tests" / "fixtures" / "pages"

DEMO_DIR = ROOT / "demo"
SUPPORT_DIR = ROOT / "tests" / "support"

# A suite started as a background job of a non-interactive shell inherits
# Ctrl-C as ignored, and so would every host process it starts: the tests that
# send SIGINT need it to raise KeyboardInterrupt, here and in those children.
signal.signal(signal.SIGINT, signal.default_int_handler)

for folder in (HOST_DIR, DEMO_DIR, SUPPORT_DIR):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))

# One copy of these serves the demo and the tests.
from localhost import LocalServer, free_port, kill_browsers_on, send_body  # noqa: E402,F401


def launcher_path() -> str:
    """PATH with the test launcher named `chromium` first."""
    return f"{LAUNCHER_DIR}{os.pathsep}{os.environ.get('PATH', '')}"


# --------------------------------------------------------------------------
# Chromium


@pytest.fixture
def kill_browsers():
    """kill_browsers_on, for browsers a test starts without start_chromium."""
    return kill_browsers_on


@dataclass
class Chromium:
    port: int
    user_data_dir: Path
    process: subprocess.Popen

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def json(self, path: str, method: str = "GET", timeout: float = 5.0):
        req = urllib.request.Request(self.url(path), method=method)
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read())

    def wait_for_tab(self, tab_id: str | None = None, *, url: str | None = None,
                     title: str | None = None) -> dict:
        """The "/json/list" entry of page `tab_id` (any page when None) once it
        shows `url` and `title` (None: any). Chrome fills a tab's entry in after
        the tab is made or navigated: a new tab has no title at first, and until
        its page gives one the tab is titled with its address. Fails by
        assertion after 60 s, a failure guard for a loaded machine."""
        deadline = time.monotonic() + 60
        while True:
            pages = [t for t in self.json("/json/list") if t.get("type") == "page"]
            for page in pages:
                if ((tab_id is None or page["id"] == tab_id) and (url is None or page.get("url") == url)
                        and (title is None or page.get("title") == title)):
                    return page
            assert time.monotonic() < deadline, f"no page {tab_id or ''} at {url} titled {title!r}: {pages}"
            time.sleep(0.05)

    def stop(self) -> None:
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        # Helpers that left the group (zygotes re-parented to init) still
        # carry the profile folder on their command line.
        kill_browsers_on(self.user_data_dir)


def _wait_for_devtools(browser: Chromium, deadline_s: float) -> None:
    deadline = time.monotonic() + deadline_s
    last: Exception | None = None
    while time.monotonic() < deadline:
        if browser.process.poll() is not None:
            raise RuntimeError(f"chromium exited with status {browser.process.returncode}")
        try:
            browser.json("/json/version", timeout=1.0)
            return
        except Exception as e:  # not listening yet
            last = e
            time.sleep(0.1)
    raise RuntimeError(f"chromium did not answer on port {browser.port}: {last}")


def _start_browser(tmp_path_factory, started: list[Chromium], *extra_args: str,
                   url: str = "about:blank") -> Chromium:
    port = free_port()
    profile = tmp_path_factory.mktemp("chromium-profile")
    env = dict(os.environ, PATH=launcher_path())
    argv = ["chromium", "--headless", f"--remote-debugging-port={port}",
            f"--user-data-dir={profile}", *extra_args, url]
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    browser = Chromium(port=port, user_data_dir=profile, process=proc)
    started.append(browser)
    _wait_for_devtools(browser, 30.0)
    return browser


def _page_ids(browser: Chromium) -> list[str]:
    return [t["id"] for t in browser.json("/json/list") if t.get("type") == "page"]


def _fresh_tab(browser: Chromium) -> None:
    """Leaves the browser on one new blank tab: every other page is closed,
    and the wait ends once the browser lists that one page alone."""
    fresh = browser.json("/json/new?about:blank", method="PUT")["id"]
    for page in _page_ids(browser):
        if page != fresh:
            try:
                browser.json(f"/json/close/{page}")
            except Exception:  # closed on its own meanwhile
                pass
    deadline = time.monotonic() + 30.0
    while _page_ids(browser) != [fresh]:
        if time.monotonic() > deadline:
            raise RuntimeError(f"the browser still lists other pages than {fresh}")
        time.sleep(0.02)


def _answers(browser: Chromium) -> bool:
    if browser.process.poll() is not None:
        return False
    try:
        browser.json("/json/version", timeout=5.0)
        return True
    except Exception:
        return False


@pytest.fixture
def start_chromium(tmp_path_factory):
    """Factory: start_chromium(*extra_args, url="about:blank") -> Chromium."""
    started: list[Chromium] = []
    yield lambda *extra_args, url="about:blank": _start_browser(tmp_path_factory, started, *extra_args, url=url)
    for browser in started:
        browser.stop()


@pytest.fixture(scope="module")
def _module_chromium(tmp_path_factory):
    """The test module's one browser, started on first use (and again when a
    test left it dead)."""
    started: list[Chromium] = []

    def get() -> Chromium:
        if started and _answers(started[-1]):
            return started[-1]
        return _start_browser(tmp_path_factory, started)

    yield get
    for browser in started:
        browser.stop()


@pytest.fixture
def chromium(_module_chromium) -> Chromium:
    browser = _module_chromium()
    _fresh_tab(browser)
    return browser


@pytest.fixture
def xvfb(monkeypatch):
    """A private X display (DISPLAY set) for a browser that must run visible."""
    if not shutil.which("Xvfb"):
        pytest.skip("Xvfb is not installed: a visible launch needs a display")
    for display in range(90, 110):
        if not Path(f"/tmp/.X11-unix/X{display}").exists() and not Path(f"/tmp/.X{display}-lock").exists():
            break
    proc = subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    while not Path(f"/tmp/.X11-unix/X{display}").exists():
        if proc.poll() is not None or time.time() > deadline:
            proc.kill()
            pytest.skip("Xvfb did not start")
        time.sleep(0.05)
    monkeypatch.setenv("DISPLAY", f":{display}")
    yield display
    proc.terminate()
    proc.wait(timeout=10)


# --------------------------------------------------------------------------
# Page server


@dataclass
class Route:
    body: bytes = b""
    status: int = 200
    content_type: str = "text/html; charset=utf-8"
    delay: float = 0.0
    headers: dict[str, str] = field(default_factory=dict)
    # Custom handler: called with the request handler instead of the above.
    handler: Callable[[http.server.BaseHTTPRequestHandler], None] | None = None


class PageServer(LocalServer):
    def __init__(self, root: Path):
        self.root = root
        self.routes: dict[str, Route] = {}
        self.requests: list[str] = []
        server = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **k):
                super().__init__(*a, directory=str(server.root), **k)

            def log_message(self, *a):  # keep test output clean
                pass

            def do_GET(self):
                server.requests.append(self.path)
                route = server.routes.get(self.path.split("?", 1)[0])
                if route is None:
                    return super().do_GET()
                if route.delay:
                    time.sleep(route.delay)
                if route.handler is not None:
                    return route.handler(self)
                send_body(self, route.body, route.content_type, route.status, route.headers)

        super().__init__(Handler)

    def route(self, path: str, body: bytes | str = b"", **kw) -> str:
        """Adds (or replaces) an ad-hoc route; returns its URL."""
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.routes[path] = Route(body=body, **kw)
        return self.url(path)


@pytest.fixture
def page_server():
    server = PageServer(PAGES_DIR)
    yield server
    server.close()


# --------------------------------------------------------------------------
# The module


@pytest.fixture(scope="session")
def agent_native():
    from Vornesk.web import agent_native as module
    return module
