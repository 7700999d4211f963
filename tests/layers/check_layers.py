#!/usr/bin/python3
"""Fails when a file under src/ includes a header of a layer it may not use.

Layers point one way: common <- tree, tool_registry <- browser <- controller
<- agent <- lib, and inside browser: cdp <- launch <- bridge <- session <-
recovery, overlay, scan <- scanner. A layer may use every layer below it in
its chain, never one beside or above it. Every `#include "..."` of every
source and header file is read; system includes (<...>) are not.

Usage: check_layers.py SRC_DIR
       check_layers.py --self-test   (the checker on a small tree of its own)
"""
import pathlib
import re
import sys

# Each layer with the layers it may include, besides itself.
_BROWSER_BASE = {"common", "tree"}
ALLOWED = {
    "common": set(),
    "tree": {"common"},
    "tool_registry": {"common"},
    "browser/cdp": _BROWSER_BASE,
    "browser/launch": _BROWSER_BASE | {"browser/cdp"},
    "browser/bridge": _BROWSER_BASE | {"browser/cdp", "browser/launch"},
    "browser/session": _BROWSER_BASE | {"browser/cdp", "browser/launch", "browser/bridge"},
}
_BELOW_SESSION = ALLOWED["browser/session"] | {"browser/session"}
for _name in ("recovery", "overlay", "scan"):
    ALLOWED["browser/" + _name] = _BELOW_SESSION
_BROWSER = {"browser/" + n for n in ("cdp", "launch", "bridge", "session", "recovery", "overlay", "scan")}
ALLOWED["browser/scanner"] = _BROWSER_BASE | _BROWSER
_ALL_BROWSER = _BROWSER | {"browser/scanner"}
ALLOWED["controller"] = {"common", "tree", "tool_registry"} | _ALL_BROWSER
ALLOWED["agent"] = ALLOWED["controller"] | {"controller"}
ALLOWED["lib"] = ALLOWED["agent"] | {"agent"}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".inc"}


def layer_of(rel: pathlib.PurePosixPath):
    """The layer a path under src/ belongs to, or None."""
    parts = rel.parts
    if not parts:
        return None
    if parts[0] == "browser":
        return "browser/" + parts[1] if len(parts) > 2 else None
    return parts[0] if len(parts) > 1 and parts[0] in ALLOWED else None


def included_path(src: pathlib.Path, including: pathlib.Path, name: str):
    """The included file as a path under src/ (searched from src/, then
    beside the including file), or None for one outside src/."""
    for base in (src, including.parent):
        candidate = (base / name).resolve()
        if candidate.is_file() and src in candidate.parents:
            return pathlib.PurePosixPath(candidate.relative_to(src).as_posix())
    return None


def check(src: pathlib.Path):
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        rel = pathlib.PurePosixPath(path.relative_to(src).as_posix())
        own = layer_of(rel)
        if own is None:
            problems.append(f"{rel}: in no layer (put it in one of the layer folders)")
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            name = match.group(1)
            line = text.count("\n", 0, match.start()) + 1
            target = included_path(src, path, name)
            if target is None:
                problems.append(f"{rel}:{line}: \"{name}\" is not a file under src/")
                continue
            theirs = layer_of(target)
            if theirs == own or theirs in ALLOWED[own]:
                continue
            problems.append(f"{rel}:{line}: {own} may not include {theirs or 'an unlayered file'} (\"{name}\")")
    return problems


def self_test():
    """A tree with one arrow of each kind: allowed ones pass, the others are
    named; a checker that passes everything fails here."""
    import tempfile

    files = {
        "common/text.hpp": "",
        "tree/config.hpp": '#include "common/text.hpp"\n',
        "tool_registry/lists.hpp": '#include "tree/config.hpp"\n',           # beside: refused
        "browser/cdp/http.hpp": '#include "browser/session/bind.hpp"\n',      # up: refused
        "browser/session/bind.hpp": '#include "browser/cdp/http.hpp"\n',
        "browser/overlay/cursor.hpp": '#include "browser/scan/page.hpp"\n',  # sibling: refused
        "browser/scan/page.hpp": '#include "browser/session/bind.hpp"\n#include "tree/config.hpp"\n',
        "controller/router.cpp": '#include "browser/scan/page.hpp"\n#include "tool_registry/lists.hpp"\n',
        "lib/module.cpp": '  #  include "controller/router.cpp"\n#include <vector>\n',
        "agent/run.cpp": '#include "lib/module.cpp"\n#include "gone.hpp"\n',  # up; missing
        "browser/stray.cpp": "",                                               # no layer
    }
    expected = [
        'agent/run.cpp:1: agent may not include lib ("lib/module.cpp")',
        'agent/run.cpp:2: "gone.hpp" is not a file under src/',
        'browser/cdp/http.hpp:1: browser/cdp may not include browser/session ("browser/session/bind.hpp")',
        'browser/overlay/cursor.hpp:1: browser/overlay may not include browser/scan ("browser/scan/page.hpp")',
        "browser/stray.cpp: in no layer (put it in one of the layer folders)",
        'tool_registry/lists.hpp:1: tool_registry may not include tree ("tree/config.hpp")',
    ]
    with tempfile.TemporaryDirectory() as tmp:
        src = pathlib.Path(tmp).resolve()
        for name, text in files.items():
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            (src / name).write_text(text)
        found = check(src)
    if sorted(found) == sorted(expected):
        print("self-test: the checker names exactly the wrong arrows")
        return 0
    print("self-test failed\nfound:\n  " + "\n  ".join(found) + "\nexpected:\n  " + "\n  ".join(expected))
    return 1


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    src = pathlib.Path(argv[1]).resolve()
    problems = check(src)
    for p in problems:
        print(p)
    print(f"{len(problems)} include(s) against the layer table" if problems else "layers: every include points down")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
