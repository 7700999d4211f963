"""The host's model provider layer (stand-in).

The native ``LLMManager`` does no network work itself. It asks this module:

- ``_pick_cli_fallback(provider, model)``: the model a failing step of a
  command-line agent falls back to, or None;
- ``resolve_model_info(provider, model)``: a dict with "api_name" (the model
  id sent with each request), "display_name" and "vision";
- ``HANDOFF_MAX_TOKENS``: the token limit of text-mode requests;
- ``build_provider(provider, model, model_info, tools, *, cli_agent,
  max_tokens, api_key)``: one provider object per tool list.

A provider object has ``tools`` (the list in the provider's dialect, or None),
a settable ``model_info`` and ``send_request(messages, api_name, images)``,
where images is None, one base64 JPEG text or a list of them. The reply has
the chat-completions shape ``{"choices": [{"message": {"content",
"tool_calls"}}], "usage": {...}}``, each tool call as ``{"id", "name",
"arguments"}`` with the arguments as a dict.

Choosing a provider (the provider name is lowercased by the caller):

- ``"scripted"``: a :class:`ScriptedProvider`, for tests and the demo. It
  answers from the script installed with :func:`install_script`, else from
  the JSON file named by ``$Vornesk_LLM_SCRIPT`` (see :class:`Script` for the
  format). With ``$Vornesk_LLM_SCRIPTED`` set, every provider name answers
  from the script, so a test can run under "anthropic" or "openrouter".
- any other name: an :class:`OpenAIChatProvider`, which speaks the
  OpenAI-compatible chat-completions protocol with the standard library:
  endpoint ``$Vornesk_LLM_BASE_URL`` (else ``$OPENAI_BASE_URL``, else
  ``https://api.openai.com/v1``); key the ``api_key`` argument (else
  ``$Vornesk_LLM_API_KEY``, else ``$OPENAI_API_KEY``); timeout
  ``$Vornesk_LLM_TIMEOUT`` seconds (default 120). The key is never printed
  and never part of an exception text, and it is only sent over https, or
  over http to this machine's loopback address.

The fallback model of a command-line agent is ``$Vornesk_LLM_FALLBACK_MODEL``
(none when unset or equal to the model itself).
"""
from __future__ import annotations

import builtins
import copy
import ipaddress
import json
import os
import re
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from collections import deque
from typing import Any, Callable, Iterable

HANDOFF_MAX_TOKENS = 4096

DEFAULT_BASE_URL = "https://api.openai.com/v1"
DEFAULT_TIMEOUT = 120.0


def _pick_cli_fallback(provider: str, model: str) -> str | None:
    fallback = os.environ.get("Vornesk_LLM_FALLBACK_MODEL") or None
    return None if fallback == model else fallback


def resolve_model_info(provider: str, model: str) -> dict:
    return {"api_name": model, "display_name": model, "vision": True}


def build_provider(provider, model, model_info, tools, *, cli_agent=False, max_tokens=None, api_key=None):
    if provider == "scripted" or os.environ.get("Vornesk_LLM_SCRIPTED"):
        return ScriptedProvider(model, model_info, tools, script=current_script())
    return OpenAIChatProvider(model, model_info, tools, max_tokens=max_tokens, api_key=api_key)


# ---------------------------------------------------------------------------
# Replies


def chat_reply(content: Any = "", tool_calls: Iterable[dict] | None = None, usage: dict | None = None,
               provider_meta: Any = None) -> dict:
    """A reply in the shape the native manager reads."""
    message: dict[str, Any] = {"role": "assistant", "content": content}
    if tool_calls is not None:
        message["tool_calls"] = list(tool_calls)
    if provider_meta is not None:
        message["provider_meta"] = provider_meta
    reply: dict[str, Any] = {"choices": [{"message": message}]}
    if usage is not None:
        reply["usage"] = usage
    return reply


# A numbered line of the element tree: indentation, "[", the id, "] <", the tag.
_NUMBERED_LINE = re.compile(r"^\s*\[(\d+)\] <(.*)$")


