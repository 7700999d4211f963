// Host values <-> JsonValue, and the float reading of rectangle arguments.
#include <gtest/gtest.h>

#include "lib/entry.hpp"
#include "lib/py_env.hpp"
#include "lib/values.hpp"

using namespace agent;
using namespace agent::lib;

namespace {

// For all three number kinds, type_name() would give "number", so they are split out here. Every
// other kind keeps its own name, such as "null", "boolean" or "array".
const char* kind_of(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::number_unsigned: return "unsigned";
    case JsonValue::value_t::number_integer: return "signed";
    case JsonValue::value_t::number_float: return "float";
    default: return v.type_name();
  }
}

py::dict values_namespace() {
  py::module_ s = scratch_module("values_scratch");
  s.def("from_json", [](const std::string& text) { return json_to_py(*parse_json(text)); });
  // Returns the JSON text together with the kind, so each case checks the value and how it is
  // stored, e.g. 0 is "unsigned" but -2**63 is "signed".
  s.def("to_json", [](py::object obj) {
    JsonValue v = py_to_json(obj);
    return py::make_tuple(to_json_line(v), kind_of(v));
  });
  s.def("floats", [](py::object seq) {
    // PyObject_GetIter returns a new reference, or null with the host exception set. Throwing
    // error_already_set re-raises that exception, e.g. a TypeError for something that cannot be
    // iterated.
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(seq.ptr()));
    if (!it) throw py::error_already_set();
    // The loop ends at the first empty result, either because the sequence ran out or because an
    // item failed and `error` was set. For [1, "2.5", " 3 ", "x", 9] it yields 1.0, 2.5, 3.0 and
    // stops at "x", so 9 is never read.
    std::optional<Error> error;
    py::list out;
    while (auto v = floats_from_sequence(it, error)) out.append(*v);
    // The error is converted to a host exception object and returned, not raised, so the test can
    // check both its type and its message.
    return py::make_tuple(out, error ? to_scanner_error(*error) : py::none());
  });
  py::dict extra;
  extra["s"] = s;
  return py_namespace(extra);
}

}  // namespace

// Key order survives (b, a, c), 2**64-1 stays an exact integer, and "1.0" stays a float rather
// than becoming 1.
TEST(Values, JsonBecomesHostObjects) {
  run_py(R"PY(
d = s.from_json('{"b": 1, "a": 2, "c": 3}')
assert list(d) == ["b", "a", "c"]
assert s.from_json("18446744073709551615") == 18446744073709551615
assert s.from_json("-1") == -1
v = s.from_json("1.0")
assert type(v) is float and v == 1.0
assert s.from_json('[null, true, false, "\u00e9", [1, {"k": []}]]') == [None, True, False, "\u00e9", [1, {"k": []}]]
)PY",
         values_namespace());
}

// True must come out as "boolean" even though bool is an int subclass. NaN and infinities become
// null, and sets, ranges, tuples and Sequences become arrays. Integers outside the int64/uint64
// range are refused, as are non-string keys and self-containing lists, and a host exception from
// inside a sequence passes through unchanged.
TEST(Values, HostObjectsBecomeJson) {
  run_py(R"PY(
import collections.abc, types
class IntSub(int): pass
class Seq(collections.abc.Sequence):
    def __len__(self): return 2
    def __getitem__(self, i):
        if i >= 2: raise IndexError
        return i * 10
for obj, text, kind in [
    (None, "null", "null"),
    (True, "true", "boolean"),
    (0, "0", "unsigned"),
    (2**64 - 1, "18446744073709551615", "unsigned"),
    (-2**63, "-9223372036854775808", "signed"),
    (IntSub(5), "5", "unsigned"),
    (1.5, "1.5", "float"),
    (float("nan"), "null", "null"),
    (float("-inf"), "null", "null"),
    ("t\u00e9xt", '"t\u00e9xt"', "string"),
    ((1, 2), "[1, 2]", "array"),
    ([1, [True]], "[1, [true]]", "array"),
    ({3}, "[3]", "array"),
    (frozenset(), "[]", "array"),
    ({"b": 1, "a": (2,)}, '{"b": 1, "a": [2]}', "object"),
    (collections.OrderedDict(z=1), '{"z": 1}', "object"),
    (range(3), "[0, 1, 2]", "array"),
    (Seq(), "[0, 10]", "array"),
    (types.MappingProxyType({"k": None}), '{"k": null}', "object"),
]:
    assert s.to_json(obj) == (text, kind), (obj, s.to_json(obj), text, kind)

def refused(obj):
    try:
        s.to_json(obj)
    except BaseException as e:
        return type(e), str(e)
    raise AssertionError("accepted %r" % (obj,))

for obj, exc, text in [
    (2**64, Exception, "JSON number out of range"),
    (-2**63 - 1, Exception, "JSON number out of range"),
    ([1, 2**70], Exception, "JSON number out of range"),
    (b"x", Exception, "invalid type: byte array, expected any valid JSON value"),
    (bytearray(b"x"), TypeError, "unsupported type bytearray"),
    ({1: 2}, TypeError, "unexpected type: int"),
    ({"a": {None: 1}}, TypeError, "unexpected type: NoneType"),
    (object(), TypeError, "unsupported type object"),
    (1 + 2j, TypeError, "unsupported type complex"),
]:
    assert refused(obj) == (exc, text), (obj, refused(obj))

class Broken(collections.abc.Sequence):
    def __len__(self): return 1
    def __getitem__(self, i): raise LookupError("from the host")
assert refused(Broken()) == (LookupError, "from the host")

loop = []
loop.append(loop)
assert refused(loop)[0] is RecursionError
)PY",
         values_namespace());
}

// Strings are trimmed of any whitespace, including U+2003, and True reads as 1.0. "1e400"
// overflows to infinity, while underscores, hex and other malformed forms fail. An exception
// raised by str() becomes the error, after the values read before it are kept.
TEST(Values, FloatsFromSequence) {
  run_py(R"PY(
vals, err = s.floats([1, "2.5", " 3 ", "x", 9])
assert vals == [1.0, 2.5, 3.0]
assert type(err) is ValueError and str(err) == "could not convert string to float: 'x'"
vals, err = s.floats([" y "])
assert vals == [] and str(err) == "could not convert string to float: ' y '"

import math
vals, err = s.floats(["-inf", "Infinity", ".5", "5.", "+1E-2", "-0", "\u20031e3\u2003", "1e400", True])
assert err is None, err
assert vals[:2] == [-math.inf, math.inf] and vals[2:] == [0.5, 5.0, 0.01, -0.0, 1000.0, math.inf, 1.0]
assert math.isnan(s.floats(["NaN"])[0][0])
for bad in ["1_0", "0x10", "1e", "", "e5", ".", "in f", "1.2.3", "nan(1)"]:
    vals, err = s.floats([bad])
    assert vals == [] and type(err) is ValueError, bad

class NoText:
    def __str__(self): raise KeyError("no text")
vals, err = s.floats([2, NoText()])
assert vals == [2.0] and type(err) is KeyError
)PY",
         values_namespace());
}
