// Host values <-> JsonValue. Every record crossing the boundary travels as a
// JsonValue; these are the only conversions between the two worlds. All of
// them need the interpreter lock and raise host exceptions by throwing
// py::error_already_set.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <optional>

#include "common/json.hpp"
#include "common/result.hpp"

namespace agent::lib {

namespace py = pybind11;

// null -> None, bool -> bool, integers -> int (unsigned and signed kept),
// float -> float, string -> str, array -> list, object -> dict in key order.
py::object json_to_py(const JsonValue& value);
// The elements of a JSON array as a host list.
py::list json_list_to_py(const JsonValue& array);

// None, exact bools, ints from -2^63 to 2^64-1, lists and tuples, dicts with
// str keys, str, floats (NaN and infinities -> null), sets and frozensets,
// then any other collections.abc.Sequence or Mapping. Refusals:
//   ints out of range -> Exception "JSON number out of range";
//   bytes -> Exception "invalid type: byte array, expected any valid JSON value";
//   bytearray and anything else -> TypeError "unsupported type {}";
//   a non-str key -> TypeError "unexpected type: {}".
// Exceptions the host raises while reading the object pass unchanged.
JsonValue py_to_json(py::handle obj);

// One step over a host iterator of numbers for rectangle arguments: the next
// item as a float (its float conversion, else its str() parsed as a float).
// Returns nullopt at the end, or after the first bad item, whose error is
// kept in `error` (ValueError "could not convert string to float: '{}'", or
// the exception that str() raised).
std::optional<double> floats_from_sequence(py::handle iterator, std::optional<Error>& error);

}  // namespace agent::lib