def _message_text(message: Any) -> str:
    if isinstance(message, str):
        return message
    if not isinstance(message, dict):
        return ""
    content = message.get("content")
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "\n".join(part.get("text", "") for part in content
                         if isinstance(part, dict) and isinstance(part.get("text"), str))
    return ""


def find_match(messages: list, pattern: str) -> str | None:
    """What the first match of `pattern` in the latest message captured (its
    first group, else the whole match), or None."""
    if not messages:
        return None
    found = re.search(pattern, _message_text(messages[-1]))
    if found is None:
        return None
    return found.group(1) if found.re.groups else found.group(0)


def find_element_id(messages: list, text: str) -> int | None:
    """The id of the first numbered element whose line shows `text` (any letter
    case) in the latest message, or None."""
    if not messages:
        return None
    wanted = text.casefold()
    for line in _message_text(messages[-1]).splitlines():
        found = _NUMBERED_LINE.match(line)
        if found and wanted in found.group(2).casefold():
            return int(found.group(1))
    return None


# ---------------------------------------------------------------------------
# Scripted provider


class ScriptError(Exception):
    """A script that cannot answer the request it was given."""


class Script:
    """What the scripted provider answers: a list of replies, used up in order,
    then a plan of steps that find element ids by their text.

    A reply entry is one of:

    - ``{"content": ..., "tool_calls": [{"name", "arguments"}...], "usage": ...,
      "provider_meta": ...}``: a reply built from these keys (calls without an
      "id" get "call_<n>");
    - ``{"reply": value}``: ``value`` returned exactly as it is;
    - ``{"raise": "ValueError", "message": "text"}``: raises that built-in
      exception type;
    - any of these with ``"stall": seconds``: waits that long first (a stall
      alone then answers with empty content);
    - from Python: an exception (class or instance) to raise, or a callable
      ``(messages, api_name, images) -> reply``.

    A plan step is ``{"content": ..., "calls": [{"name", "arguments"}...]}``
    (or a single call ``{"name", "arguments"}``); an argument value
    ``{"find": "Sign in"}`` becomes the id of the first numbered element whose
    line shows that text in the latest message, and ``{"match": regex}`` (with
    an optional ``"format"`` text holding one ``{}``) becomes what the first
    match of the pattern in the latest message captured (its first group, else
    the whole match), as an integer with ``"int": true``. A step with ``"expect": text`` waits until the latest
    message shows that text. When an element, a match or the expected text is
    not found the step answers a note saying so, without tool calls, and is
    tried again on the next request.

    Every request is recorded in ``requests`` (the tool names of the line, the
    messages, the API model name and the images), in order.
    """

    def __init__(self, replies: Iterable[Any] = (), plan: Iterable[dict] = ()):
        self._replies = deque(replies)
        self._plan = deque(plan)
        self._lock = threading.Lock()
        self._call_number = 0
        self.requests: list[dict] = []

    @classmethod
    def from_json(cls, data: Any) -> "Script":
        if isinstance(data, list):
            return cls(replies=data)
        if not isinstance(data, dict):
            raise ScriptError("a script is a list of replies or an object with 'replies' and 'plan'")
        return cls(replies=data.get("replies", ()), plan=data.get("plan", ()))

    def remaining(self) -> int:
        with self._lock:
            return len(self._replies) + len(self._plan)

    def answer(self, provider: "ScriptedProvider", messages: list, api_name: str, images: Any) -> Any:
        with self._lock:
            self.requests.append({
                "tools": tool_names(provider.tools),
                "messages": copy.deepcopy(messages),
                "api_name": api_name,
                "images": copy.deepcopy(images),
            })
            if self._replies:
                entry = self._replies.popleft()
            elif self._plan:
                reply = self._plan_step(messages)
                return reply
            else:
                raise ScriptError("the scripted provider has no reply left")
        return self._play(entry, messages, api_name, images)

    def _next_call_id(self) -> str:
        self._call_number += 1
        return f"call_{self._call_number}"

    def _calls(self, calls: Iterable[dict]) -> list[dict]:
        out = []
        for call in calls:
            call = dict(call)
            call.setdefault("id", self._next_call_id())
            call.setdefault("arguments", {})
            out.append({"id": call["id"], "name": call.get("name"), "arguments": call["arguments"]})
        return out

    def _play(self, entry: Any, messages: list, api_name: str, images: Any) -> Any:
        if isinstance(entry, BaseException) or (isinstance(entry, type) and issubclass(entry, BaseException)):
            raise entry
        if callable(entry):
            return entry(messages, api_name, images)
        if not isinstance(entry, dict):
            raise ScriptError(f"unusable script entry of type {type(entry).__name__}")
        if "stall" in entry:
            time.sleep(float(entry["stall"]))
        if "raise" in entry:
            kind = getattr(builtins, str(entry["raise"]), None)
            if not (isinstance(kind, type) and issubclass(kind, BaseException)):
                raise ScriptError(f"not a built-in exception: {entry['raise']!r}")
            raise kind(entry.get("message", ""))
        if "reply" in entry:
            return copy.deepcopy(entry["reply"])
        with self._lock:
            calls = self._calls(entry["tool_calls"]) if "tool_calls" in entry else None
        return chat_reply(entry.get("content", ""), calls, copy.deepcopy(entry.get("usage")),
                          copy.deepcopy(entry.get("provider_meta")))

    def _plan_step(self, messages: list) -> dict:
        # Called with the lock held.
        step = self._plan[0]
        expected = step.get("expect")
        if expected is not None and str(expected) not in (_message_text(messages[-1]) if messages else ""):
            return chat_reply(f"Waiting for the page to show {str(expected)!r}.", [])
        calls = step.get("calls", [step] if "name" in step else [])
        resolved = []
        for call in calls:
            arguments = {}
            for key, value in (call.get("arguments") or {}).items():
                if isinstance(value, dict) and set(value) == {"find"}:
                    element = find_element_id(messages, str(value["find"]))
                    if element is None:
                        return chat_reply(f"No element showing {value['find']!r} in the element tree yet.", [])
                    value = element
                elif isinstance(value, dict) and "match" in value and set(value) <= {"match", "format", "int"}:
                    found = find_match(messages, str(value["match"]))
                    if found is None or (value.get("int") and not found.isdigit()):
                        return chat_reply(f"Nothing matching {value['match']!r} on the page yet.", [])
                    value = int(found) if value.get("int") else str(value.get("format", "{}")).replace("{}", found, 1)
                arguments[key] = value
            resolved.append({"name": call.get("name"), "arguments": arguments})
        self._plan.popleft()
        return chat_reply(step.get("content", ""), self._calls(resolved), copy.deepcopy(step.get("usage")))


