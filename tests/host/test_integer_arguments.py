"""Every integer argument of the module's functions and methods, as the host
calls them: a port refuses what lies outside 0 to 65535 with OverflowError,
however large; a 64-bit argument refuses an int beyond 64 bits, a str and a
float with the argument error that names it. No browser is started here."""
from __future__ import annotations

import pytest

from Vornesk.web import agent_native as an

PORT_RANGE = "out of range integral type conversion attempted"

# (argument name, whether it is a port, the call with the value in its place)
ARGUMENTS = [
    ("port", True, lambda v: an.launch_chrome(v)),
    ("port", True, lambda v: an.ensure_tab(port=v)),
    ("port", True, lambda v: an.page_tab_guard_serve(v)),
    ("port", True, lambda v: an.BrowserScanner(v)),
    ("index", False, lambda v: an.BrowserScanner().bind_tab(v)),
    ("k", False, lambda v: an.compression_dump([], [], v, "task")),
]

BEYOND_64_BITS = [2**63, 2**64, -(2**63) - 1, 2**200]


def refusals(name: str, is_port: bool):
    """(value, exception type, message) for every value the argument refuses."""
    out = [("1", TypeError, f"argument '{name}': 'str' object cannot be interpreted as an integer"),
           (1.0, TypeError, f"argument '{name}': 'float' object cannot be interpreted as an integer")]
    if is_port:
        out += [(v, OverflowError, PORT_RANGE) for v in [70000, -1, *BEYOND_64_BITS]]
    else:
        out += [(v, TypeError, f"argument '{name}': int too big to convert") for v in BEYOND_64_BITS]
    return out


@pytest.mark.parametrize("name, is_port, call", ARGUMENTS)
def test_integer_arguments_refuse_what_they_cannot_hold(name, is_port, call):
    for value, error, message in refusals(name, is_port):
        with pytest.raises(error) as raised:
            call(value)
        assert type(raised.value) is error, (value, raised.value)
        assert str(raised.value) == message, value


def test_the_edges_of_the_64_bit_range_are_taken():
    # k at both ends of the range reads as a number: the dump of no steps.
    for k in (2**63 - 1, -(2**63)):
        assert "Task: t" in an.compression_dump([], [], k, "t")
