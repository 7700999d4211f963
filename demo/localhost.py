"""What the demo and the test kit both need on this machine: a free port, an
HTTP server on 127.0.0.1 served from a thread with a helper for whole
responses, and the clean-up of browsers left running on a profile folder.
"""
from __future__ import annotations

import http.server
import os
import signal
import socket
import threading
from pathlib import Path


def free_port() -> int:
    """A TCP port free on 127.0.0.1 at the moment of asking."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def kill_browsers_on(profile: Path) -> int:
    """Kills every process whose command line names the profile folder; how many."""
    marker = f"--user-data-dir={profile}".encode()
    killed = 0
    for pid_dir in Path("/proc").iterdir():
        if not pid_dir.name.isdigit():
            continue
        try:
            argv = (pid_dir / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if marker in argv:
            try:
                os.kill(int(pid_dir.name), signal.SIGKILL)
                killed += 1
            except (ProcessLookupError, PermissionError):
                pass
    return killed


def send_body(handler: http.server.BaseHTTPRequestHandler, body: bytes, content_type: str,
              status: int = 200, headers: dict[str, str] | None = None) -> None:
    """Writes a whole response: status, type, length, extra headers, body."""
    handler.send_response(status)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(len(body)))
    for name, value in (headers or {}).items():
        handler.send_header(name, value)
    handler.end_headers()
    handler.wfile.write(body)


class LocalServer:
    """A threading HTTP server on 127.0.0.1 (port 0: a free one) with its own
    serving thread; `close` stops it."""

    def __init__(self, handler: type[http.server.BaseHTTPRequestHandler], port: int = 0):
        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
        self._httpd.daemon_threads = True
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    def url(self, path: str = "/") -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self) -> None:
        self._httpd.shutdown()
        self._httpd.server_close()
