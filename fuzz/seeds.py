#!/usr/bin/env python3
"""Writes the seed corpus of one fuzz target from the test fixtures and the
string literals of the unit tests: seeds.py NAME OUT_DIR."""
import base64
import glob
import hashlib
import json
import os
import re
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAX_SEED = 64 * 1024  # bigger seeds only slow the fuzzer down


def path(*parts):
    return os.path.join(ROOT, *parts)


def files(pattern):
    return sorted(glob.glob(path(pattern), recursive=True))


def read(p):
    with open(p, "rb") as f:
        return f.read()


_ESCAPES = {"n": b"\n", "t": b"\t", "r": b"\r", "0": b"\0", "\\": b"\\", '"': b'"', "'": b"'",
            "a": b"\a", "b": b"\b", "f": b"\f", "v": b"\v", "?": b"?"}


def _unescape(body):
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\" or i + 1 == len(body):
            out += c.encode("utf-8")
            i += 1
            continue
        n = body[i + 1]
        if n == "x":
            m = re.match(r"[0-9a-fA-F]{1,2}", body[i + 2:])
            if m:
                out.append(int(m.group(0), 16))
                i += 2 + len(m.group(0))
                continue
        if n in "uU":
            width = 4 if n == "u" else 8
            h = body[i + 2:i + 2 + width]
            if re.fullmatch(r"[0-9a-fA-F]+", h or "-") and len(h) == width:
                try:
                    out += chr(int(h, 16)).encode("utf-8")
                except (ValueError, UnicodeEncodeError):
                    pass
                i += 2 + width
                continue
        m = re.match(r"[0-7]{1,3}", body[i + 1:])
        if m:
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
            continue
        out += _ESCAPES.get(n, n.encode("utf-8"))
        i += 2
    return bytes(out)


def literals(pattern):
    """The string literals of the C++ sources matched by `pattern`; adjacent
    literals are joined as the compiler joins them."""
    out = []
    lit = re.compile(r'R"([^()\\ ]{0,16})\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"', re.S)
    for p in files(pattern):
        text = read(p).decode("utf-8", "replace")
        text = re.sub(r"^\s*#include.*$", "", text, flags=re.M)
        text = re.sub(r"//[^\n\"]*$", "", text, flags=re.M)
        pieces, last_end = [], None
        for m in lit.finditer(text):
            value = m.group(2).encode("utf-8") if m.group(2) is not None else _unescape(m.group(3))
            joined = last_end is not None and text[last_end:m.start()].strip() == ""
            if joined and pieces:
                pieces[-1] += value
            else:
                pieces.append(value)
            last_end = m.end()
        out += pieces
    return [s for s in out if s]


def json_files(*patterns):
    out = []
    for pattern in patterns:
        for p in files(pattern):
            data = read(p)
            if len(data) > MAX_SEED:
                # A big fixture still gives its opening part as a seed.
                data = data[:MAX_SEED]
            out.append(data)
    return out


def json_values(seeds):
    out = []
    for s in seeds:
        try:
            out.append(json.loads(s))
        except (ValueError, UnicodeDecodeError):
            pass
    return out


def url_seeds():
    out = []
    data = json.loads(read(path("tests/fixtures/wpt-url/urltestdata.json")))
    for case in data:
        if isinstance(case, dict):
            text = case.get("input", "")
            base = case.get("base")
            out.append(text.encode("utf-8", "surrogatepass"))
            if base:
                # Target convention: the first line is the base.
                out.append(base.encode("utf-8", "surrogatepass") + b"\n" + text.encode("utf-8", "surrogatepass"))
    for case in json.loads(read(path("tests/fixtures/wpt-url/toascii.json"))):
        if isinstance(case, dict):
            out.append(("https://" + case["input"] + "/").encode("utf-8", "surrogatepass"))
    return out + literals("tests/unit/common/url_test.cpp")


def json_seeds():
    return (json_files("tests/fixtures/snapshots/*.json", "tests/fixtures/tool_registry/*.json",
                       "tests/fixtures/wpt-url/toascii.json")
            + [s for s in literals("tests/unit/common/json_test.cpp")]
            + [s for s in literals("tests/unit/**/*.cpp") if s[:1] in (b"{", b"[")])


def snapshot_seeds():
    out = [s for s in json_files("tests/fixtures/snapshots/*.snapshot.json")]
    out += [s for s in literals("tests/unit/tree/*.cpp") if s[:1] == b"{"]
    return out


def validation_seeds():
    out = [s for s in literals("tests/unit/tool_registry/*.cpp") if s[:1] in (b"[", b"{")]
    for p in files("tests/host/test_tool_registry.py") + files("tests/host/test_llm_manager.py"):
        for m in re.finditer(r"'(\[\{.*?\}\])'", read(p).decode("utf-8", "replace")):
            out.append(m.group(1).encode())
    # Well-formed calls of every tool the fixtures' tool lists name.
    for p in files("tests/fixtures/tool_registry/*.generic.json"):
        try:
            tools = json.loads(read(p))
        except ValueError:
            continue
        calls = []
        for i, tool in enumerate(tools if isinstance(tools, list) else []):
            fn = tool.get("function", tool) if isinstance(tool, dict) else {}
            name = fn.get("name")
            props = ((fn.get("parameters") or {}).get("properties") or {})
            args = {k: (1 if (v or {}).get("type") in ("integer", "number") else
                        True if (v or {}).get("type") == "boolean" else "x")
                    for k, v in props.items()}
            if name:
                calls.append({"id": "call_%d" % i, "name": name, "arguments": args})
                calls.append({"id": "s%d" % i, "name": name, "arguments": json.dumps(args)})
        out.append(json.dumps(calls).encode())
    return out