_installed_script: Script | None = None
_file_scripts: dict[str, Script] = {}
_script_lock = threading.Lock()


def install_script(script: Script | list | dict | None) -> Script | None:
    """Makes `script` the one that scripted providers built from now on answer
    from (a list or dict is read as by ``Script.from_json``); None removes it."""
    global _installed_script
    if script is not None and not isinstance(script, Script):
        script = Script.from_json(script)
    with _script_lock:
        _installed_script = script
    return script


def current_script() -> Script:
    """The installed script, else the one in the file $Vornesk_LLM_SCRIPT
    (read once per path and shared by every line)."""
    with _script_lock:
        if _installed_script is not None:
            return _installed_script
        path = os.environ.get("Vornesk_LLM_SCRIPT")
        if not path:
            raise ScriptError("no script: install one with install_script() or set Vornesk_LLM_SCRIPT")
        if path not in _file_scripts:
            with open(path, encoding="utf-8") as f:
                _file_scripts[path] = Script.from_json(json.load(f))
        return _file_scripts[path]


class ScriptedProvider:
    """A provider line that answers from a :class:`Script`."""

    def __init__(self, model: str, model_info: Any, tools: list | None, *, script: Script):
        self.model = model
        self.model_info = model_info
        self.tools = tools
        self.script = script

    def send_request(self, messages, api_name, images):
        return self.script.answer(self, messages, api_name, images)

    def __repr__(self):
        return f"ScriptedProvider(model={self.model!r}, tools={len(self.tools or [])})"


