"""A local chat-completions endpoint for the provider tests: every POST is
read as JSON and answered with what `answer(path, headers, body)` returns, a
(status, payload) pair whose payload is sent as it is when it is a string and
as JSON otherwise. `url` is the API base ("/v1")."""
from __future__ import annotations

import http.server
import json
from typing import Any, Callable

from localhost import LocalServer, send_body

Answer = Callable[[str, dict, Any], "tuple[int, Any]"]


class ChatCompletionsServer:
    def __init__(self, answer: Answer):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))))
                status, payload = answer(self.path, dict(self.headers), body)
                data = payload.encode() if isinstance(payload, str) else json.dumps(payload).encode()
                send_body(self, data, "application/json", status)

            def log_message(self, *args):
                pass
        self._server = LocalServer(Handler)
        self.url = self._server.url("/v1")

    def close(self) -> None:
        self._server.close()