def text_seeds(*patterns):
    out = []
    for pattern in patterns:
        out += literals(pattern)
    return out


def codec_seeds():
    out = literals("tests/unit/common/codec_test.cpp")
    for s in (b"", b"f", b"fo", b"foo", b"\x00\xff\xfe", bytes(range(64))):
        for mode in range(4):
            encoded = base64.b64encode(s) if mode < 2 else base64.urlsafe_b64encode(s)
            if mode % 2:
                encoded = encoded.rstrip(b"=")
            out.append(bytes([mode]) + encoded)
        out.append(bytes([4]) + s.hex().encode())
    return out


def ws_frame(payload, opcode=1, fin=True, mask=None):
    head = bytearray([(0x80 if fin else 0) | opcode])
    mbit = 0x80 if mask is not None else 0
    n = len(payload)
    if n < 126:
        head.append(mbit | n)
    elif n < 65536:
        head.append(mbit | 126)
        head += struct.pack(">H", n)
    else:
        head.append(mbit | 127)
        head += struct.pack(">Q", n)
    if mask is not None:
        head += mask
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes(head) + payload


def frame_seeds(masked):
    mask = b"\x11\x22\x33\x44" if masked else None
    texts = [s for s in literals("tests/unit/browser/cdp_*.cpp") + literals("tests/unit/browser/bridge_*.cpp")
             if s[:1] == b"{"]
    texts += [
        b'{"id":1,"result":{}}',
        b'{"id":1,"error":{"code":-32000,"message":"x"}}',
        b'{"method":"Page.loadEventFired","sessionId":"S","params":{}}',
        b'{"method":"Page.javascriptDialogOpening","sessionId":"S","params":{"type":"alert","message":"m"}}',
        b'{"method":"Target.targetCrashed","params":{"targetId":"T"}}',
        b'{"method":"Target.detachedFromTarget","params":{"sessionId":"S","targetId":"T"}}',
        b'{"method":"Page.frameNavigated","sessionId":"S","params":{"frame":{"id":"F","url":"https://a/"}}}',
        b'{"id":7,"result":{"x":"\\ud83d"}}',
    ]
    out = []
    for t in texts:
        out.append(ws_frame(t, mask=mask))
    joined = b"".join(ws_frame(t, mask=mask) for t in texts[-8:])
    out.append(joined)
    half = len(texts[-8]) // 2
    out.append(ws_frame(texts[-8][:half], fin=False, mask=mask) + ws_frame(b"", opcode=9, mask=mask)
               + ws_frame(texts[-8][half:], opcode=0, mask=mask))
    out.append(ws_frame(b"\x03\xe8bye", opcode=8, mask=mask))
    out.append(ws_frame(b"\x00\x01\x02", opcode=2, mask=mask))
    out.append(ws_frame(b"x" * 70000, mask=mask)[:MAX_SEED])
    # The targets' first byte selects how the stream is read (see
    # cdp_frames.cpp and bridge_frames.cpp).
    if not masked:
        return [bytes([sel]) + s for s in out for sel in (0, 1)]
    handshake = (b"GET /bridge?token=" + b"a" * 48 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 b"Sec-WebSocket-Version: 13\r\nOrigin: chrome-extension://abcdefghijklmnopabcdefghijklmnop\r\n\r\n")
    return [b"\x00" + s for s in out] + [b"\x01" + handshake + s for s in out[-4:]]


TARGETS = {
    "url": url_seeds,
    "json": json_seeds,
    "json_doc": json_seeds,
    "snapshot": snapshot_seeds,
    "validation": validation_seeds,
    "credential": lambda: text_seeds("tests/unit/controller/credential_detector_test.cpp",
                                     "tests/unit/controller/redaction_test.cpp",
                                     "tests/unit/controller/encoded_runs_test.cpp"),
    "guardrail": lambda: text_seeds("tests/unit/controller/guardrail_gate_test.cpp"),
    "codec": codec_seeds,
    "cdp_frames": lambda: frame_seeds(False),
    "bridge_frames": lambda: frame_seeds(True),
}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in TARGETS:
        sys.exit("usage: seeds.py {%s} OUT_DIR" % ",".join(sorted(TARGETS)))
    name, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    count = 0
    for seed in TARGETS[name]():
        seed = seed[:MAX_SEED]
        digest = hashlib.sha1(seed).hexdigest()
        target = os.path.join(out_dir, digest)
        if not os.path.exists(target):
            with open(target, "wb") as f:
                f.write(seed)
            count += 1
    print("%s: %d new seeds in %s" % (name, count, out_dir))


if __name__ == "__main__":
    main()