def tool_names(tools: Any) -> list[str]:
    """The names of a tool list in any dialect."""
    names = []
    for tool in tools or []:
        if not isinstance(tool, dict):
            continue
        if "name" in tool:
            if isinstance(tool["name"], str):
                names.append(tool["name"])
        elif isinstance(tool.get("function"), dict) and isinstance(tool["function"].get("name"), str):
            names.append(tool["function"]["name"])
    return names


# ---------------------------------------------------------------------------
# OpenAI-compatible chat-completions provider


class ProviderError(Exception):
    """A chat-completions request that did not give a reply."""


def _is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _chat_tool(tool: Any) -> Any:
    """A tool record of any dialect as a chat-completions tool."""
    if not isinstance(tool, dict) or "function" in tool:
        return tool
    function = {"name": tool.get("name"),
                "parameters": tool.get("input_schema", tool.get("parameters", {"type": "object"}))}
    if tool.get("description"):
        function["description"] = tool["description"]
    return {"type": "function", "function": function}


def _wire_call(call: Any) -> Any:
    """A stored tool call as chat-completions wants it back: arguments as text."""
    if not isinstance(call, dict):
        return call
    if isinstance(call.get("function"), dict):
        function = dict(call["function"])
    else:
        function = {"name": call.get("name"), "arguments": call.get("arguments", {})}
    if not isinstance(function.get("arguments"), str):
        function["arguments"] = json.dumps(function.get("arguments") or {}, ensure_ascii=False)
    return {"id": call.get("id"), "type": "function", "function": function}


def _chat_content(content: Any) -> Any:
    if isinstance(content, list):
        # Prompt-cache marks are not part of this protocol.
        return [{k: v for k, v in part.items() if k != "cache_control"} if isinstance(part, dict) else part
                for part in content]
    return content


def chat_messages(messages: Iterable[Any], images: Any) -> list[dict]:
    """The manager's messages in chat-completions form, the images added to the
    last user message."""
    out: list[dict] = []
    for message in messages:
        if not isinstance(message, dict):
            out.append({"role": "user", "content": str(message)})
            continue
        chat = {"role": message.get("role", "user"), "content": _chat_content(message.get("content", ""))}
        if message.get("tool_calls"):
            chat["tool_calls"] = [_wire_call(c) for c in message["tool_calls"]]
        if "tool_call_id" in message:
            chat["tool_call_id"] = message["tool_call_id"]
        if "name" in message:
            chat["name"] = message["name"]
        out.append(chat)
    pictures = [images] if isinstance(images, str) else list(images or [])
    if pictures:
        target = next((m for m in reversed(out) if m["role"] == "user"), None)
        if target is None:
            target = {"role": "user", "content": ""}
            out.append(target)
        content = target["content"]
        parts = list(content) if isinstance(content, list) else ([{"type": "text", "text": content}] if content else [])
        for picture in pictures:
            parts.append({"type": "image_url", "image_url": {"url": f"data:image/jpeg;base64,{picture}"}})
        target["content"] = parts
    return out


def _reply_call(call: Any) -> Any:
    """A chat-completions tool call as the manager reads it: {"id", "name", "arguments"}."""
    if not isinstance(call, dict):
        return call
    function = call.get("function") if isinstance(call.get("function"), dict) else {}
    arguments = function.get("arguments", {})
    if isinstance(arguments, str):
        try:
            arguments = json.loads(arguments) if arguments.strip() else {}
        except ValueError:
            pass  # left as text: validation then tells the model its arguments were unusable
    return {"id": call.get("id"), "name": function.get("name"), "arguments": arguments}


