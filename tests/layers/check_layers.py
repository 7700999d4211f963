#!/usr/bin/python3
"""Fails when a file includes a header of a layer it may not use.

Layers point one way: common <- tree, tool_registry <- browser <- controller
<- agent <- lib, and inside browser: cdp <- launch <- bridge <- session <-
recovery, overlay, scan <- scanner. A layer may use every layer below it in
its chain, never one beside or above it. The controller's folders (tools,
scrape, script, safety) are its own: the layers above it use the headers at
its top.

Every include of every source and header file is read, in both forms: a
quoted one must name a file of the tree; an angle-bracket one that names a
file of the tree is checked like a quoted one (every area has src/ on its
include path), any other is a system header.

The unit tests (tests/unit/<area>/...) are checked against the layer they
test: a test may include what its area may, and the test support of its own
area or of one below it. tests/unit/browser/cdp tests the DevTools client
alone, and the shared support (tests/unit/browser/support) stands on it; the
rest of tests/unit/browser tests the browser as a whole; the headers at
tests/unit/ stand on common.

Usage: check_layers.py SRC_DIR [TESTS_DIR]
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

# Folders of a layer that only the layer itself may include from.
INTERNAL = {"controller": {"tools", "scrape", "script", "safety"}}

# The tests of a browser sub-layer folder, and of the browser as a whole.
# The shared support (the page server, the headless Chromium, the scripted
# DevTools peer) sits at the bottom of the browser, for every browser test and
# the layers above.
_TESTED_BROWSER = {"cdp": "browser/cdp", "support": "browser/cdp"}
_WHOLE_BROWSER = "browser/scanner"

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".inc"}


def layer_of(rel: pathlib.PurePosixPath):
    """The layer a path under src/ belongs to, or None."""
    parts = rel.parts
    if not parts:
        return None
    if parts[0] == "browser":
        return "browser/" + parts[1] if len(parts) > 2 else None
    return parts[0] if len(parts) > 1 and parts[0] in ALLOWED else None


def internal_folder(rel: pathlib.PurePosixPath):
    """The internal folder ("controller/tools") a path under src/ lies in, or None."""
    parts = rel.parts
    if len(parts) > 2 and parts[1] in INTERNAL.get(parts[0], ()):
        return parts[0] + "/" + parts[1]
    return None


def test_layer_of(rel: pathlib.PurePosixPath):
    """The layer a path under tests/unit/ is checked as, or None."""
    parts = rel.parts
    if len(parts) == 1:
        return "common"
    if parts[0] == "browser":
        return _TESTED_BROWSER.get(parts[1], _WHOLE_BROWSER) if len(parts) > 2 else _WHOLE_BROWSER
    return parts[0] if parts[0] in ALLOWED else None


def area_of(layer: str):
    return layer.split("/")[0]


def resolve(roots, including: pathlib.Path, name: str, quoted: bool):
    """The included file as (root, path under it), or None. A quoted name is
    also looked for beside the including file."""
    bases = list(roots) + ([including.parent] if quoted else [])
    for base in bases:
        candidate = (base / name).resolve()
        if not candidate.is_file():
            continue
        for root in roots:
            if root in candidate.parents:
                return root, pathlib.PurePosixPath(candidate.relative_to(root).as_posix())
    return None


def refusal(own, target_layer, target_rel, name):
    """Why `own` may not include the target, or None when it may."""
    if target_layer is None:
        return f"{own} may not include an unlayered file (\"{name}\")"
    if target_layer != own and target_layer not in ALLOWED[own]:
        return f"{own} may not include {target_layer} (\"{name}\")"
    inside = internal_folder(target_rel)
    if inside and area_of(own) != area_of(target_layer):
        return f"{own} may not include {inside}, the {area_of(target_layer)}'s own (\"{name}\")"
    return None


def check_file(path, rel, own, src, tests=None):
    """The refused includes of one file; `tests` is given for a test file,
    which may also include the test tree."""
    problems = []
    roots = [src] + ([tests] if tests else [])
    text = path.read_text(encoding="utf-8", errors="replace")
    for match in INCLUDE.finditer(text):
        quoted, name = match.group(1) == '"', match.group(2)
        line = text.count("\n", 0, match.start()) + 1
        found = resolve(roots, path, name, quoted)
        if found is None:
            if quoted:
                where = "src/" if tests is None else "src/ or tests/unit/"
                problems.append(f"{rel}:{line}: \"{name}\" is not a file under {where}")
            continue
        root, target = found
        if root == src:
            why = refusal(own, layer_of(target), target, name)
        else:
            theirs = test_layer_of(target)
            ok = theirs is not None and (area_of(theirs) == area_of(own) or theirs in ALLOWED[own])
            why = None if ok else f"{own} tests may not include the tests of {theirs or 'no layer'} (\"{name}\")"
        if why:
            problems.append(f"{rel}:{line}: {why}")
    return problems


def sources(root: pathlib.Path):
    for path in sorted(root.rglob("*")):
        if path.suffix in SOURCE_SUFFIXES and path.is_file():
            yield path, pathlib.PurePosixPath(path.relative_to(root).as_posix())


def check(src: pathlib.Path, tests: pathlib.Path = None):
    problems = []
    for path, rel in sources(src):
        own = layer_of(rel)
        if own is None:
            problems.append(f"{rel}: in no layer (put it in one of the layer folders)")
            continue
        problems += check_file(path, rel, own, src)
    if tests is not None:
        for path, rel in sources(tests):
            own = test_layer_of(rel)
            shown = pathlib.PurePosixPath("tests/unit") / rel
            if own is None:
                problems.append(f"{shown}: tests no layer (put it in the folder of the area it tests)")
                continue
            problems += check_file(path, shown, own, src, tests)
    return problems


def self_test():
    """A tree with one arrow of each kind: allowed ones pass, the others are
    named; a checker that passes everything fails here."""
    import tempfile

    files = {
        "src/common/text.hpp": "",
        "src/tree/config.hpp": '#include "common/text.hpp"\n#include <tree/config.hpp>\n',
        "src/tool_registry/lists.hpp": '#include "tree/config.hpp"\n',           # beside: refused
        "src/browser/cdp/http.hpp": '#include "browser/session/bind.hpp"\n',      # up: refused
        "src/browser/session/bind.hpp": '#include "browser/cdp/http.hpp"\n',
        "src/browser/overlay/cursor.hpp": '#include "browser/scan/page.hpp"\n',  # sibling: refused
        "src/browser/scan/page.hpp": '#include "browser/session/bind.hpp"\n#include "tree/config.hpp"\n',
        "src/controller/router.cpp": '#include "browser/scan/page.hpp"\n#include "tool_registry/lists.hpp"\n'
                                     '#include "controller/tools/click.hpp"\n',
        "src/controller/tools/click.hpp": '#include "controller/scrape/store.hpp"\n#include "controller/router.cpp"\n',
        "src/controller/scrape/store.hpp": "",
        "src/controller/stores.hpp": "",
        "src/lib/module.cpp": '  #  include "controller/router.cpp"\n#include <vector>\n#include "controller/stores.hpp"\n',
        "src/agent/run.cpp": '#include "lib/module.cpp"\n#include "gone.hpp"\n'   # up; missing
                             '#include "controller/tools/click.hpp"\n',            # internals: refused
        "src/tree/scan.cpp": '#include <controller/router.cpp>\n#include <gone/vector.hpp>\n',  # up, as <>
        "src/browser/stray.cpp": "",                                               # no layer
        "tests/unit/small.hpp": '#include "common/text.hpp"\n',
        "tests/unit/browser/support/peer.hpp": '#include "small.hpp"\n#include "browser/scan_support.hpp"\n'
                                               '#include "browser/scan/page.hpp"\n',  # above cdp: refused
        "tests/unit/browser/scan_support.hpp": "",
        "tests/unit/browser/cdp/http_test.cpp": '#include "browser/cdp/http.hpp"\n#include "browser/support/peer.hpp"\n'
                                                '#include "browser/session/bind.hpp"\n',  # above cdp: refused
        "tests/unit/browser/scan_test.cpp": '#include "browser/scan/page.hpp"\n#include <browser/support/peer.hpp>\n',
        "tests/unit/controller/support.hpp": '#include "controller/scrape/store.hpp"\n',
        "tests/unit/agent/run_test.cpp": '#include "controller/support.hpp"\n#include "controller/stores.hpp"\n'
                                         '#include <controller/scrape/store.hpp>\n',  # internals: refused
        "tests/unit/tree/config_test.cpp": '#include "controller/support.hpp"\n',    # tests above: refused
        "tests/unit/stray/x_test.cpp": "",                                           # no layer
    }
    expected = [
        'agent/run.cpp:1: agent may not include lib ("lib/module.cpp")',
        'agent/run.cpp:2: "gone.hpp" is not a file under src/',
        'agent/run.cpp:3: agent may not include controller/tools, the controller\'s own ("controller/tools/click.hpp")',
        'browser/cdp/http.hpp:1: browser/cdp may not include browser/session ("browser/session/bind.hpp")',
        'browser/overlay/cursor.hpp:1: browser/overlay may not include browser/scan ("browser/scan/page.hpp")',
        "browser/stray.cpp: in no layer (put it in one of the layer folders)",
        'tool_registry/lists.hpp:1: tool_registry may not include tree ("tree/config.hpp")',
        'tree/scan.cpp:1: tree may not include controller ("controller/router.cpp")',
        'tests/unit/browser/cdp/http_test.cpp:3: browser/cdp may not include browser/session ("browser/session/bind.hpp")',
        'tests/unit/agent/run_test.cpp:3: agent may not include controller/scrape, the controller\'s own '
        '("controller/scrape/store.hpp")',
        'tests/unit/tree/config_test.cpp:1: tree tests may not include the tests of controller ("controller/support.hpp")',
        'tests/unit/browser/support/peer.hpp:3: browser/cdp may not include browser/scan ("browser/scan/page.hpp")',
        "tests/unit/stray/x_test.cpp: tests no layer (put it in the folder of the area it tests)",
    ]
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp).resolve()
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        found = check(root / "src", root / "tests" / "unit")
    if sorted(found) == sorted(expected):
        print("self-test: the checker names exactly the wrong arrows")
        return 0
    print("self-test failed\nfound:\n  " + "\n  ".join(found) + "\nexpected:\n  " + "\n  ".join(expected))
    return 1


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) not in (2, 3):
        print(__doc__)
        return 2
    src = pathlib.Path(argv[1]).resolve()
    tests = pathlib.Path(argv[2]).resolve() if len(argv) == 3 else None
    problems = check(src, tests)
    for p in problems:
        print(p)
    print(f"{len(problems)} include(s) against the layer table" if problems else "layers: every include points down")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