class OpenAIChatProvider:
    """A provider line speaking the OpenAI-compatible chat-completions protocol."""

    def __init__(self, model: str, model_info: Any, tools: list | None, *, max_tokens: int | None = None,
                 api_key: str | None = None, base_url: str | None = None, timeout: float | None = None):
        self.model = model
        self.model_info = model_info
        self.tools = tools
        self.max_tokens = max_tokens
        self.base_url = (base_url or os.environ.get("Vornesk_LLM_BASE_URL") or os.environ.get("OPENAI_BASE_URL")
                         or DEFAULT_BASE_URL).rstrip("/")
        self.timeout = float(timeout if timeout is not None else os.environ.get("Vornesk_LLM_TIMEOUT") or DEFAULT_TIMEOUT)
        self.__key = api_key or os.environ.get("Vornesk_LLM_API_KEY") or os.environ.get("OPENAI_API_KEY") or None
        parts = urllib.parse.urlsplit(self.base_url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ProviderError(f"unusable chat-completions endpoint: {self._shown_url()}")
        if parts.username or parts.password:
            raise ProviderError("the endpoint must not carry credentials; pass the key as api_key")
        if self.__key and parts.scheme == "http" and not _is_loopback(parts.hostname):
            raise ProviderError("refusing to send the API key over plain http to a remote host; use https")

    def __repr__(self):
        return f"OpenAIChatProvider(model={self.model!r}, endpoint={self._shown_url()!r})"

    def _shown_url(self) -> str:
        parts = urllib.parse.urlsplit(self.base_url)
        host = parts.hostname or ""
        if parts.port:
            host = f"{host}:{parts.port}"
        return urllib.parse.urlunsplit((parts.scheme, host, parts.path, "", ""))

    def _redact(self, text: str) -> str:
        return text.replace(self.__key, "[redacted]") if self.__key else text

    def request_body(self, messages, api_name, images) -> dict:
        body: dict[str, Any] = {"model": api_name, "messages": chat_messages(messages, images)}
        if self.tools:
            body["tools"] = [_chat_tool(t) for t in self.tools]
        if isinstance(self.max_tokens, int) and self.max_tokens > 0:
            body["max_tokens"] = self.max_tokens
        return body

    def send_request(self, messages, api_name, images):
        body = json.dumps(self.request_body(messages, api_name, images), ensure_ascii=False).encode("utf-8")
        headers = {"Content-Type": "application/json", "Accept": "application/json"}
        if self.__key:
            headers["Authorization"] = f"Bearer {self.__key}"
        url = f"{self.base_url}/chat/completions"
        request = urllib.request.Request(url, data=body, headers=headers, method="POST")
        where = f"{self._shown_url()}/chat/completions"
        # Exceptions are raised `from None`: the library's own exception objects
        # hold the request, and with it the key.
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as response:
                raw = response.read()
        except urllib.error.HTTPError as e:
            detail = self._redact(e.read(2000).decode("utf-8", "replace").strip())
            e.close()
            raise ProviderError(f"HTTP {e.code} from {where}: {detail or e.reason}") from None
        except (urllib.error.URLError, OSError) as e:
            reason = getattr(e, "reason", e)
            raise ProviderError(f"request to {where} failed: {self._redact(str(reason))}") from None
        try:
            data = json.loads(raw.decode("utf-8"))
        except ValueError:
            raise ProviderError(f"the reply of {where} is not JSON") from None
        return self.reply_from(data)

    @staticmethod
    def reply_from(data: Any) -> Any:
        """The chat-completions reply with its first message's tool calls read
        into {"id", "name", "arguments"}; anything else passes unchanged."""
        if not isinstance(data, dict) or not isinstance(data.get("choices"), list) or not data["choices"]:
            return data
        first = data["choices"][0]
        if not isinstance(first, dict) or not isinstance(first.get("message"), dict):
            return data
        message = dict(first["message"])
        if isinstance(message.get("tool_calls"), list):
            message["tool_calls"] = [_reply_call(c) for c in message["tool_calls"]]
        reply = {"choices": [{**first, "message": message}]}
        if "usage" in data:
            reply["usage"] = data["usage"]
        return reply
